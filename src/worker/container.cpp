// One claimed job in a container: stage the agent, pull, create, copy, start, wait, read the
// exit status, and remove everything again.
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/fspath.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "engine/host.hpp"
#include "sandbox/addr.hpp"
#include "sys/files.hpp"
#include "worker/exec.hpp"
#include "worker/exec_internal.hpp"

namespace jelbo::worker {

namespace {

using namespace std::chrono_literals;

// Cleanups run when the scope ends, the last registered first.
class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  // Runs on every return of the owning scope, early ones included. A step must not throw: an
  // exception leaving a destructor ends the process.
  ~Cleanups() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> f) { steps_.push_back(std::move(f)); }

 private:
  std::vector<std::function<void()>> steps_;
};

constexpr const char* kOutOfMemory =
    "The test container ran out of memory — raise the suite's memory limit";

DoneIn failure(std::string error) {
  DoneIn d;
  d.error = std::move(error);
  return d;
}

// A run identifier becomes a directory name and part of container names: it must not climb out
// of the staging root.
bool plainName(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// Reads a running container's out-of-memory kill counter over and over until told to stop: podman
// does not report such kills, and the counter is gone with the container's cgroup.
class OomWatch {
 public:
  explicit OomWatch(const std::string& file) {
    auto fd = sys::openFile(file, sys::OpenFor::Read);
    if (!fd) return;
    fd_ = *fd;
    file_ = file;
    read();
    thread_ = std::thread([this] {
      while (stop_.sleepFor(50ms)) read();
    });
  }
  OomWatch(const OomWatch&) = delete;
  OomWatch& operator=(const OomWatch&) = delete;
  ~OomWatch() { finish(); }
  // Stops watching; whether a process of the container was killed for memory.
  bool finish() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) {
      read();
      sys::closeQuietly(std::exchange(fd_, -1));
    }
    return kills_ > 0;
  }

 private:
  void read() {
    char buf[1024];
    auto n = sys::readAt(fd_, buf, sizeof buf - 1, 0, file_);
    if (!n || *n == 0) return;  // the cgroup is gone: the last count stands
    kills_ = std::max(kills_, oomKills(std::string_view(buf, *n)));
  }

  int fd_ = -1;
  std::string file_;
  core::Context stop_ = core::Context::detached();
  std::thread thread_;
  long kills_ = 0;
};

}  // namespace

// Takes the text of a process's cgroup file and picks its out-of-memory counter file. A line
// naming the memory controller wins at once; the unified line is only remembered, as a host may
// show both. "0::/a" gives /sys/fs/cgroup/a/memory.events, and "5:cpu,memory:/a" gives
// /sys/fs/cgroup/memory/a/memory.oom_control. Without a usable line the result is empty.
std::string memoryEventsFile(std::string_view procCgroup) {
  std::string v2;
  for (std::string_view rest = procCgroup; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // "<id>:<controllers>:<path>"; the unified hierarchy has id 0 and no controllers.
    auto c1 = line.find(':');
    auto c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    // Only the first two colons separate fields, so the path may hold more of them.
    std::string_view path = line.substr(c2 + 1);
    // A cgroup outside the reader's own cgroup namespace is shown with "/..", and joined to the
    // mount point it would lead out of it.
    if (path.empty() || path.front() != '/' || path.find("/..") != std::string_view::npos) continue;
    if (controllers.empty() && line.substr(0, c1) == "0") {
      v2 = "/sys/fs/cgroup" + std::string(path == "/" ? "" : path) + "/memory.events";
      continue;
    }
    for (std::string_view list = controllers; !list.empty();) {
      auto comma = list.find(',');
      if (list.substr(0, comma) == "memory")
        return "/sys/fs/cgroup/memory" + std::string(path == "/" ? "" : path) +
               "/memory.oom_control";
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  return v2;
}

// Works for both counter files, as each has a line like "oom_kill 2", which gives 2. The space in
// the prefix keeps out "oom_kill_disable", and 9 is the prefix's length. A line that isn't wholly
// a number is skipped; with none left the count is 0.
long oomKills(std::string_view counters) {
  for (std::string_view rest = counters; !rest.empty();) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("oom_kill ")) continue;
    long n = 0;
    std::string digits = core::trimSpace(line.substr(9));
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size()) return n;
  }
  return 0;
}

std::string containerName(const std::string& runId) {
  return "jelbo-run-" + runId;
}
std::string workerLabel(const std::string& workerId) {
  return "space.jelbo.worker=" + workerId;
}
std::string runLabel(const std::string& runId) {
  return "space.jelbo.run=" + runId;
}

core::Status copyFile(const std::string& src, const std::string& dst, unsigned mode) {
  auto in = sys::openFile(src, sys::OpenFor::Read);
  if (!in) return core::fail(in.error());
  auto out = sys::openFile(dst, sys::OpenFor::Write, 0600, sys::Links::Follow, "create");
  if (!out) {
    sys::closeQuietly(*in);
    return core::fail(out.error());
  }
  char buf[1 << 16];
  while (true) {
    auto n = sys::readSome(*in, buf, sizeof buf, src);
    core::Status st = n ? sys::writeAll(*out, std::string_view(buf, *n), dst)
                        : core::Status(core::fail(n.error()));
    if (!st) {
      sys::closeQuietly(*in);
      sys::closeQuietly(*out);
      return core::fail(core::wrapw(st.error(), "copy agent: %w"));
    }
    if (*n == 0) break;
  }
  sys::closeQuietly(*in);
  TRY(sys::closeFile(*out, dst));
  return sys::setMode(dst, mode);
}

core::Result<std::string> stage(const std::string& dir, const std::string& runId,
                                const std::string& self) {
  if (!plainName(runId))
    return core::fail(core::errorf("create staging dir: the run identifier {} is not a plain name",
                                   core::quote(runId)));
  std::string root = core::joinPath(core::joinPath(dir, "runs"), runId);
  std::error_code ec;
  std::filesystem::remove_all(core::fsPath(root), ec);
  std::string jelbo = core::joinPath(root, "jelbo");
  if (auto s = sys::makeDirs(jelbo, 0700); !s)
    return core::fail(core::wrapw(s.error(), "create staging dir: %w"));
  TRY(copyFile(self, core::joinPath(jelbo, "agent"), 0755));
  for (const char* name : {"results", "tests"}) {
    std::string sub = core::joinPath(jelbo, name);
    if (auto s = sys::makeDir(sub, 0700); !s)
      return core::fail(core::wrapw(s.error(), "create {}: %w", name));
    if (auto s = sys::setMode(sub, 0777); !s)
      return core::fail(core::wrapw(s.error(), "chmod {}: %w", name));
  }
  // The folder itself stays the worker's: a test that could write it could put another file in
  // the agent's place.
  if (auto s = sys::setMode(jelbo, 0755); !s)
    return core::fail(core::wrapw(s.error(), "chmod staging dir: %w"));
  return root;
}

core::Status pull(const core::Context& ctx, const engine::Engine& engine, const std::string& image,
                  const std::string& credentials, const std::string& stagingDir) {
  if (image.find('@') != std::string::npos &&
      engine.output(ctx, std::nullopt, {"image", "inspect", "--format", "{{.Id}}", image}))
    return {};
  std::vector<std::string> args{"pull", "--quiet", image};
  std::optional<std::vector<std::string>> env;
  if (!credentials.empty()) {
    std::string cfgDir = core::joinPath(stagingDir, "docker-config");
    if (auto s = sys::makeDir(cfgDir, 0700); !s)
      return core::fail(core::wrapw(s.error(), "prepare pull credentials: %w"));
    std::string file = core::joinPath(cfgDir, "config.json");
    if (auto s = sys::writeFileAtomic(file, credentials, 0600); !s)
      return core::fail(core::wrapw(s.error(), "write pull credentials: %w"));
    args.insert(args.begin(), {"--config", cfgDir});
    // docker reads the directory given with --config; podman ignores that option and reads the
    // file named by REGISTRY_AUTH_FILE instead.
    env = engine::baseEnv();
    env->push_back("REGISTRY_AUTH_FILE=" + file);
  }
  TRY(engine.output(ctx.withTimeout(20min), env, args));
  return {};
}

// Collects the job's variables first and the run's own after them, so that a job cannot replace
// JELBO_RUN_ID and the like: the later entry of a name wins. The result is split into engine
// arguments, the engine command's environment, and entries for an environment file.
ContainerEnv containerEnv(const Job& job, const std::string& callbackURL,
                          const sandbox::Policy* policy) {
  auto rewrite = [&](const std::string& url) { return policy ? policy->Rewrite(url) : url; };
  std::vector<std::pair<std::string, std::string>> vars;
  for (const EnvVar& v : job.env)
    vars.emplace_back(v.name, v.name == "JELBO_TARGET_URL" ? rewrite(v.value) : v.value);
  std::string secretNames;
  for (const std::string& n : job.secretEnvNames) {
    if (!secretNames.empty()) secretNames += ",";
    secretNames += n;
  }
  vars.emplace_back("JELBO_CALLBACK_URL", rewrite(callbackURL));
  vars.emplace_back("JELBO_RUN_ID", job.runId);
  vars.emplace_back("JELBO_RUN_TOKEN", job.token);
  vars.emplace_back("JELBO_COMMAND", job.command);
  vars.emplace_back("JELBO_SHELL", job.shell ? "true" : "false");
  vars.emplace_back("JELBO_RESULTS_FORMAT", job.resultsFormat);
  vars.emplace_back("JELBO_RESULTS_PATH", job.resultsPath);
  vars.emplace_back("JELBO_RESULTS_DIR", "/jelbo/results");
  vars.emplace_back("JELBO_TESTS_DIR", "/jelbo/tests");
  vars.emplace_back("JELBO_TIMEOUT_SECONDS", std::to_string(job.timeoutSeconds));
  vars.emplace_back("JELBO_SECRET_ENV_NAMES", secretNames);

  // Only the last occurrence of a name counts, at its own place.
  std::set<std::string> later;
  std::vector<const std::pair<std::string, std::string>*> kept;
  // Walking backwards keeps the last entry of each name: A=1, B=2, A=3 is kept as A=3, B=2, and
  // the reversed loop below restores the order B=2, A=3. The kept pointers lead into vars, which
  // must not grow from here on.
  for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
    if (it->first.empty() || !later.insert(it->first).second) continue;
    kept.push_back(&*it);
  }
  std::set<std::string> secret(job.secretEnvNames.begin(), job.secretEnvNames.end());
  ContainerEnv out;
  out.env = engine::baseEnv();
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    const auto& [name, value] = **it;
    // A name picked out by engineVariable stays out of the environment the engine command itself
    // runs with. Its value goes on the command line, or into the file when it is secret, since
    // other processes can read a command line.
    if (engine::engineVariable(name) && secret.contains(name)) {
      out.file.push_back(name + "=" + value);
      continue;
    }
    out.args.push_back("-e");
    if (engine::engineVariable(name)) {
      out.args.push_back(name + "=" + value);
    } else {
      // With "-e NAME" and no value, the engine takes the value from its own environment, which
      // keeps it off the command line.
      out.args.push_back(name);
      out.env.push_back(name + "=" + value);
    }
  }
  return out;
}

core::Result<std::vector<std::string>> writeEnvFile(const ContainerEnv& ce,
                                                    const std::string& stagingDir) {
  if (ce.file.empty()) return std::vector<std::string>{};
  std::string text;
  for (const std::string& entry : ce.file) {
    if (entry.find_first_of("\r\n") != std::string::npos)
      return core::fail(
          core::errorf("the secret {} holds a line break, which an environment file cannot carry",
                       entry.substr(0, entry.find('='))));
    text += entry + "\n";
  }
  std::string path = core::joinPath(stagingDir, "env");
  if (auto s = sys::writeFileAtomic(path, text, 0600); !s)
    return core::fail(core::wrapw(s.error(), "write the environment file: %w"));
  return std::vector<std::string>{"--env-file", path};
}

// Reads "<exit code> <out of memory>": "137 true" gives code 137 with the memory error, and "0
// false" gives code 0 without one. Trailing characters after the number make the state unexpected,
// while an absent second word counts as not out of memory.
DoneIn exitReport(std::string_view inspectOutput) {
  std::string_view first = inspectOutput, rest;
  if (auto sp = inspectOutput.find(' '); sp != std::string_view::npos) {
    first = inspectOutput.substr(0, sp);
    rest = inspectOutput.substr(sp + 1);
  }
  int code = 0;
  std::string_view digits = first;
  // from_chars accepts a minus sign but no plus sign, so a leading one is taken off first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return failure("Unexpected container state " + core::quote(inspectOutput));
  DoneIn d;
  d.exitCode = code;
  if (rest == "true") d.error = kOutOfMemory;
  return d;
}

namespace {

bool loopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (core::toLower(host) == "localhost") return true;
  auto ip = sandbox::IpAddr::parse(host);
  return ip && ip->isLoopback();
}

}  // namespace

bool reachableThroughGateway(const std::vector<std::string>& urls,
                             const std::vector<int>& listening) {
  bool any = false;
  for (const std::string& url : urls) {
    auto u = core::parseUrl(url);
    if (!u || !loopbackHost(u->host)) continue;
    int port = u->scheme == "https" ? 443 : 80;
    if (!u->port.empty()) port = std::atoi(u->port.c_str());
    if (std::find(listening.begin(), listening.end(), port) == listening.end()) return false;
    any = true;
  }
  return any;
}

std::string throughGateway(const std::string& url) {
  auto u = core::parseUrl(url);
  if (!u || !loopbackHost(u->host)) return url;
  u->host = std::string(sandbox::HostGateway);
  return u->toString();
}

namespace {

// What keeps a test container to itself beyond the sandbox's own arguments, and the network
// a run without the sandbox joins.
struct Confinement {
  std::string network;          // without the sandbox: the --network value, empty for the default
  bool throughGateway = false;  // this machine's loopback addresses become the host-gateway name
  std::vector<std::string> args;
};

// A run without the sandbox on the host's network would share this machine's network stack
// with the runner: where everything the test is given on this machine's loopback also listens
// beyond it, the test stays on the engine's own network and reaches it through the gateway.
core::Result<Confinement> confine(const core::Context& ctx, const engine::Engine& engine,
                                  const Config& cfg, const Job& job, bool isolated,
                                  const std::string& stagingDir) {
  Confinement c;
  const bool podman = engine.kind(ctx) == engine::Kind::Podman;
  if (!isolated) {
    c.network = cfg.Network;
    std::vector<std::string> urls{cfg.CallbackURL};
    for (const EnvVar& v : job.env)
      if (v.name == "JELBO_TARGET_URL") urls.push_back(v.value);
    if (cfg.Network == "host" && reachableThroughGateway(urls, engine::listeningPorts())) {
      if (auto gw = engine::hostGateway(ctx, engine)) {
        c.network.clear();
        c.throughGateway = true;
        c.args.insert(c.args.end(), {"--add-host", std::string(sandbox::HostGateway) + ":" + *gw});
      }
    }
    auto caps = engine::reducedCapabilities();
    c.args.insert(c.args.end(), caps.begin(), caps.end());
  }
  auto noLog = engine::noLog();
  c.args.insert(c.args.end(), noLog.begin(), noLog.end());
  if (podman) {
    std::string profile = core::joinPath(stagingDir, "seccomp.json");
    TRY(sys::writeFileAtomic(profile, engine::podmanTestSeccomp(), 0644));
    // An image's VOLUME would be a writable volume past the read-only root: it stays the
    // image's own folder.
    c.args.insert(c.args.end(),
                  {"--security-opt", "seccomp=" + profile, "--image-volume", "ignore"});
  } else if (isolated) {
    // docker has no such choice: an empty read-only tmpfs takes each VOLUME's place, so that
    // no anonymous volume is made.
    auto volumes =
        TRY(engine.output(ctx.withTimeout(30s), std::nullopt,
                          {"image", "inspect", "--format", "{{json .Config.Volumes}}", job.image}));
    auto doc = nlohmann::json::parse(volumes, nullptr, false);
    if (doc.is_object())
      for (const auto& [path, _] : doc.items())
        if (path != "/tmp" && path != "/jelbo" && path.starts_with("/") &&
            path.find(',') == std::string::npos && path.find(':') == std::string::npos)
          c.args.insert(c.args.end(), {"--tmpfs", path + ":ro"});
  }
  return c;
}

// The test container's whole `create` argument list; `isolated` is the run's sandbox, if any.
std::vector<std::string> createArgs(const Config& cfg, const Job& job, const std::string& workerId,
                                    const RunSandbox* isolated, const Confinement& confinement,
                                    const ContainerEnv& ce,
                                    const std::vector<std::string>& envFile) {
  std::vector<std::string> args{"create",
                                "--name",
                                containerName(job.runId),
                                "--label",
                                workerLabel(workerId),
                                "--label",
                                runLabel(job.runId),
                                "--entrypoint",
                                "/jelbo/agent",
                                "--security-opt",
                                "no-new-privileges"};
  if (isolated) {
    auto extra = isolated->testCreateArgs(job);
    args.insert(args.end(), extra.begin(), extra.end());
  } else {
    if (!confinement.network.empty()) args.insert(args.end(), {"--network", confinement.network});
    if (!job.cpus.empty()) args.insert(args.end(), {"--cpus", job.cpus});
    if (job.memoryBytes > 0) args.insert(args.end(), {"--memory", std::to_string(job.memoryBytes)});
  }
  args.insert(args.end(), confinement.args.begin(), confinement.args.end());
  if (!job.workingDir.empty()) args.insert(args.end(), {"--workdir", job.workingDir});
  args.insert(args.end(), envFile.begin(), envFile.end());
  args.insert(args.end(), ce.args.begin(), ce.args.end());
  if (isolated)
    args.insert(args.end(),
                {"-e", "HOME=/tmp", "-e", "TMPDIR=/tmp", "-e",
                 "JELBO_AWAIT_CALLBACK_SECONDS=" + std::to_string(kProxyReadyWithin.count())});
  args.push_back(job.image);
  args.insert(args.end(), cfg.AgentArgs.begin(), cfg.AgentArgs.end());
  return args;
}

// The file that counts out-of-memory kills of a started container's processes, where podman
// is the engine (docker reports such kills itself); empty otherwise.
std::string oomCounter(const core::Context& ctx, const engine::Engine& engine,
                       const std::string& id) {
  if (engine.kind(ctx) != engine::Kind::Podman) return {};
  auto pid = engine.output(ctx.withTimeout(30s), std::nullopt,
                           {"inspect", "--format", "{{.State.Pid}}", id});
  // The answer becomes part of a path, so it has to be digits only. A container that has already
  // ended reports 0, for which /proc has no entry. Each failure here gives an empty name, and the
  // run goes on without the watch.
  if (!pid || pid->empty() || pid->find_first_not_of("0123456789") != std::string::npos) return {};
  auto cgroups = core::readFile("/proc/" + *pid + "/cgroup");
  return cgroups ? memoryEventsFile(*cgroups) : std::string();
}

// Watches the sandbox's egress proxy while the test runs: its end cancels `woken`, as the run's
// own stop would, since the test can reach nothing and report nothing without it.
class ProxyWatch {
 public:
  ProxyWatch(const engine::Engine& engine, const std::string& proxy, const core::Context& woken) {
    if (proxy.empty()) return;
    thread_ = std::thread([this, &engine, proxy, woken] {
      // Only a `wait` that returns by itself says the proxy ended: one cut off by finish() fails.
      if (engine.output(stop_, std::nullopt, {"wait", proxy})) {
        ended_ = true;
        woken.cancel();
      }
    });
  }
  ProxyWatch(const ProxyWatch&) = delete;
  ProxyWatch& operator=(const ProxyWatch&) = delete;
  ~ProxyWatch() { finish(); }
  // Whether the proxy ended on its own.
  bool ended() const { return ended_; }
  // Stops watching; whether the proxy ended on its own before.
  bool finish() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
    return ended_;
  }

 private:
  core::Context stop_ = core::Context::detached();
  std::thread thread_;
  std::atomic<bool> ended_{false};
};

// Why the proxy ended, in its own words: its state and the last lines it wrote.
std::string proxyEnd(const engine::Engine& engine, const std::string& proxy) {
  core::Context ctx = core::Context().withTimeout(30s);
  std::string sentence = "The run's sandbox failed: its egress proxy stopped before the test ended";
  auto state =
      engine.output(ctx, std::nullopt,
                    {"inspect", "--format", "{{.State.ExitCode}} {{.State.OOMKilled}}", proxy});
  if (state) {
    DoneIn end = exitReport(*state);
    if (end.exitCode) sentence += fmt::format(" (exit code {}", *end.exitCode);
    if (end.exitCode && !end.error.empty()) sentence += ", out of memory";
    if (end.exitCode) sentence += ")";
  }
  if (auto logs = engine.capture(ctx, {"logs", "--tail", "5", proxy}); logs) {
    std::string words = core::trimSpace(logs->out + logs->err);
    if (!words.empty()) sentence += ": " + trimNote(core::Error(words));
  }
  return sentence;
}

// Waits until the started container `id` ends. A run stopped first (ctx ended), or whose proxy
// ended first (`proxyEnded`, set only when `proxy` is given), stops its container, or removes
// it at once in a hurry; each step gets env.endWait to end `wait`, after which the container
// counts as lost.
core::Status awaitEnd(const RunEnv& env, const core::Context& ctx, const engine::Engine& engine,
                      const std::string& id, const std::string& proxy, bool& proxyEnded) {
  // `wait` has no deadline while the run goes on; its end (or the run's) wakes this task through
  // `woken`. Once the run is stopped it gets a bounded time to end, since an engine that lost
  // the container (or died) may never answer it.
  core::Context woken = ctx.withCancel();
  ProxyWatch watch(engine, proxy, woken);
  core::Context waitCtx = core::Context::detached();
  std::promise<core::Status> waited;
  std::future<core::Status> result = waited.get_future();
  std::thread waiter([&engine, id, woken, waitCtx, &waited] {
    auto r = engine.output(waitCtx, std::nullopt, {"wait", id});
    waited.set_value(r ? core::Status{} : core::Status(core::fail(r.error())));
    woken.cancel();
  });
  auto endedWithin = [&result](std::chrono::milliseconds d) {
    return result.wait_for(d) == std::future_status::ready;
  };
  woken.sleepFor(std::chrono::hours(24 * 365 * 10));
  if (!endedWithin(0ms)) {
    // In a hurry the container is killed and removed at once, without the stop's grace period
    // (podman's removal would give it one of its own). Without its proxy the test can neither
    // reach its hosts nor report: it is killed too.
    bool hurry = env.hurry.done();
    if (watch.ended() || hurry)
      (void)engine.output(core::Context().withTimeout(45s), std::nullopt, {"kill", id});
    else if (!hurry)
      (void)engine.output(core::Context().withTimeout(45s), std::nullopt, {"stop", "-t", "15", id});
    // A container the engine failed to stop would keep `wait` forever: remove it instead, and
    // give up on `wait` when even that does not end it.
    if (hurry || !endedWithin(env.endWait)) {
      engine.remove(id);
      if (!endedWithin(env.endWait))
        waitCtx.cancel(core::Error("the engine did not report the container's end"));
    }
  }
  core::Status status = result.get();
  waiter.join();
  proxyEnded = watch.finish();
  return status;
}

// Runs the job up to its end report; what it makes is removed by `cleanups`, which the caller
// runs once the report is out.
DoneIn runSteps(const RunEnv& env, const core::Context& ctx, const Job& job,
                const std::string& workerId, const core::Logger& log, Cleanups& cleanups,
                std::optional<RunSandbox>& isolated) {
  const Config& cfg = *env.cfg;
  const engine::Engine& engine = *env.engine;
  auto progress = [&](const std::string& msg) {
    if (env.progress) env.progress(ctx, msg);
  };
  // A failure caused by the run's own stop is reported empty: the caller says why it ended.
  auto failed = [&](std::string sentence) { return ctx.done() ? DoneIn{} : failure(sentence); };

  SandboxState sb = env.sandboxStatus ? env.sandboxStatus(ctx) : SandboxState{};
  bool hardened = sb.Level == "hardened";
  if (job.sandbox != "reduced" && !hardened)
    return failure(
        "This suite requires an isolated sandbox and this worker cannot provide one. " +
        (sb.Note.empty() ? std::string("This worker has not said what it can isolate.") : sb.Note) +
        " Allow reduced isolation in the suite's Settings to run it here anyway.");

  auto staged = stage(cfg.Dir, job.runId, env.self);
  if (!staged) return failure("The worker couldn't prepare the run: " + staged.error().text());
  const std::string dir = *staged;
  cleanups.add([dir] {
    std::error_code ec;
    std::filesystem::remove_all(core::fsPath(dir), ec);
  });

  // The sandbox needs nothing of the test's image: it is made while the image is pulled.
  progress("Pulling " + job.image);
  std::future<Prepared> making;
  if (hardened)
    making = std::async(std::launch::async,
                        [&] { return prepareSandbox(ctx, engine, cfg, job, workerId, env.self); });
  // The owner shows the pull, which may take minutes, as it starts and ends.
  auto pullStarted = std::chrono::steady_clock::now();
  log.info("pulling the image", {{"image", job.image}});
  if (cfg.OnEvent) cfg.OnEvent({.Kind = "pulling", .RunID = job.runId, .Image = job.image});
  core::Status pulled = pull(ctx, engine, job.image, job.dockerConfigJson, dir);
  if (pulled) {
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - pullStarted);
    log.info("pulled the image",
             {{"image", job.image}, {"seconds", fmt::format("{:.1f}", took.count() / 1000.0)}});
    if (cfg.OnEvent)
      cfg.OnEvent({.Kind = "pulled", .RunID = job.runId, .Image = job.image, .Took = took});
  }
  {
    std::error_code ec;
    std::filesystem::remove_all(core::fsPath(core::joinPath(dir, "docker-config")), ec);
  }
  if (pulled && hardened) progress("Making the sandbox");
  if (making.valid()) {
    Prepared p = making.get();
    if (p.sandbox) {
      isolated = std::move(p.sandbox);
      cleanups.add([&isolated] { isolated->cleanup(); });
    }
    if (pulled && !p.status)
      return failed("Couldn't make the sandbox for the run: " + p.status.error().text());
  }
  if (!pulled)
    return failed("Couldn't pull " + job.image + " on the worker: " + pulled.error().text());

  auto confinement = confine(ctx, engine, cfg, job, isolated.has_value(), dir);
  if (!confinement)
    return failed("Couldn't create the test container: " + confinement.error().text());
  ContainerEnv ce;
  if (confinement->throughGateway) {
    Job reached = job;
    for (EnvVar& v : reached.env)
      if (v.name == "JELBO_TARGET_URL") v.value = throughGateway(v.value);
    ce = containerEnv(reached, throughGateway(cfg.CallbackURL), nullptr);
  } else {
    ce = containerEnv(job, cfg.CallbackURL, isolated ? &isolated->policy : nullptr);
  }
  auto envFile = writeEnvFile(ce, dir);
  if (!envFile)
    return failure("Couldn't pass the run's variables to the test container: " +
                   envFile.error().text());
  // The sandbox's guard and proxy are still being made while the test container is: when they
  // fail, that is the run's failure, even where a later step failed first. Before the test
  // container starts, only the guard need be in place.
  enum class Awaited { Guard, Everything };
  auto sandboxFailure = [&](Awaited awaited) -> std::optional<DoneIn> {
    if (!isolated) return std::nullopt;
    // The first failure, as the futures hold it.
    const core::Status* bad = nullptr;
    if (isolated->attached.valid() && !isolated->attached.get().status)
      bad = &isolated->attached.get().status;
    if (awaited == Awaited::Everything)
      for (const auto* part : {&isolated->proxyMade, &isolated->ready})
        if (!bad && part->valid() && !part->get()) bad = &part->get();
    if (!bad) return std::nullopt;
    return failed("Couldn't make the sandbox for the run: " + bad->error().text());
  };
  auto created = engine.output(
      ctx.withTimeout(120s), ce.env,
      createArgs(cfg, job, workerId, isolated ? &*isolated : nullptr, *confinement, ce, *envFile));
  if (!envFile->empty()) {
    std::error_code ec;
    std::filesystem::remove(core::fsPath(envFile->back()), ec);
  }
  if (!created) {
    if (auto f = sandboxFailure(Awaited::Everything)) return *f;
    return failed("Couldn't create the test container: " + created.error().text());
  }
  const std::string id = *created;
  if (isolated)
    isolated->testContainer = id;  // removed with the proxy, before the rest of the sandbox
  else
    cleanups.add([&engine, id] { engine.remove(id); });

  std::vector<std::string> cp =
      isolated ? std::vector<std::string>{"cp", core::joinPath(dir, "jelbo") + "/.", id + ":/jelbo"}
               : std::vector<std::string>{"cp", core::joinPath(dir, "jelbo"), id + ":/"};
  // podman gives what it copies to the container's user unless told otherwise: the agent and its
  // folder would be the test's to replace.
  if (engine.kind(ctx) == engine::Kind::Podman) cp.insert(cp.begin() + 1, "--archive=false");
  if (auto s = engine.output(ctx, std::nullopt, cp); !s) {
    if (auto f = sandboxFailure(Awaited::Everything)) return *f;
    return failed("Couldn't copy the test agent into the container: " + s.error().text());
  }

  // The test runs only on a network kept away from this machine's services.
  if (auto f = sandboxFailure(Awaited::Guard)) return *f;
  progress("Starting the test container");
  if (auto s = engine.output(ctx, std::nullopt, {"start", id}); !s)
    return failed("Couldn't start the test container: " + s.error().text());
  // The agent waits for the sandbox's proxy, which may still be starting.
  if (isolated && isolated->ready.valid())
    if (const core::Status& s = isolated->ready.get(); !s)
      return failed("Couldn't make the sandbox for the run: " + s.error().text());
  log.info("container started", {{"container", id.substr(0, 12)}});
  std::optional<OomWatch> oom;
  if (std::string file = oomCounter(ctx, engine, id); !file.empty()) oom.emplace(file);

  bool proxyEnded = false;
  core::Status ended =
      awaitEnd(env, ctx, engine, id, isolated ? isolated->proxy : std::string(), proxyEnded);
  // Without its proxy the test could neither reach its hosts nor report: whatever the test
  // container's status, the run failed.
  if (proxyEnded) return failure(proxyEnd(engine, isolated->proxy));
  if (!ended) return failure("Lost track of the test container: " + ended.error().text());

  auto state =
      engine.output(core::Context().withTimeout(30s), std::nullopt,
                    {"inspect", "--format", "{{.State.ExitCode}} {{.State.OOMKilled}}", id});
  if (!state)
    return failure("Couldn't read the test container's exit status: " + state.error().text());
  DoneIn done = exitReport(*state);
  if (oom && oom->finish() && done.exitCode && done.error.empty()) done.error = kOutOfMemory;
  return done;
}

}  // namespace

DoneIn runContainer(const RunEnv& env, const core::Context& ctx, const Job& job,
                    const std::string& workerId, const core::Logger& log) {
  // Declared before the cleanups that use it, so it outlives them.
  std::optional<RunSandbox> isolated;
  Cleanups cleanups;
  DoneIn done = runSteps(env, ctx, job, workerId, log, cleanups, isolated);
  // The platform need not wait for the removal of what the run made.
  if (env.ended) env.ended(done);
  return done;
}

}  // namespace jelbo::worker
