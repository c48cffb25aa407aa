#include "runner/dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "core/files.hpp"
#include "core/strings.hpp"
#include "sys/files.hpp"

namespace jelbo::runner {

using core::Error;
using core::fail;
using core::Json;

namespace {

// Replaces the file whole and synced, then syncs the directory that names it.
core::Status writeSecret(const std::string& dir, const std::string& path, const std::string& data) {
  TRY(sys::writeFileAtomic(path, data, 0600));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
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
  if (auto v = env("JELBO_RUNNER_DIR"); v && !v->empty()) return *v;
  std::string base = core::getenvOr(env, "XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = core::getenvOr(env, "HOME");
    if (home.empty())
      return fail(core::wrapw(Error("neither $XDG_CONFIG_HOME nor $HOME are defined"),
                              "find the config directory: %w (set JELBO_RUNNER_DIR)"));
    base = home + "/.config";
  } else if (base[0] != '/') {
    return fail(core::wrapw(Error("path in $XDG_CONFIG_HOME is relative"),
                            "find the config directory: %w (set JELBO_RUNNER_DIR)"));
  }
  return core::joinPath(core::joinPath(base, "jelbo"), "runner");
}

namespace {

// Moves runner.log to runner.log.1, each older generation one further, and drops the oldest.
void rotateLog(const std::string& path) {
  for (int n = kLogGenerations; n > 1; --n)
    (void)std::rename(fmt::format("{}.{}", path, n - 1).c_str(),
                      fmt::format("{}.{}", path, n).c_str());
  (void)std::rename(path.c_str(), (path + ".1").c_str());
}

int openAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// The log file, rotated once it has grown past the limit. The logger writes each record with
// one call, so a record never straddles two files.
class RotatingFile final : public std::streambuf {
 public:
  RotatingFile(std::string path, int fd, off_t size, off_t limit)
      : path_(std::move(path)), fd_(fd), size_(size), limit_(limit) {}
  ~RotatingFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_, s + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
    size_ += done;
    if (size_ > limit_) rotate();
    return done;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  void rotate() {
    rotateLog(path_);
    int fd = openAppend(path_);
    // Without a new file the old one, renamed, takes the records: nothing is lost.
    if (fd < 0) return;
    ::close(fd_);
    fd_ = fd;
    size_ = 0;
  }

  std::string path_;
  int fd_;
  off_t size_;
  off_t limit_;
};

class RotatingLog final : public std::ostream {
 public:
  RotatingLog(std::string path, int fd, off_t size, off_t limit)
      : std::ostream(nullptr), file_(std::move(path), fd, size, limit) {
    rdbuf(&file_);
  }

 private:
  RotatingFile file_;
};

}  // namespace

core::Result<std::unique_ptr<std::ostream>> openLog(const Dir& d, off_t limit) {
  TRY(d.ensure());
  std::string path = d.LogPath();
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0 && sb.st_size > limit) rotateLog(path);
  int fd = openAppend(path);
  if (fd < 0)
    return fail(core::wrapw(core::sysError("open", path, errno), "open the log {}: %w", path));
  off_t size = ::fstat(fd, &sb) == 0 ? sb.st_size : 0;
  return std::unique_ptr<std::ostream>(std::make_unique<RotatingLog>(path, fd, size, limit));
}

std::optional<pid_t> ReadPid(const Dir& d) {
  auto data = core::readFileIfExists(d.PidPath());
  if (!data || !*data) return std::nullopt;
  std::string text = core::trimSpace(**data);
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0 || n > INT32_MAX)
    return std::nullopt;
  return static_cast<pid_t>(n);
}

namespace {

// The pid files this process holds locked, by path: the descriptor carries the lock, so it stays
// open until removePid.
std::mutex heldMu;
std::map<std::string, int>& held() {
  static std::map<std::string, int> files;
  return files;
}

}  // namespace

std::optional<pid_t> ServingPid(const Dir& d) {
  std::string path = d.PidPath();
  {
    std::lock_guard lock(heldMu);
    if (held().contains(path)) return ::getpid();
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // A file nobody holds locked was left by a process that ended without removing it, whatever
  // process its number names now.
  bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  if (!locked) return std::nullopt;
  return ReadPid(d);
}

core::Status writePid(const Dir& d) {
  std::string path = d.PidPath();
  std::lock_guard lock(heldMu);
  int fd;
  if (auto it = held().find(path); it != held().end()) {
    fd = it->second;
  } else {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(core::wrapw(core::sysError("open", path, errno), "write {}: %w", path));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      if (e != EWOULDBLOCK)
        return fail(core::wrapw(core::sysError("lock", path, e), "write {}: %w", path));
      auto pid = ReadPid(d);
      return fail(core::wrapw(Error(ErrAlreadyRunning),
                              "%w (process {}); stop it with `jelbo runner stop`",
                              pid ? fmt::format("{}", *pid) : std::string("unknown")));
    }
    held()[path] = fd;
  }
  auto drop = [&](const char* op, int e) {
    held().erase(path);
    ::close(fd);
    return fail(core::wrapw(core::sysError(op, path, e), "write {}: %w", path));
  };
  (void)::fchmod(fd, 0600);
  std::string text = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) != 0) return drop("truncate", errno);
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return drop("write", errno);
  return {};
}

void removePid(const Dir& d) {
  std::string path = d.PidPath();
  std::lock_guard lock(heldMu);
  auto it = held().find(path);
  if (it == held().end()) return;
  // Removed while still locked, so no other process can take over a file about to vanish.
  if (auto pid = ReadPid(d); pid && *pid == ::getpid()) (void)::unlink(path.c_str());
  ::close(it->second);
  held().erase(it);
}

bool Alive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 checks without disturbing; EPERM means it exists under another user.
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

core::Status Interrupt(pid_t pid) {
  if (pid <= 0) return fail(core::errorf("find process {}: no such process", pid));
  if (::kill(pid, SIGINT) != 0)
    return fail(
        core::wrapw(core::Error(core::toLower(std::strerror(errno))), "end process {}: %w", pid));
  return {};
}

}  // namespace jelbo::runner
