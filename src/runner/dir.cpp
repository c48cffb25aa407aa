#include "runner/dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "core/files.hpp"
#include "core/strings.hpp"

namespace jelbo::runner {

using core::Error;
using core::fail;
using core::Json;

namespace {

constexpr off_t kLogRotateSize = 8 * 1024 * 1024;

// Writes `data` in place (no temporary file), creating the file with exactly `mode`.
core::Status writeInPlace(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(core::wrapw(core::sysError("open", path, errno), "write {}: %w", path));
  // An existing file keeps its old mode otherwise; these files hold secrets.
  (void)::fchmod(fd, mode);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = core::sysError("write", path, errno);
      ::close(fd);
      return fail(core::wrapw(e, "write {}: %w", path));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0)
    return fail(core::wrapw(core::sysError("close", path, errno), "write {}: %w", path));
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
  auto st = core::makeDirs(path_, 0700);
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
  TRY(writeInPlace(statePath(), text, 0600));
  if (!token.empty()) TRY(writeInPlace(tokenPath(), token + "\n", 0600));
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

core::Result<std::unique_ptr<std::ofstream>> openLog(const Dir& d) {
  TRY(d.ensure());
  std::string path = d.LogPath();
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0 && sb.st_size > kLogRotateSize)
    (void)std::rename(path.c_str(), (path + ".1").c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(core::wrapw(core::sysError("open", path, errno), "open the log {}: %w", path));
  ::close(fd);
  auto out = std::make_unique<std::ofstream>(path, std::ios::app | std::ios::binary);
  if (!*out) return fail(core::wrapw(Error("cannot open the file"), "open the log {}: %w", path));
  return out;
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

core::Status writePid(const Dir& d) {
  pid_t self = ::getpid();
  if (auto pid = ReadPid(d); pid && *pid != self && Alive(*pid))
    return fail(core::wrapw(Error(ErrAlreadyRunning),
                            "%w (process {}); stop it with `jelbo runner stop`", *pid));
  return writeInPlace(d.PidPath(), fmt::format("{}\n", self), 0600);
}

void removePid(const Dir& d) {
  if (auto pid = ReadPid(d); pid && *pid == ::getpid()) (void)::unlink(d.PidPath().c_str());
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
