/*
 * Keeps the runner directory's files: the state as JSON, the worker token beside it, the rotating
 * log, and the pid file that shows which process serves from there. SaveState and LoadState do the
 * disk work around stateJson and stateFromJson, which must agree on the key names. For the pid
 * file the lock decides and not the number in it: writePid takes the lock and keeps its descriptor
 * in a map shared by the whole process, ServingPid tests the lock, and removePid gives it up.
 */
#include "runner/dir.hpp"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/files.hpp"
#include "core/fspath.hpp"
#include "core/strings.hpp"
#include "sys/files.hpp"
#include "sys/paths.hpp"
#include "sys/pid.hpp"

namespace jelbo::runner {

using core::Error;
using core::fail;
using core::Json;

namespace {

// Replaces the file whole and synced, then syncs the directory that names it.
core::Status writeSecret(const std::string& dir, const std::string& path, const std::string& data) {
  TRY(sys::writeFileAtomic(path, data, 0600));
  sys::syncDir(dir);
  return {};
}

}  // namespace

std::string Dir::PidPath() const {
  return core::joinPath(path_, "runner.pid");
}
std::string Dir::LogPath() const {
  return core::joinPath(path_, "runner.log");
}
std::string Dir::WorkDir() const {
  return core::joinPath(path_, "work");
}
std::string Dir::statePath() const {
  return core::joinPath(path_, "runner.json");
}
std::string Dir::tokenPath() const {
  return core::joinPath(path_, "worker-token");
}

core::Status Dir::ensure() const {
  auto st = sys::makeDirs(path_, 0700);
  if (!st) return fail(core::wrapw(st.error(), "create {}: %w", path_));
  return {};
}

// A key added here needs its counterpart in stateFromJson, or the value is lost on the next load.
// An empty argument list is written as null, while the optional members are left out when empty.
Json stateJson(const State& s) {
  Json j = Json::object();
  j["server"] = s.Server;
  j["worker_id"] = s.WorkerID;
  j["name"] = s.Name;
  j["slots"] = s.Slots;
  j["engine"] = s.Engine;
  j["test_agent"] = s.TestAgent;
  j["test_agent_args"] = s.TestAgentArgs.empty() ? Json(nullptr) : Json(s.TestAgentArgs);
  if (!s.Network.empty()) j["network"] = s.Network;
  if (!s.CallbackURL.empty()) j["callback_url"] = s.CallbackURL;
  if (!s.Labels.empty()) j["labels"] = s.Labels;
  if (!s.Sandbox.empty()) j["sandbox"] = s.Sandbox;
  j["version"] = s.Version;
  if (s.NoTests) j["no_tests"] = true;
  if (s.Agents) {
    const AgentsState& a = *s.Agents;
    Json aj = Json::object();
    aj["cluster_id"] = a.ClusterID;
    aj["cluster_name"] = a.ClusterName;
    aj["gateway_url"] = a.GatewayURL;
    aj["runtime_image"] = a.RuntimeImage;
    aj["sandbox_image"] = a.SandboxImage;
    if (!a.ManifestURL.empty()) aj["manifest_url"] = a.ManifestURL;
    aj["sandboxes"] = a.Sandboxes;
    if (!a.AllowPrivate.empty()) aj["allow_private"] = a.AllowPrivate;
    j["agents"] = aj;
  }
  return j;
}

// Fills a fresh State, so a failure part way through gives an error and no half-read state.
core::Result<State> stateFromJson(const Json& j) {
  if (!j.is_object()) return fail(Error("the state is not a JSON object"));
  State s;
  try {
    core::readMember(j, "server", s.Server);
    core::readMember(j, "worker_id", s.WorkerID);
    core::readMember(j, "name", s.Name);
    core::readMember(j, "slots", s.Slots);
    core::readMember(j, "engine", s.Engine);
    core::readMember(j, "test_agent", s.TestAgent);
    core::readMember(j, "test_agent_args", s.TestAgentArgs);
    core::readMember(j, "network", s.Network);
    core::readMember(j, "callback_url", s.CallbackURL);
    core::readMember(j, "labels", s.Labels);
    core::readMember(j, "sandbox", s.Sandbox);
    core::readMember(j, "version", s.Version);
    core::readMember(j, "no_tests", s.NoTests);
    // A missing key and a null both leave Agents unset, which is how serveFrom sees that it has no
    // agent box to start.
    if (auto it = j.find("agents"); it != j.end() && !it->is_null()) {
      AgentsState a;
      core::readMember(*it, "cluster_id", a.ClusterID);
      core::readMember(*it, "cluster_name", a.ClusterName);
      core::readMember(*it, "gateway_url", a.GatewayURL);
      core::readMember(*it, "runtime_image", a.RuntimeImage);
      core::readMember(*it, "sandbox_image", a.SandboxImage);
      core::readMember(*it, "manifest_url", a.ManifestURL);
      core::readMember(*it, "sandboxes", a.Sandboxes);
      core::readMember(*it, "allow_private", a.AllowPrivate);
      s.Agents = a;
    }
  } catch (const std::exception& e) {
    return fail(Error(core::jsonErrorText(e)));
  }
  return s;
}

// Tells three cases apart: no state file gives ErrNoRunner, a file that cannot be read or decoded
// gives an error naming its path, and a good state without a token fails unless it says NoTests.
// An unreadable token file counts as a missing token.
core::Result<Dir::Loaded> Dir::LoadState(Loaded* partial) const {
  std::string path = statePath();
  auto data = core::readFileIfExists(path);
  if (!data) return fail(core::wrapw(data.error(), "read {}: %w", path));
  if (!*data) return fail(ErrNoRunner);
  auto parsed = core::parseJson(**data);
  if (!parsed) return fail(core::wrapw(parsed.error(), "read {}: %w", path));
  auto st = stateFromJson(*parsed);
  if (!st) return fail(core::wrapw(st.error(), "read {}: %w", path));
  Loaded out{*st, ""};
  if (auto tok = core::readFileIfExists(tokenPath()); tok && *tok)
    out.token = core::trimSpace(**tok);
  if (out.token.empty() && !out.state.NoTests) {
    if (partial != nullptr) *partial = out;
    return fail(
        core::userErrorf("{} has no worker token; run `jelbo runner start` again", tokenPath()));
  }
  return out;
}

// Encodes the state before writing either file, so a state that cannot be encoded leaves both as
// they were. An empty token writes no token file and does not remove one already there.
core::Status Dir::SaveState(const State& s, const std::string& token) const {
  TRY(ensure());
  std::string text;
  try {
    text = stateJson(s).dump(2);
  } catch (const std::exception& e) {
    return fail(core::wrapw(Error(core::jsonErrorText(e)), "encode state: %w"));
  }
  // The token goes first: after a crash between the two, registration finds the old worker id
  // beside a token it checks before trusting (a stale state is repaired; a state naming a worker
  // whose token never reached the disk would not be).
  if (!token.empty()) TRY(writeSecret(path_, tokenPath(), token + "\n"));
  TRY(writeSecret(path_, statePath(), text));
  return {};
}

core::Result<std::string> DefaultDir(const core::Env& env) {
  // A variable set to empty text counts as unset.
  if (auto v = env("JELBO_RUNNER_DIR"); v && !v->empty()) return *v;
  auto base = sys::userConfigDir(env);
  if (!base)
    return fail(core::wrapw(base.error(), "find the config directory: %w (set JELBO_RUNNER_DIR)"));
  return core::joinPath(core::joinPath(*base, "jelbo"), "runner");
}

namespace {

// Moves runner.log to runner.log.1, each older generation one further, and drops the oldest.
void rotateLog(const std::string& path) {
  // Starts with the oldest so that no file is overwritten before it has moved. With three
  // generations, .2 becomes .3, then .1 becomes .2, and last the log becomes .1. Failures are
  // ignored, since early on the older files do not exist yet.
  for (int n = kLogGenerations; n > 1; --n)
    (void)sys::renameFile(fmt::format("{}.{}", path, n - 1), fmt::format("{}.{}", path, n));
  (void)sys::renameFile(path, path + ".1");
}

core::Result<int> openAppend(const std::string& path) {
  return sys::openFile(path, sys::OpenFor::Append, 0600);
}

// The log file, rotated once it has grown past the limit. The logger writes each record with
// one call, so a record never straddles two files.
class RotatingFile final : public std::streambuf {
 public:
  RotatingFile(std::string path, int fd, std::uint64_t size, std::uint64_t limit)
      : path_(std::move(path)), fd_(fd), size_(size), limit_(limit) {}
  ~RotatingFile() override { sys::closeQuietly(fd_); }
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

 protected:
  // Rotates after the write and not before it, so a file may pass the limit by its last record.
  // With a limit of 100 and 90 bytes already there, a record of 20 still goes to the old file,
  // making 110, and the next record starts a new one.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (!sys::writeAll(fd_, std::string_view(s, static_cast<std::size_t>(n)), path_)) return 0;
    size_ += static_cast<std::uint64_t>(n);
    if (size_ > limit_) rotate();
    return n;
  }
  // This buffer has no put area, so single characters arrive here and are written and counted
  // through xsputn like longer text.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  void rotate() {
    rotateLog(path_);
    auto fd = openAppend(path_);
    // Without a new file the old one, renamed, takes the records: nothing is lost.
    if (!fd) return;
    // Closed only after the new file is open, so fd_ refers to an open file throughout.
    sys::closeQuietly(fd_);
    fd_ = *fd;
    size_ = 0;
  }

  std::string path_;
  int fd_;
  std::uint64_t size_;
  std::uint64_t limit_;
};

class RotatingLog final : public std::ostream {
 public:
  RotatingLog(std::string path, int fd, std::uint64_t size, std::uint64_t limit)
      : std::ostream(nullptr), file_(std::move(path), fd, size, limit) {
    // The base class is constructed before file_ exists, so it starts without a buffer. Setting
    // the buffer here also clears the error state that a null buffer leaves behind.
    rdbuf(&file_);
  }

 private:
  RotatingFile file_;
};

}  // namespace

core::Result<std::unique_ptr<std::ostream>> openLog(const Dir& d, std::uint64_t limit) {
  TRY(d.ensure());
  std::string path = d.LogPath();
  std::error_code ec;
  // A missing log sets ec and skips the rotation. A log of exactly the limit stays in place.
  if (auto size = std::filesystem::file_size(core::fsPath(path), ec); !ec && size > limit)
    rotateLog(path);
  auto fd = openAppend(path);
  if (!fd) return fail(core::wrapw(fd.error(), "open the log {}: %w", path));
  std::uint64_t size = sys::fileSize(*fd, path).value_or(0);
  return std::unique_ptr<std::ostream>(std::make_unique<RotatingLog>(path, *fd, size, limit));
}

// The whole trimmed text must be one number: 4321 is accepted, while "43x", 0, -7 and 2147483648
// give nothing. The lock is not looked at here.
std::optional<sys::Pid> ReadPid(const Dir& d) {
  auto data = core::readFileIfExists(d.PidPath());
  if (!data || !*data) return std::nullopt;
  std::string text = core::trimSpace(**data);
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0 || n > INT32_MAX)
    return std::nullopt;
  return static_cast<sys::Pid>(n);
}

namespace {

// The pid files this process holds locked, by path: the descriptor carries the lock, so it stays
// open until removePid.
std::mutex heldMu;
// Callers hold heldMu while they use the map.
std::map<std::string, int>& held() {
  static std::map<std::string, int> files;
  return files;
}

}  // namespace

std::optional<sys::Pid> ServingPid(const Dir& d) {
  std::string path = d.PidPath();
  {
    std::lock_guard lock(heldMu);
    if (held().contains(path)) return sys::currentPid();
  }
  auto fd = sys::openFile(path, sys::OpenFor::Read, 0600, sys::Links::Refuse);
  if (!fd) return std::nullopt;
  // A file nobody holds locked was left by a process that ended without removing it, whatever
  // process its number names now.
  auto free = sys::lockFile(*fd, sys::LockKind::Shared, sys::LockWait::No, path);
  sys::closeQuietly(*fd);
  // Getting the shared lock means that nobody serves from here, and an error is treated the same
  // way. Only a refused lock lets the number in the file count.
  if (!free || *free) return std::nullopt;
  return ReadPid(d);
}

core::Status writePid(const Dir& d) {
  std::string path = d.PidPath();
  std::lock_guard lock(heldMu);
  int fd;
  // A second call in the same process keeps the lock it has and only writes the number again.
  if (auto it = held().find(path); it != held().end()) {
    fd = it->second;
  } else {
    auto opened = sys::openFile(path, sys::OpenFor::Update, 0600, sys::Links::Refuse);
    if (!opened) return fail(core::wrapw(opened.error(), "write {}: %w", path));
    fd = *opened;
    auto locked = sys::lockFile(fd, sys::LockKind::Exclusive, sys::LockWait::No, path);
    if (!locked || !*locked) {
      sys::closeQuietly(fd);
      if (!locked) return fail(core::wrapw(locked.error(), "write {}: %w", path));
      // The number is only for the message. It may be missing, for instance while the other
      // process is between emptying the file and writing to it.
      auto pid = ReadPid(d);
      return fail(core::wrapw(Error(ErrAlreadyRunning),
                              "%w (process {}); stop it with `jelbo runner stop`",
                              pid ? fmt::format("{}", *pid) : std::string("unknown")));
    }
    held()[path] = fd;
  }
  // Gives up the claim entirely when the number cannot be written, so the map does not keep a
  // closed descriptor.
  auto drop = [&](const Error& e) {
    held().erase(path);
    sys::closeQuietly(fd);
    return fail(core::wrapw(e, "write {}: %w", path));
  };
  (void)sys::setMode(fd, 0600, path);
  std::string text = fmt::format("{}\n", sys::currentPid());
  // Emptied first because a shorter number would leave the tail of a longer one: 678 written over
  // 12345 would leave a 5 on a second line, and ReadPid would reject the text. Waiting for the
  // lock before this keeps a running process's number intact.
  if (auto st = sys::truncateFile(fd, 0, path); !st) return drop(st.error());
  if (auto st = sys::writeAt(fd, text, 0, path); !st) return drop(st.error());
  return {};
}

void removePid(const Dir& d) {
  std::string path = d.PidPath();
  std::lock_guard lock(heldMu);
  auto it = held().find(path);
  // Without a claim nothing is touched, so a process that was turned away in writePid does not
  // remove the file of the one that is running.
  if (it == held().end()) return;
  // Removed while still locked, so no other process can take over a file about to vanish.
  if (auto pid = ReadPid(d); pid && *pid == sys::currentPid()) (void)sys::removeFile(path);
  sys::closeQuietly(it->second);
  held().erase(it);
}

bool Alive(sys::Pid pid) {
  return sys::processAlive(pid);
}

core::Status Interrupt(sys::Pid pid) {
  return sys::interruptProcess(pid);
}

}  // namespace jelbo::runner
