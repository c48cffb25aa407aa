// The container engine's command line: one child process per command, secrets only in its
// environment.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/strings.hpp"
#include "engine/engine.hpp"
#include "engine/host.hpp"
#include "sys/pid.hpp"
#include "sys/process.hpp"

namespace jelbo::engine {

namespace {

using namespace std::chrono_literals;

// The part of an argument list that names the command in messages: the subcommand, past a
// leading `--config <dir>`.
std::string subcommand(const std::vector<std::string>& args) {
  // More than two elements are needed because the third is read: `--config dir pull` gives "pull",
  // while `--config dir` alone gives "--config".
  if (args.size() > 2 && args[0] == "--config") return args[2];
  return args.empty() ? std::string() : args[0];
}

// One engine command: `bin` with `args`, `input` on standard input, `env` its whole environment.
core::Result<sys::Captured> exec(const core::Context& ctx, const std::string& bin,
                                 const std::vector<std::string>& args, std::string input,
                                 std::vector<std::string> env) {
  std::vector<std::string> argv{bin};
  argv.insert(argv.end(), args.begin(), args.end());
  return sys::runCapture(argv, std::move(input), std::move(env), ctx);
}

// Splits on any run of white space, so the engine's one-per-line listings become a list and blank
// output an empty one.
std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

bool transientFailure(const std::vector<std::string>& args, std::string_view stderrText) {
  struct Known {
    std::vector<std::string_view> command;  // the leading arguments
    std::string_view sign;                  // in standard error
  };
  static const Known known[] = {
      // podman reads the machine's routes to choose a subnet; an interface that goes meanwhile
      // (another container's ending) fails the read.
      {{"network", "create"}, "route ip+net: no such network interface"},
  };
  std::size_t skip = args.size() > 2 && args[0] == "--config" ? 2 : 0;
  for (const Known& k : known) {
    if (args.size() < skip + k.command.size() ||
        !std::equal(k.command.begin(), k.command.end(), args.begin() + skip))
      continue;
    if (stderrText.find(k.sign) != std::string_view::npos) return true;
  }
  return false;
}

bool engineVariable(std::string_view name) {
#ifdef _WIN32
  // Names are the same whatever their case here. The engine's client finds its configuration,
  // contexts and credential helpers through the profile folders and the system's own variables.
  std::string n(name);
  for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view v : {"APPDATA", "COMPUTERNAME", "HOMEDRIVE", "HOMEPATH", "LOCALAPPDATA",
                             "PATHEXT", "PROGRAMDATA", "PROGRAMFILES", "SYSTEMDRIVE", "SYSTEMROOT",
                             "TEMP", "TMP", "USERNAME", "USERPROFILE", "WINDIR"})
    if (n == v) return true;
  name = n;
#endif
  return name == "HOME" || name == "PATH" || name == "USER" || name == "TMPDIR" ||
         name == "XDG_RUNTIME_DIR" || name.starts_with("DOCKER_");
}

std::string stderrTail(std::string_view err) {
  std::string t = core::trimSpace(err);
  // Cuts from the front, since the end is what is kept: of 2500 bytes the first 500 go.
  if (t.size() > kStderrTail) t.erase(0, t.size() - kStderrTail);
  return t;
}

bool engineUnreachable(std::string_view stderrText) {
  // The text is lowered before the search, so the phrases below must be written in lower case.
  std::string t = core::toLower(stderrText);
  for (std::string_view sign : {"cannot connect to the docker daemon", "error during connect",
                                "cannot connect to podman", "unable to connect to podman"})
    if (t.find(sign) != std::string::npos) return true;
  return false;
}

std::vector<std::string> baseEnv() {
  std::vector<std::string> out;
  for (const std::string& e : sys::environment()) {
    // The first "=" ends the name; later ones belong to the value.
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    if (engineVariable(std::string_view(e).substr(0, eq))) out.push_back(e);
  }
  return out;
}

core::Result<std::string> Engine::output(const core::Context& ctx,
                                         const std::optional<std::vector<std::string>>& env,
                                         const std::vector<std::string>& args) const {
  auto res = exec(ctx, bin_, args, {}, env ? *env : baseEnv());
  constexpr std::chrono::milliseconds kPauses[kTransientRetries] = {100ms, 500ms};
  for (int retry = 0; retry < kTransientRetries; ++retry) {
    if (!res || res->status.success() || !transientFailure(args, res->err)) break;
    if (!ctx.sleepFor(kPauses[retry])) break;
    res = exec(ctx, bin_, args, {}, env ? *env : baseEnv());
  }
  if (!res)
    return core::fail(
        core::wrapw(res.error(), "{}: docker {}: %w", ErrDockerFailed.text, subcommand(args))
            .withSentinel(ErrDockerFailed));
  if (!res->status.success()) {
    std::string why = stderrTail(res->err);
    if (why.empty()) why = res->status.text();
    core::Error err = core::Error::wrapping(
        fmt::format("{}: docker {}: {}", ErrDockerFailed.text, subcommand(args), why),
        {core::Error(ErrDockerFailed)});
    if (unreachable_ && engineUnreachable(res->err)) unreachable_(err);
    return core::fail(err);
  }
  return core::trimSpace(res->out);
}

core::Result<std::string> Engine::Run(const core::Context& ctx, const std::string& input,
                                      const std::map<std::string, std::string>& env,
                                      const std::vector<std::string>& args) const {
  std::vector<std::string> childEnv = sys::environment();
  for (const auto& [name, value] : env) {
    std::string prefix = name + "=";
    // The inherited entry is dropped first so the child sees one value per name. The "=" in the
    // prefix keeps a longer name such as PATHX when PATH is replaced.
    std::erase_if(childEnv, [&](const std::string& e) { return e.starts_with(prefix); });
    childEnv.push_back(prefix + value);
  }
  std::string first = args.empty() ? "" : args.front();
  auto res = exec(ctx, bin_, args, input, std::move(childEnv));
  if (!res)
    return core::fail(core::wrapw(res.error(), "{} {}: {}: %w", bin_, first, res.error().text()));
  if (!res->status.success()) {
    core::Error cause(res->status.text());
    std::string why = core::trimSpace(res->err);
    return core::fail(
        core::wrapw(cause, "{} {}: {}: %w", bin_, first, why.empty() ? cause.text() : why));
  }
  return core::trimSpace(res->out);
}

core::Result<sys::Captured> Engine::capture(const core::Context& ctx,
                                            const std::vector<std::string>& args,
                                            std::string input) const {
  return exec(ctx, bin_, args, std::move(input), baseEnv());
}

core::Result<std::string> Engine::serverVersion(const core::Context& ctx) const {
  return output(ctx.withTimeout(15s), std::nullopt, {"version", "--format", "{{.Server.Version}}"});
}

void Engine::removeLabelled(const core::Context& ctx, const std::string& label) const {
  std::string filter = "label=" + label;
  // Lists the identifiers with `list` and hands them all to `rm`: both engines remove the
  // networks and volumes that still exist whichever others are gone (containers are not so).
  auto removeListed = [&](std::vector<std::string> list, std::vector<std::string> rm) {
    auto ids = output(ctx, std::nullopt, list);
    if (!ids) return;
    auto found = fields(*ids);
    if (found.empty()) return;
    rm.insert(rm.end(), found.begin(), found.end());
    (void)output(ctx, std::nullopt, rm);
  };
  if (auto ids = output(ctx, std::nullopt, {"ps", "-aq", "--filter", filter}))
    removeContainers(ctx, fields(*ids));
  removeListed({"network", "ls", "-q", "--filter", filter}, {"network", "rm"});
  removeListed({"volume", "ls", "-q", "--filter", filter}, {"volume", "rm", "-f"});
  sweepGuards(ctx, *this);
}

void Engine::removeEndedProbes(const core::Context& ctx) const {
  auto names = output(
      ctx, std::nullopt,
      {"network", "ls", "--filter", std::string("label=") + kProbeLabel, "--format", "{{.Name}}"});
  if (!names) return;
  std::vector<std::string> ended;
  for (const std::string& name : fields(*names)) {
    // jelbo-probe-<pid>[-...]: a name of another shape is not a probe of ours.
    constexpr std::string_view prefix = "jelbo-probe-";
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 9 || (digits < rest.size() && rest[digits] != '-')) continue;
    int pid = std::stoi(std::string(rest.substr(0, digits)));
    if (sys::processAlive(pid)) continue;
    ended.push_back(name);
  }
  if (ended.empty()) return;
  std::vector<std::string> containers;
  for (const auto& n : ended) containers.push_back(n + "-reach");
  removeContainers(ctx, containers);
  std::vector<std::string> networks{"network", "rm"};
  networks.insert(networks.end(), ended.begin(), ended.end());
  (void)output(ctx, std::nullopt, networks);
  sweepGuards(ctx, *this);
}

void Engine::removeContainers(const core::Context& ctx, const std::vector<std::string>& ids) const {
  // -v: the anonymous volumes of an image's VOLUME go with their container. podman's `rm -f`
  // waits out the container's stop time-out before it kills; docker's kills.
  std::vector<std::string> rm{"rm", "-f", "-v"};
  if (!ids.empty() && kind(ctx) == Kind::Podman) rm.insert(rm.end(), {"--time", "0"});
  constexpr std::size_t kAtOnce = 8;
  for (std::size_t from = 0; from < ids.size(); from += kAtOnce) {
    std::vector<std::future<void>> removing;
    for (std::size_t i = from; i < std::min(ids.size(), from + kAtOnce); ++i)
      removing.push_back(std::async(std::launch::async, [this, &ctx, rm, &id = ids[i]]() mutable {
        rm.push_back(id);
        (void)output(ctx, std::nullopt, rm);
      }));
    for (auto& r : removing) r.get();
  }
}

void Engine::remove(const std::string& id) const {
  removeContainers(core::Context().withTimeout(60s), {id});
}

Kind Engine::kind(const core::Context& ctx) const {
  // Shared by all `Engine` objects of the process and keyed by the command, so two objects with
  // the same `bin_` share one answer. The lock is not held while the engine runs: a slow `info`
  // blocks nobody, though two threads may both ask at first.
  static std::mutex mu;
  static std::map<std::string, Kind> known;
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(bin_); it != known.end()) return it->second;
  }
  // Only podman's `info` has a network backend; docker refuses the template.
  auto out =
      output(ctx.withTimeout(15s), std::nullopt, {"info", "--format", "{{.Host.NetworkBackend}}"});
  if (!out && ctx.done()) return Kind::Docker;  // not known yet: ask again next time
  // Any failure other than the caller's context ending counts as Docker and is remembered until
  // the process ends.
  Kind kind = out ? Kind::Podman : Kind::Docker;
  std::lock_guard lock(mu);
  known[bin_] = kind;
  return kind;
}

// These words are also part of the comment on firewall rules, by which `sweepGuards` recognises
// its own; with other words, rules already in place would no longer match.
std::string kindName(Kind kind) {
  return kind == Kind::Podman ? "podman" : "docker";
}

std::string runUser(std::string_view runId) {
  constexpr std::uint64_t kFirst = 1'000'000'000, kCount = 1'000'000;
  // FNV-1a: the same run has the same user in every process of the runner.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : runId) h = (h ^ c) * 1099511628211ull;
  std::uint64_t uid = kFirst + h % kCount;
  return fmt::format("{}:{}", uid, uid);
}

std::vector<std::string> confined(std::string_view user) {
  return {"--read-only", "--cap-drop",     "ALL", "--security-opt", "no-new-privileges",
          "--user",      std::string(user)};
}

std::vector<std::string> reducedCapabilities() {
  std::vector<std::string> out{"--cap-drop", "ALL"};
  for (const char* cap : {"CHOWN", "DAC_OVERRIDE", "FOWNER", "FSETID", "KILL", "SETGID", "SETUID",
                          "NET_BIND_SERVICE"})
    out.insert(out.end(), {"--cap-add", cap});
  return out;
}

std::vector<std::string> noLog() {
  return {"--log-driver", "none"};
}

std::vector<std::string> boundedLog(Kind kind) {
  if (kind == Kind::Podman) return {"--log-driver", "k8s-file", "--log-opt", "max-size=4mb"};
  return {"--log-driver", "json-file", "--log-opt", "max-size=4m", "--log-opt", "max-file=1"};
}

std::string testSeccomp(std::string_view base) {
  using nlohmann::json;
  // Refused outright (EPERM); clone and clone3 get rules of their own below.
  static const std::set<std::string> refused = {
      "unshare",           "setns", "keyctl", "add_key", "request_key", "process_vm_readv",
      "process_vm_writev", "mount", "umount", "umount2", "pivot_root"};
  // CLONE_NEWNS, NEWCGROUP, NEWUTS, NEWIPC, NEWUSER, NEWPID and NEWNET.
  constexpr unsigned long kNamespaces = 0x7E020000;
  json doc = json::parse(base, nullptr, false);
  bool ours = !doc.is_object() || !doc.contains("syscalls") || !doc["syscalls"].is_array();
  if (ours) doc = json{{"defaultAction", "SCMP_ACT_ALLOW"}, {"syscalls", json::array()}};
  json kept = json::array();
  for (json entry : doc["syscalls"]) {
    if (!entry.contains("names") || !entry["names"].is_array()) {
      kept.push_back(entry);
      continue;
    }
    json names = json::array();
    for (const json& n : entry["names"])
      if (!n.is_string() ||
          (!refused.contains(n.get<std::string>()) && n != "clone" && n != "clone3"))
        names.push_back(n);
    if (names.empty()) continue;
    entry["names"] = names;
    kept.push_back(entry);
  }
  auto flags = [](int index, unsigned long mask, unsigned long value) {
    return json::array(
        {{{"index", index}, {"value", mask}, {"valueTwo", value}, {"op", "SCMP_CMP_MASKED_EQ"}}});
  };
  const json s390 = {{"arches", {"s390", "s390x"}}};
  if (ours) {
    // Everything else is allowed: a clone that asks for any new namespace is refused.
    for (unsigned long bit = 1; bit != 0; bit <<= 1) {
      if (!(kNamespaces & bit)) continue;
      kept.push_back({{"names", {"clone"}},
                      {"action", "SCMP_ACT_ERRNO"},
                      {"errnoRet", 1},
                      {"args", flags(0, bit, bit)},
                      {"excludes", s390}});
      kept.push_back({{"names", {"clone"}},
                      {"action", "SCMP_ACT_ERRNO"},
                      {"errnoRet", 1},
                      {"args", flags(1, bit, bit)},
                      {"includes", s390}});
    }
  } else {
    // Everything else is refused: a clone is allowed when it asks for no new namespace. The
    // flags are the first argument, the second on s390.
    kept.push_back({{"names", {"clone"}},
                    {"action", "SCMP_ACT_ALLOW"},
                    {"args", flags(0, kNamespaces, 0)},
                    {"excludes", s390}});
    kept.push_back({{"names", {"clone"}},
                    {"action", "SCMP_ACT_ALLOW"},
                    {"args", flags(1, kNamespaces, 0)},
                    {"includes", s390}});
  }
  // clone3 passes its flags in memory, where a filter cannot read them: "not implemented" makes
  // the C library fall back to clone.
  kept.push_back({{"names", {"clone3"}}, {"action", "SCMP_ACT_ERRNO"}, {"errnoRet", 38}});
  kept.push_back({{"names", json(std::vector<std::string>(refused.begin(), refused.end()))},
                  {"action", "SCMP_ACT_ERRNO"},
                  {"errnoRet", 1}});
  doc["syscalls"] = kept;
  return doc.dump();
}

const std::string& podmanTestSeccomp() {
  // containers.conf may name another profile; these are where podman's packages put theirs.
  static const std::string profile = [] {
    for (const char* path : {"/etc/containers/seccomp.json", "/usr/share/containers/seccomp.json"})
      if (auto text = core::readFile(path)) return testSeccomp(*text);
    return testSeccomp("");
  }();
  return profile;
}

bool ipv6Present() {
#ifdef __linux__
  std::error_code ec;
  return std::filesystem::exists("/proc/sys/net/ipv6/conf/all/disable_ipv6", ec);
#else
  // The engine's containers run in the Linux machine of Docker Desktop or podman, whose kernel
  // has it.
  return true;
#endif
}

std::vector<std::string> noIPv6() {
  if (!ipv6Present()) return {};
  // "all" covers the interfaces that exist when it is set, "default" those created afterwards.
  return {"--sysctl", "net.ipv6.conf.all.disable_ipv6=1", "--sysctl",
          "net.ipv6.conf.default.disable_ipv6=1"};
}

}  // namespace jelbo::engine
