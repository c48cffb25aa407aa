// runner start --service, runner status, stop, logs and uninstall.
#include "cmd/runner_service.hpp"

#include <CLI/CLI.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "cmd/output.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "core/table.hpp"
#include "runner/detect.hpp"
#include "runner/run.hpp"
#include "runner/service.hpp"
#include "sys/files.hpp"
#include "sys/interrupts.hpp"
#include "sys/paths.hpp"
#include "sys/process.hpp"
#include "sys/service.hpp"

namespace jelbo::cmd {

namespace {

using core::fail;
using core::Json;

std::string dirHelp() {
  return "the runner's directory (env JELBO_RUNNER_DIR; default: the one the installed service "
         "serves, else " +
         sys::userConfigPathShown("jelbo/runner") + ")";
}
constexpr const char* kUninstallLong =
    "Stops and removes the service. With --remove it also deletes the runner's registration in "
    "Jelbo and its files here.";
// How long a started systemd service must keep running for its installation to count: a runner
// that cannot start fails within a second, and systemd restarts it after five.
constexpr auto kSettle = std::chrono::seconds(3);
// How long `runner stop` waits for a foreground runner to finish its runs.
constexpr int kStopWaitSeconds = 360;

struct dirFlags {
  std::string dir;
};
struct statusFlags {
  std::string dir;
  std::string output = "table";
};
struct logsFlags {
  std::string dir;
  int lines = 100;
  bool follow = false;
};
struct uninstallFlags {
  std::string dir;
  bool remove = false;
};

// Both are declared ahead because resolveDir calls them before their definitions.
ServiceHost serviceHost(const Cli& cli);
sys::ServicePaths pathsOf(const ServiceHost& h);

// The directory these commands look after: --dir, else JELBO_RUNNER_DIR, else the one the
// installed service serves (a system service keeps its own), else the user's default.
core::Result<runner::Dir> resolveDir(const Cli& cli, const std::string& flag) {
  // A directory given by flag is taken as it stands, without a look at whether it exists or holds
  // a runner.
  if (!flag.empty()) return runner::Dir(flag);
  // When the variable is set, the installed service is not consulted, and DefaultDir, which gets
  // the same environment, settles the path.
  if (core::getenvOr(cli.env, "JELBO_RUNNER_DIR").empty()) {
    ServiceHost host = serviceHost(cli);
    if (host.goos == "linux")
      if (std::string served = sys::ServiceRunnerDir(pathsOf(host)); !served.empty())
        return runner::Dir(served);
  }
  auto d = runner::DefaultDir(cli.env);
  if (!d) return fail(core::wrapw(d.error(), "runner: %w"));
  return runner::Dir(*d);
}

ServiceHost serviceHost(const Cli& cli) {
  if (cli.deps.serviceHost) return cli.deps.serviceHost();
  sys::ServicePaths p = sys::DefaultServicePaths();
  ServiceHost h;
  h.goos = runner::thisOS();
  // A prefix for the service definitions' paths, to try an installation without touching the
  // machine's own service manager files.
  h.root = core::getenvOr(cli.env, "JELBO_SERVICE_ROOT");
  h.home = p.Home;
  h.uid = p.UID;
  h.superuser = sys::isSuperuser();
  h.executable = runner::selfExecutable("jelbo");
  h.run = runner::RunExec;
  return h;
}

// The initialiser is positional, so root, home and uid must stay in the order in which
// ServicePaths declares them.
sys::ServicePaths pathsOf(const ServiceHost& h) {
  return {h.root, h.home, h.uid};
}

// A system service account may use the engine through the docker group when the engine is
// docker and the machine has that group.
std::string engineGroup(const ServiceHost& h, const runner::Dir& dir) {
  // Without readable state the engine is unknown, and the service simply gets no extra group; this
  // is not treated as an error.
  auto loaded = dir.LoadState();
  if (!loaded) return "";
  std::string engine = loaded->state.Engine;
  // Keeps only the last part of a path, so /usr/bin/docker and docker are treated alike, while
  // /usr/bin/podman ends with no group.
  if (auto slash = engine.rfind('/'); slash != std::string::npos) engine.erase(0, slash + 1);
  if (engine != "docker") return "";
  std::ifstream groups(h.root + "/etc/group");
  // The colon in the prefix ends the group name, so a group called docker-users does not match. If
  // the file cannot be opened the loop has no turns and the answer is empty.
  for (std::string line; std::getline(groups, line);)
    if (line.starts_with("docker:")) return "docker";
  return "";
}

// The Windows service runs as LocalSystem, with the machine's default engine endpoint rather
// than the signed-in user's context. An engine that serves only the user's own pipe (as Docker
// Desktop may) or a podman machine (the user's alone) would leave a service that never claims
// a run: such an installation is refused with what to do instead. When the endpoint cannot be
// told or its access list cannot be read, the installation goes ahead.
core::Status checkLocalSystemReachesEngine(const Cli& cli, const runner::Dir& dir) {
  auto loaded = dir.LoadState();
  if (!loaded) return {};
  std::string engine = loaded->state.Engine;
  std::string base = core::toLower(std::filesystem::path(engine).stem().string());
  constexpr const char* kInstead =
      "serve in a terminal with `jelbo runner start` instead, or give LocalSystem an engine it "
      "can reach and run `jelbo runner start --service` again";
  if (base == "podman")
    return fail(core::userErrorf(
        "a podman machine serves only the user who made it, and the service runs as LocalSystem: "
        "{}",
        kInstead));
  core::Context ctx = cli.ctx.withTimeout(std::chrono::seconds(20));
  auto endpoint = runner::ExecRunner(
      ctx, engine, {"context", "inspect", "default", "--format", "{{.Endpoints.docker.Host}}"},
      nullptr);
  if (!endpoint) return {};
  std::string pipe = sys::npipePath(endpoint->out);
  if (pipe.empty()) return {};
  auto open = sys::pipeOpenToLocalSystem(pipe);
  if (!open && core::is(open.error(), sys::ErrNoSuchFile))
    return fail(core::userErrorf(
        "the container engine does not serve {}, the endpoint a service would use (it serves only "
        "the signed-in user's own): {}",
        pipe, kInstead));
  if (open && !*open)
    return fail(core::userErrorf(
        "the container engine's pipe {} is closed to LocalSystem, as which the service runs (it "
        "serves only the signed-in user): {}",
        pipe, kInstead));
  return {};
}

// A Windows service does not run with the signed-in user's PATH, nor with a PATH changed since
// the machine started: it is given the engine by the full path this user's PATH finds.
core::Status pinEnginePath(const Cli& cli, const runner::Dir& dir) {
  auto loaded = dir.LoadState();
  if (!loaded) return {};
  runner::State st = loaded->state;
  if (st.Engine.empty() || std::filesystem::path(st.Engine).has_parent_path()) return {};
  auto full = sys::lookPath(st.Engine, core::getenvOr(cli.env, "PATH"));
  if (!full) return {};
  st.Engine = *full;
  return dir.SaveState(st, "");
}

// Text starts in column 11: "Runner:" has 7 characters and gets 4 spaces, "Directory:" has 10 and
// gets 1. A label of 11 or more characters would get none and run into its text.
std::string pad(std::string_view label) {
  std::string s(label);
  if (s.size() < 11) s.append(11 - s.size(), ' ');
  return s;
}

// What `runner status` found, printed as a table or as JSON.
struct statusReport {
  // Lines and JSON are filled side by side, and the choice between them is made only when the
  // report is printed.
  std::vector<std::string> lines;
  Json json = Json::object();
  // Names and messages can come from the state file or the server, so control characters are
  // escaped before they reach a terminal. The label is printed as given and should be a literal.
  void line(std::string_view label, const std::string& text) {
    lines.push_back(pad(label) + core::escapeControls(text) + "\n");
  }
};

// Why the runner last stopped on an error, from its log: the last "the runner stopped" record
// when no start came after it; empty otherwise.
std::string lastStopError(const runner::Dir& dir) {
  constexpr std::streamoff kTail = 64 * 1024;
  std::ifstream f(dir.LogPath(), std::ios::binary);
  if (!f) return "";
  f.seekg(0, std::ios::end);
  std::streamoff size = f.tellg();
  f.seekg(std::max<std::streamoff>(0, size - kTail));
  std::string tail((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines = core::split(tail, '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find(" msg=\"jelbo worker starting\"") != std::string::npos) return "";
    if (it->find(" msg=\"the runner stopped\"") == std::string::npos) continue;
    auto at = it->find(" error=");
    if (at == std::string::npos) return "";
    std::string v = it->substr(at + 7);
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return v;
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); i++) {
      if (v[i] == '\\' && i + 2 < v.size()) i++;
      out += v[i];
    }
    return out;
  }
  return "";
}

core::Status statusRun(Cli& cli, const statusFlags& f) {
  if (f.output != "table" && f.output != "json")
    return fail(core::userError("-o is table or json"));
  const bool asJson = f.output == "json";
  auto emit = [&](const statusReport& r) -> core::Status {
    if (asJson) return writeJson(cli, r.json);
    std::string text;
    for (const auto& l : r.lines) text += l;
    return cli.say(text);
  };

  statusReport r;
  Json& j = r.json;
  // Every member is always there, null where it is not known, so a script can read any of them.
  j = Json{{"setUp", false},     {"directory", nullptr}, {"problem", nullptr},  {"runner", nullptr},
           {"process", nullptr}, {"service", nullptr},   {"signedIn", nullptr}, {"agents", nullptr},
           {"worker", nullptr},  {"error", nullptr}};
  auto resolved = resolveDir(cli, f.dir);
  if (resolved) j["directory"] = resolved->String();
  core::Result<runner::Dir::Loaded> loaded =
      resolved ? resolved->LoadState() : core::Result<runner::Dir::Loaded>(fail(resolved.error()));
  if (!loaded) {
    std::string problem = loaded.error().text();
    // The no-runner text says "here": say where.
    if (resolved && core::is(loaded.error(), runner::ErrNoRunner))
      problem = fmt::format("nothing in {}; run `jelbo runner start` first", resolved->String());
    j["problem"] = problem;
    r.lines.push_back(fmt::format("No runner is set up ({}).\n", core::escapeControls(problem)));
    return emit(r);
  }
  const runner::Dir& dir = *resolved;
  const runner::State& s = loaded->state;
  j["setUp"] = true;
  j["runner"] =
      Json{{"name", s.Name}, {"slots", s.Slots}, {"server", s.Server}, {"engine", s.Engine}};
  r.line("Runner:", fmt::format("{} ({} slot(s)) on {}", s.Name, s.Slots, s.Server));
  r.line("Directory:", dir.String());
  r.line("Engine:", s.Engine);

  auto pid = runner::ServingPid(dir);
  if (pid) {
    j["process"] = Json{{"running", true}, {"pid", *pid}, {"stoppedBy", nullptr}};
    r.line("Process:", fmt::format("running (pid {})", *pid));
  } else {
    std::string why = lastStopError(dir);
    j["process"] =
        Json{{"running", false}, {"pid", nullptr}, {"stoppedBy", why.empty() ? Json() : Json(why)}};
    r.line("Process:", why.empty() ? "not running" : "not running; it stopped on: " + why);
  }

  ServiceHost host = serviceHost(cli);
  std::string service = sys::ServiceState(cli.ctx, host.goos, host.run, pathsOf(host));
  j["service"] = service.empty() ? Json(nullptr) : Json(service);
  if (!service.empty()) r.line("Service:", service);

  const bool signedIn = !cli.token.empty() && !cli.apiURL.empty();
  j["signedIn"] = signedIn;
  if (!signedIn) {
    r.line("Jelbo:", "log in to see what Jelbo sees (jelbo login)");
    return emit(r);
  }
  api::Client client = cli.client();
  if (s.Agents) {
    const runner::AgentsState& a = *s.Agents;
    Json agents{{"cluster", a.ClusterName},
                {"sandboxes", a.Sandboxes},
                {"runtimeImage", a.RuntimeImage},
                {"sandboxImage", a.SandboxImage},
                {"runtime", nullptr}};
    r.line("Agents:",
           fmt::format("machine {} in the fleet, {} sandbox(es), images {} and {}",
                       core::quote(a.ClusterName), a.Sandboxes, a.RuntimeImage, a.SandboxImage));
    auto runtimes = client.ListAgentRuntimes(cli.ctx, a.ClusterID);
    if (runtimes) {
      for (const auto& rt : *runtimes) {
        if (rt.revoked || !rt.connected) continue;
        agents["runtime"] = Json{{"connected", true},
                                 {"selfTestPassed", rt.selfTestPassed},
                                 {"inFlight", rt.inFlight},
                                 {"slots", rt.slotsTotal}};
        j["agents"] = agents;
        r.line("Jelbo:", fmt::format("agent runtime connected, self-test passed: {}, {} of {} "
                                     "job(s)",
                                     rt.selfTestPassed, rt.inFlight, rt.slotsTotal));
        return emit(r);
      }
      agents["runtime"] = Json{{"connected", false},
                               {"selfTestPassed", nullptr},
                               {"inFlight", nullptr},
                               {"slots", nullptr}};
      j["agents"] = agents;
      if (s.NoTests) {
        r.line("Jelbo:", "no agent runtime connected");
        return emit(r);
      }
    } else {
      j["agents"] = agents;
    }
  }
  if (s.NoTests) return emit(r);

  auto workers = client.ListTestWorkers(cli.ctx);
  if (!workers) {
    j["error"] = workers.error().text();
    r.line("Jelbo:", fmt::format("could not ask: {}", workers.error().text()));
    return emit(r);
  }
  for (const auto& w : workers->workers) {
    if (w.id != s.WorkerID) continue;
    j["worker"] = Json{{"registered", true},
                       {"online", w.online},
                       {"busy", w.busy},
                       {"slots", w.slots},
                       {"enabled", w.enabled}};
    // The platform counts a runner online until it misses heartbeats: one that has just stopped
    // here is not serving, whatever that says.
    std::string state = !w.online ? "offline"
                        : pid     ? "online"
                                  : "not serving here (Jelbo shows it online until it misses its "
                                    "heartbeats)";
    r.line("Jelbo:", fmt::format("{}, {} of {} slot(s) busy, enabled: {}", state, w.busy, w.slots,
                                 w.enabled));
    return emit(r);
  }
  j["worker"] = Json{{"registered", false},
                     {"online", nullptr},
                     {"busy", nullptr},
                     {"slots", nullptr},
                     {"enabled", nullptr}};
  r.line("Jelbo:", "this runner is not registered any more; run `jelbo runner start` again");
  return emit(r);
}

// Tries the service first and turns to a foreground process only when there was none to stop. The
// directory is resolved only in that second case, so --dir has no bearing on which service is
// stopped. The foreground runner is asked to end and then watched once a second until it has gone.
core::Status stopRun(Cli& cli, const dirFlags& f) {
  ServiceHost host = serviceHost(cli);
  auto found = sys::StopService(cli.ctx, host.goos, host.run, pathsOf(host));
  if (!found) return fail(core::wrapw(found.error(), "runner stop: %w"));
  if (*found)
    return cli.sayf("Stopped the service. Start it again with: {}\n",
                    sys::ServiceStartCommand(host.goos, pathsOf(host)));

  runner::Dir dir = TRY(resolveDir(cli, f.dir));
  // Only a locked pid file names a runner: the number in a stale one may be any process by now.
  auto pid = runner::ServingPid(dir);
  if (!pid) return cli.sayf("No runner is running from {}.\n", dir.String());
  if (auto st = runner::Interrupt(*pid); !st)
    return fail(core::wrapw(st.error(), "runner stop: %w"));
  TRY(cli.sayf("Asked the runner (pid {}) to stop; it waits for its current runs.\n", *pid));
  // The sleeps below watch this child context, so ending the wait does not cancel the context of
  // the command as a whole.
  core::Context ctx = cli.ctx.withCancel();
  sys::Interrupts interrupt(ctx);
  // The limit counts turns of one second, so 360 of them make about six minutes, plus the time the
  // checks take.
  for (int waited = 0; waited < kStopWaitSeconds; ++waited) {
    if (cli.deps.sleep) {
      // A wait cut short is not a failure: the runner has already been asked to stop and goes on
      // doing so. The command returns without claiming that it stopped.
      if (!cli.deps.sleep(ctx, std::chrono::seconds(1))) return {};
    } else if (!ctx.sleepFor(std::chrono::seconds(1))) {
      return {};
    }
    // Either sign is enough. The directory may have no serving runner, or one with a different pid
    // because a new runner has started there, or the process itself may be gone.
    if (runner::ServingPid(dir) != pid || !runner::Alive(*pid)) return cli.say("Stopped.\n");
  }
  return fail(core::userErrorf("runner stop: the runner is still running after {}",
                               core::formatDuration(std::chrono::seconds(kStopWaitSeconds))));
}

core::Status logsRun(Cli& cli, const logsFlags& f) {
  runner::Dir dir = TRY(resolveDir(cli, f.dir));
  core::Context ctx = cli.ctx.withCancel();
  // Only --follow needs interrupt handling, since a followed log has no end of its own. Being
  // declared after ctx, the handler is destroyed before the context it was given.
  std::optional<sys::Interrupts> interrupt;
  if (f.follow) interrupt.emplace(ctx);
  auto st = runner::tailFile(ctx, dir.LogPath(), f.lines, f.follow, *cli.io.out);
  if (!st) {
    // The hint in brackets fits only a missing log; other read errors keep their own text.
    if (core::is(st.error(), runner::ErrNoLog))
      return fail(core::wrapw(st.error(), "runner logs: %w (the runner has not run here yet)"));
    return fail(core::wrapw(st.error(), "runner logs: %w"));
  }
  return {};
}

core::Status uninstallRun(Cli& cli, const uninstallFlags& f) {
  // The directory is checked before anything is removed, so that a refused --remove leaves the
  // service in place too.
  runner::Dir dir;
  if (f.remove) {
    dir = TRY(resolveDir(cli, f.dir));
    if (auto st = runner::checkRunnerDir(dir.String()); !st)
      return fail(core::wrapw(st.error(), "runner uninstall: %w"));
  }
  ServiceHost host = serviceHost(cli);
  auto found = sys::UninstallService(cli.ctx, host.goos, host.run, pathsOf(host));
  if (!found) return fail(core::wrapw(found.error(), "runner uninstall: %w"));
  TRY(cli.say(*found ? "Removed the service.\n" : "No service was installed.\n"));
  if (!f.remove) return {};

  auto loaded = dir.LoadState();
  if (loaded && !cli.token.empty() && !cli.apiURL.empty() && !loaded->state.NoTests) {
    const runner::State& s = loaded->state;
    auto st = cli.client().DeleteTestWorker(cli.ctx, s.WorkerID);
    const auto* refused = st ? nullptr : core::as<api::APIError>(st.error());
    if (st)
      TRY(cli.sayf("Deleted the worker {} in Jelbo.\n", core::quote(s.Name)));
    else if (refused != nullptr && refused->Status == 404)
      TRY(cli.sayf("The worker {} was already gone from Jelbo.\n", core::quote(s.Name)));
    else
      TRY(cli.sayf("Could not delete the worker {} in Jelbo ({}); delete it in Testing, Workers.\n",
                   core::quote(s.Name), st.error().text()));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir.String(), ec);
  if (ec)
    return fail(
        core::wrapw(core::Error(ec.message()), "runner uninstall: remove {}: %w", dir.String()));
  return cli.sayf("Removed {}.\n", dir.String());
}

}  // namespace

// Chooses where a service about to be installed will live. Unlike resolveDir, it does not ask an
// installed service which directory it serves.
core::Result<runner::Dir> serviceDir(Cli& cli, const std::string& chosen) {
  ServiceHost host = serviceHost(cli);
  const bool system = host.goos == "linux" && host.superuser;
  std::string path = chosen;
  if (path.empty()) path = core::getenvOr(cli.env, "JELBO_RUNNER_DIR");
  // The built-in directory is returned without the reach check below, which is for paths chosen by
  // flag or environment. The root prefix moves it along with the service definitions.
  if (path.empty() && system) return runner::Dir(host.root + sys::kSystemServiceDir);
  if (path.empty()) {
    auto d = runner::DefaultDir(cli.env);
    if (!d) return fail(core::wrapw(d.error(), "runner: %w"));
    return runner::Dir(*d);
  }
  if (system)
    if (auto st = sys::checkServiceCanReach(path); !st)
      return fail(core::wrapw(st.error(), "runner start --service: %w"));
  return runner::Dir(path);
}

core::Result<std::string> prepareServiceDir(Cli& cli, const runner::Dir& dir,
                                            const std::string& testAgent) {
  (void)cli;
  std::error_code ec;
  if (!std::filesystem::exists(dir.String(), ec)) {
    // Parents made on the way stay open to others as usual (a service account passes through
    // them, and a user's ~/.config keeps its usual mode); only the runner's own is closed.
    std::string parent = std::filesystem::path(dir.String()).parent_path().string();
    auto made = sys::makeDirs(parent, 0755);
    if (made) made = sys::makeDirs(dir.String(), 0750);
    if (!made) return fail(core::wrapw(made.error(), "runner start: create {}: %w", dir.String()));
  }
  auto copy = runner::CopyExecutable(testAgent, dir.String(), "test-agent");
  if (!copy) return fail(core::wrapw(copy.error(), "runner start: %w"));
  return *copy;
}

core::Status runnerInstallService(Cli& cli, const runner::Dir& dir, core::Duration drain) {
  ServiceHost host = serviceHost(cli);
  if (host.goos == "windows") {
    // First the engine the service will run, which the check below then asks.
    if (auto st = pinEnginePath(cli, dir); !st)
      return fail(core::wrapw(st.error(), "runner start --service: %w"));
    // Only the machine's own service manager runs the service as LocalSystem.
    if (!cli.deps.serviceHost)
      if (auto st = checkLocalSystemReachesEngine(cli, dir); !st)
        return fail(core::wrapw(st.error(), "runner start --service: %w"));
  }
  // The service manager starts a program by its path as given: on Windows it must carry the
  // executable extension.
  auto copy = runner::CopyExecutable(host.executable, dir.String(),
                                     host.goos == "windows" ? "jelbo.exe" : "jelbo");
  if (!copy) return fail(core::wrapw(copy.error(), "runner start: %w"));
  sys::ServiceSpec spec;
  spec.Executable = *copy;
  spec.Dir = dir.String();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(drain + std::chrono::seconds(60));
  spec.StopTimeout = std::to_string(seconds.count());
  // The service drains for what was chosen here, within the stop timeout above.
  if (drain != runner::kDefaultDrain) spec.Drain = core::formatDuration(drain);
  // A real systemd is given a moment to show whether the service keeps running; a service
  // manager stood in for by a test has nothing to show.
  if (!cli.deps.serviceHost) spec.Settle = kSettle;
  spec.System = host.goos == "linux" && host.superuser;
  if (spec.System) spec.Group = engineGroup(host, dir);
  if (auto st = sys::InstallService(cli.ctx, host.goos, spec, host.run, cli.io.out, pathsOf(host));
      !st)
    return fail(core::wrapw(st.error(), "runner start --service: %w"));
  return cli.say("Check it with: jelbo runner status. Remove it with: jelbo runner uninstall\n");
}

std::optional<core::Status> serveAsWindowsService(Cli& cli, const runner::Dir& dir,
                                                  core::Duration drain) {
  (void)cli;
  // The stop hint needs a real length, so a zero drain is replaced by the default here, while the
  // run options below get the value as it was given. A drain of 300 seconds gives a hint of 360000
  // milliseconds.
  core::Duration d = drain.count() == 0 ? runner::kDefaultDrain : drain;
  auto hint = std::chrono::duration_cast<std::chrono::milliseconds>(d + std::chrono::seconds(60));
  auto r = sys::RunAsWindowsService(
      [&](const core::Context& ctx) {
        runner::RunOptions o;
        o.Directory = dir;
        o.Version = JELBO_VERSION;
        o.Drain = drain;
        return runner::Run(ctx, o);
      },
      static_cast<std::uint32_t>(hint.count()));
  // An empty optional is not a failure; it tells the caller that the runner has not been served
  // and that it must do so itself.
  if (!r.asService) return std::nullopt;
  return r.status;
}

void addRunnerServiceCommands(CLI::App& group, Cli& cli, Registry& reg) {
  auto s = std::make_shared<statusFlags>();
  auto* status = group.add_subcommand(
      "status", "Show whether the runner is set up and running, and what Jelbo sees of it");
  status->add_option("--dir", s->dir, dirHelp());
  status->add_option("-o,--output", s->output, "table or json")->default_str("table");
  reg.on(status, [&cli, s] { return statusRun(cli, *s); });

  auto d = std::make_shared<dirFlags>();
  auto* stop =
      group.add_subcommand("stop", "Stop the runner (its service, or the process running it)");
  stop->add_option("--dir", d->dir, dirHelp());
  reg.on(stop, [&cli, d] { return stopRun(cli, *d); });

  auto l = std::make_shared<logsFlags>();
  auto* logs = group.add_subcommand("logs", "Show the runner's log");
  logs->add_option("--dir", l->dir, dirHelp());
  logs->add_option("-n,--lines", l->lines, "how many of the last lines to show")
      ->default_str("100");
  logs->add_flag("-f,--follow", l->follow, "keep showing new lines");
  reg.on(logs, [&cli, l] { return logsRun(cli, *l); });

  auto u = std::make_shared<uninstallFlags>();
  auto* uninstall =
      group.add_subcommand("uninstall", "Remove the runner's service from this machine");
  uninstall->footer(kUninstallLong);
  uninstall->add_option("--dir", u->dir, dirHelp());
  uninstall->add_flag("--remove", u->remove, "also delete the runner in Jelbo and its files here");
  reg.on(uninstall, [&cli, u] { return uninstallRun(cli, *u); });
}

}  // namespace jelbo::cmd
