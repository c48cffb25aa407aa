// runner start and runner run: connect this machine as a runner and serve runs from it.
#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdlib>
#include <ostream>
#include <thread>

#include "cmd/agentsopts.hpp"
#include "cmd/groups.hpp"
#include "cmd/runner_service.hpp"
#include "core/files.hpp"
#include "core/strings.hpp"
#include "credstore/store.hpp"
#include "install/install.hpp"
#include "kube/config.hpp"
#include "runner/agentbin.hpp"
#include "runner/detect.hpp"
#include "runner/dir.hpp"
#include "runner/register.hpp"
#include "runner/run.hpp"
#include "sys/files.hpp"
#include "sys/interrupts.hpp"
#include "sys/paths.hpp"
#include "sys/process.hpp"

namespace jelbo::cmd {

namespace {

using core::fail;

// These texts are set as help footers, so the line breaks inside them are fixed by hand; reflow
// them when the wording changes.
constexpr const char* kRunnerLong =
    "A runner is a machine of yours (a server, desktop or laptop) that runs Jelbo's work in "
    "containers. It dials\nout to Jelbo, claims the runs it may take, and runs each in a "
    "container on this machine; nothing runs on Jelbo's own\ninfrastructure and nothing listens "
    "on this machine.\n\nIt needs a container engine (Docker, Podman, Colima or Docker Desktop) "
    "and a login (jelbo login).";
// This text promises what serve and stopNow do on the first Ctrl-C, and what the service path of
// startRun does, so a change to either belongs here too.
constexpr const char* kStartLong =
    "Checks that a container engine is available, registers this machine as a runner of your "
    "organization,\nand serves runs in the foreground: Ctrl-C stops it taking new runs and lets "
    "the current ones finish.\n\nWith --service it is installed to start with the machine "
    "instead (systemd, launchd or a Windows service) and keeps running\nwhen you log out.";
constexpr const char* kRunLong =
    "Starts the runner that `jelbo runner start` set up, without needing your login: it holds "
    "only its own worker token\n(JELBO_WORKER_TOKEN in its messages), kept in the worker-token "
    "file of its directory. When the platform\nrefuses that token for good the runner stops; "
    "`jelbo runner start` renews it.";
// Shared by start and run, which both take --drain, so the two help screens can't drift apart.
constexpr const char* kDrainHelp = "how long a stopping runner waits for its runs to finish";
// Where the platform serves its downloads; the default agent manifest lives below it.
constexpr const char* kDownloads = api::kDownloadBase;

// Values of `runner start`, written by the option parser and read by startRun. The initializers
// are the real defaults: a flag left out keeps what stands here. An empty string or zero slots
// therefore means "not given", and is either resolved in startRun or handed on as it is to the
// runner library.
struct runnerFlags {
  std::string name;
  bool tests = true;
  bool agents = false;
  agentsOpts agentOpts;
  bool service = false;
  std::string labels;
  int slots = 0;
  std::string engine;
  std::string testAgentBinary;
  std::string sandbox = "auto";
  std::string network;
  std::string callbackURL;
  bool replace = false;
  std::string dir;
  core::Duration drain = runner::kDefaultDrain;
};

// Values of `runner run`. There are far fewer than for start because name, engine, labels and the
// like are settled at setup and not asked for again.
struct runFlags {
  std::string dir;
  bool service = false;
  core::Duration drain = runner::kDefaultDrain;
};

// An explicit --dir wins; otherwise the default is worked out from the command's environment. Only
// that second path can fail, and its error already carries the "runner: " prefix, so callers pass
// it on with TRY and don't wrap it again.
core::Result<runner::Dir> runnerDir(const Cli& cli, const std::string& flag) {
  if (!flag.empty()) return runner::Dir(flag);
  auto d = runner::DefaultDir(cli.env);
  if (!d) return fail(core::wrapw(d.error(), "runner: %w"));
  return runner::Dir(*d);
}

// Engines are looked up on the PATH of the command's environment and run by their full path.
runner::Detector detectorFor(const Cli& cli) {
  // Both callbacks capture `path` by value because the detector is returned and outlives this
  // function's locals.
  runner::Detector d;
  std::string path = core::getenvOr(cli.env, "PATH");
  d.Lookup = [path](const std::string& name) { return sys::lookPath(name, path); };
  d.Run = [path](const core::Context& ctx, const std::string& name,
                 const std::vector<std::string>& args, runner::ExecOutput* partial) {
    // When the lookup finds nothing, the bare name is still passed on, so the failure comes back
    // from ExecRunner like that of any other command and needs no separate handling here.
    auto full = sys::lookPath(name, path);
    return runner::ExecRunner(ctx, full ? *full : name, args, partial);
  };
  return d;
}

// Where downloaded test agents are kept. Without a user cache directory the temporary one serves
// as the base, so this can't fail: a base of /tmp gives /tmp/jelbo/test-agent.
std::string cacheDir(const Cli& cli) {
  auto base = sys::userCacheDir(cli.env);
  return core::joinPath(core::joinPath(base ? *base : sys::tempDir(cli.env), "jelbo"),
                        "test-agent");
}

// How long a runner told to stop at once spends removing its runs' containers and sandboxes.
constexpr auto kHurryFor = std::chrono::seconds(10);

// Ends the process at once.
[[noreturn]] void exitNow() {
  // _Exit runs no destructors or atexit handlers and flushes no streams, so it can't hang on a
  // thread that is still busy. Anything that must be seen has to be flushed before this point. 130
  // is the shell's convention for a program ended by SIGINT (128 + 2).
  std::_Exit(130);
}

// The first Ctrl-C or termination request drains. The second ends the runs still going and removes
// what they made, for a few seconds at most; a third ends the process at once.
void stopNow(std::ostream* err, bool terminal, const core::Context& hurry,
             std::atomic<int>& repeats) {
  // fetch_add returns the count before this call: the second Ctrl-C sees 0 and goes on, the third
  // sees 1 and exits. The counter is atomic, so two requests arriving together can't both take the
  // first path.
  if (repeats.fetch_add(1) > 0) exitNow();
  // On a terminal the line starts after the "^C" it has just echoed.
  std::string msg =
      std::string(terminal ? "\n" : "") + "Stopping now: runs still going are ended.\n";
  // Written and flushed by hand as one message, since the process may end through exitNow, which
  // would lose buffered text.
  if (err != nullptr) {
    err->write(msg.data(), static_cast<std::streamsize>(msg.size()));
    err->flush();
  }
  // Cancelling comes before the timer starts, so the runner has the whole of kHurryFor to clean
  // up. The thread is detached because nobody waits for it: if serve returns and the process ends
  // sooner, the timer goes with it; if cleanup hangs, the timer ends the process with 130.
  hurry.cancel();
  std::thread([] {
    std::this_thread::sleep_for(kHurryFor);
    exitNow();
  }).detach();
}

// Serves until the runner stops, using two contexts. `ctx` descends from the command's own and is
// what the first interrupt cancels, which starts the drain. `hurry` is cancelled only by stopNow
// and ends the runs still going. Name, engine and server aren't passed in: the runner has to find
// them in `dir`, so the directory must be set up before this is called.
core::Status serve(Cli& cli, const runner::Dir& dir, core::Duration drain) {
  core::Context ctx = cli.ctx.withCancel();
  // Detached from the command's context on purpose: were it a child, the first Ctrl-C or a
  // cancelled parent would cut running work short and there would be no drain.
  core::Context hurry = core::Context::detached();
  // Held by shared_ptr because the interrupt callback keeps its own copy and so doesn't depend on
  // this frame.
  auto repeats = std::make_shared<std::atomic<int>>(0);
  core::Status st;
  {
    std::ostream* err = cli.io.err;
    bool errTerminal = cli.io.errTerminal;
    // The callback captures copies, but the copies of `hurry` share one cancellation state: that
    // is how a cancel in stopNow reaches both o.Hurry and the hurry.done() check below.
    sys::Interrupts signals(
        ctx, core::Error(core::ErrCanceled),
        [err, errTerminal, hurry, repeats] { stopNow(err, errTerminal, hurry, *repeats); });
    runner::RunOptions o;
    o.Directory = dir;
    o.Out = cli.io.out;
    o.OutTerminal = cli.io.outTerminal;
    o.Version = JELBO_VERSION;
    o.Drain = drain;
    o.Hurry = hurry;
    o.Detect = detectorFor(cli);
    // Assigned only when a clock was supplied, so that an empty function doesn't replace the
    // default in RunOptions.
    if (cli.deps.now) o.Now = cli.deps.now;
    st = runner::Run(ctx, o);
  }
  ctx.cancel();
  // The runner's own error outranks the interrupt status. After that, a hurried stop reports 130,
  // while a stop that drained in full counts as success, even though Ctrl-C began it.
  if (!st) return fail(core::wrapw(st.error(), "runner: %w"));
  if (hurry.done()) return fail(core::exitError(130));
  return {};
}

// Sets this machine up and then serves or installs a service. Flags, login and labels are checked
// first, then the engine is detected, since later steps need its architecture and command. With
// agents only, the state is saved directly and the test agent, network and registration steps are
// skipped. Otherwise Register runs last, with everything gathered before it.
core::Status startRun(Cli& cli, const runnerFlags& f) {
  if (!f.tests && !f.agents)
    return fail(core::userError("runner start: nothing to run: enable --tests or --agents"));
  if (cli.token.empty() || cli.apiURL.empty())
    return fail(core::wrapw(core::Error(kNotLoggedIn), "runner start: %w"));
  // The normalized address, not the one typed, is what gets saved, registered and used to work out
  // how containers reach the server.
  auto server = credstore::NormalizeServer(cli.apiURL);
  if (!server) return fail(core::wrapw(server.error(), "runner start: %w"));
  runner::Dir dir = TRY(f.service ? serviceDir(cli, f.dir) : runnerDir(cli, f.dir));
  std::string name = f.name;
  std::string host = cli.deps.hostname ? cli.deps.hostname() : "";
  // A name is always found: --name first, then one made from the hostname, then one made from a
  // fixed phrase when the hostname is unknown. `host` itself is left alone, so Register may still
  // receive it empty.
  if (name.empty()) name = runner::workerName(host.empty() ? "a jelbo CLI" : host);
  auto labels = runner::ParseLabels(f.labels);
  if (!labels) return fail(core::wrapw(labels.error(), "runner start: %w"));

  auto engine = detectorFor(cli).Detect(cli.ctx, f.engine);
  if (!engine) return fail(core::wrapw(engine.error(), "runner start: %w"));
  TRY(cli.sayf("Container engine: {} {} ({} containers)\n", engine->Name, engine->Version,
               engine->Arch));

  std::optional<runner::AgentsState> agents;
  // Done before any state is saved or the runner is registered, so a failure here leaves neither
  // behind. Both paths below carry the result along.
  if (f.agents) agents = TRY(setupMachineAgents(cli, f.agentOpts, dir, name));
  // Agents only: the check at the top guarantees that f.agents is set here, so `agents` holds a
  // value. NoTests records the choice in the directory, where a later `runner run` can find it.
  if (!f.tests) {
    runner::State st;
    st.Server = *server;
    st.Name = name;
    st.Engine = engine->Bin;
    st.Version = JELBO_VERSION;
    st.NoTests = true;
    st.Agents = agents;
    if (auto saved = dir.SaveState(st, ""); !saved)
      return fail(core::wrapw(saved.error(), "runner start: %w"));
    if (f.service) return runnerInstallService(cli, dir, f.drain);
    return serve(cli, dir, f.drain);
  }

  runner::AgentBinaryOptions ao;
  ao.Flag = f.testAgentBinary;
  // The engine's architecture counts, not that of this program, because the binary runs inside the
  // containers.
  ao.Arch = engine->Arch;
  ao.Version = JELBO_VERSION;
  ao.CacheDir = cacheDir(cli);
  ao.BaseURL = core::getenvOr(cli.env, "JELBO_CLI_DOWNLOAD_URL");
  if (cli.deps.http) ao.HTTP = cli.deps.http();
  auto agent = runner::ResolveAgentBinary(cli.ctx, ao);
  if (!agent) return fail(core::wrapw(agent.error(), "runner start: %w"));
  TRY(cli.sayf("Test agent: {} ({})\n", agent->Path, agent->Source));
  // A service uses the path that prepareServiceDir returns, so this has to happen before `*agent`
  // is copied into the register options.
  if (f.service) agent->Path = TRY(prepareServiceDir(cli, dir, agent->Path));

  if (!f.sandbox.empty() && f.sandbox != "auto" && f.sandbox != "off")
    return fail(core::userErrorf("--sandbox is auto or off, not {}", core::quote(f.sandbox)));

  std::string network = f.network, callback = f.callbackURL;
  // Worked out only when neither flag was given. With just --network set, for instance, the
  // callback address stays empty and is passed on that way, so a user's choice is never mixed with
  // a derived one.
  if (network.empty() && callback.empty()) {
    std::tie(network, callback) = runner::ContainerReach(*server, runner::thisOS());
    if (!network.empty())
      TRY(cli.sayf(
          "The server is on this machine: tests without the sandbox reach it through the "
          "container engine's gateway where it listens beyond 127.0.0.1, else on the host's "
          "network (--network {}), where they also reach this machine's services on 127.0.0.1\n",
          network));
    else if (!callback.empty())
      TRY(cli.sayf("The server is on this machine, so test containers reach it at {}\n", callback));
  }
  // What a suite that allows reduced isolation may do here, where the sandbox is off or the
  // engine cannot make it.
  TRY(cli.sayf(
      "Tests without the sandbox (suites that allow reduced isolation) run as their image's user "
      "with few capabilities and no raw sockets, and reach whatever this machine reaches\n"));

  runner::RegisterOptions ro;
  ro.Client = cli.client();
  ro.Server = *server;
  ro.Directory = dir;
  ro.Name = name;
  ro.Slots = f.slots;
  ro.Labels = *labels;
  ro.Replace = f.replace ? runner::ReplaceMode::TakeOver : runner::ReplaceMode::Keep;
  ro.Engine = *engine;
  ro.Agent = *agent;
  ro.Version = JELBO_VERSION;
  ro.Network = network;
  ro.CallbackURL = callback;
  // Only "off" is passed on by name; "auto" and an empty flag are treated alike.
  ro.Sandbox = f.sandbox == "off" ? "off" : "";
  ro.Hostname = host;
  ro.Agents = agents;
  auto reg = runner::Register(cli.ctx, ro);
  if (!reg) return fail(core::wrapw(reg.error(), "runner start: %w"));
  // Prints the name and slots from the returned state rather than from the flags, since slots may
  // have been left for Jelbo to decide.
  TRY(cli.sayf("Registered as {} ({} slot(s)) in {}\n", core::quote(reg->state.Name),
               reg->state.Slots, *server));
  // Reached only after a successful registration, because both the service and serve work from the
  // directory alone.
  if (f.service) return runnerInstallService(cli, dir, f.drain);
  return serve(cli, dir, f.drain);
}

// Needs no login: unlike startRun it checks neither token nor address, and works from the
// directory that start filled.
core::Status runRun(Cli& cli, const runFlags& f) {
  runner::Dir dir = TRY(runnerDir(cli, f.dir));
  // --service matters only under the Windows service manager; elsewhere it serves as usual.
  if (f.service)
    if (auto served = serveAsWindowsService(cli, dir, f.drain)) return *served;
  return serve(cli, dir, f.drain);
}

}  // namespace

// Adds the group and its commands to the tree. Option values live in shared structs that the
// handlers also hold, since parsing and running happen after this function has returned. `cli` is
// captured by reference and must outlive the tree.
void addRunnerCommands(CLI::App& root, Cli& cli, Registry& reg) {
  auto* group = root.add_subcommand("runner", "Run Jelbo's tests and agents on this machine");
  group->footer(kRunnerLong);
  // Needed only for the image names in the help below. Without an environment of its own, the
  // command falls back to that of the process.
  std::string ns = install::imageNamespace(cli.env ? kube::EnvLookup(cli.env) : kube::processEnv);

  auto f = std::make_shared<runnerFlags>();
  auto* start =
      group->add_subcommand("start", "Connect this machine and start running Jelbo's work");
  start->footer(kStartLong);
  start->add_option("--name", f->name,
                    "the runner's name in Jelbo (default: this machine's hostname)");
  // default_str changes only what help shows; the value itself comes from the initializer in
  // runnerFlags. Change both together, here and for the other options that use it. The flag is on
  // by default, so it is turned off with --tests=false.
  start->add_flag("--tests", f->tests, "run tests")->default_str("true");
  start->add_flag("--agents", f->agents,
                  "run agents on this machine too, in sandboxes on an internal network with no "
                  "route out");
  // A reference into `f`, not a copy, so the options below write to the struct that startRun
  // reads.
  agentsOpts& a = f->agentOpts;
  start->add_option("--gateway-url", a.gatewayURL,
                    "with --agents: the address a container on this machine reaches Jelbo's "
                    "gateway at");
  start->add_option("--gateway-ca-file", a.gatewayCAFile,
                    "with --agents: the CA certificate of a gateway signed by Jelbo's own CA");
  start->add_option("--model-key-file", a.modelKeyFile,
                    "with --agents: a file holding the model API key, or - for standard input; "
                    "it stays on this machine");
  start->add_option("--model-key-env", a.modelKeyEnv,
                    "with --agents: the environment variable holding the model API key");
  start->add_option("--runtime-image", a.runtimeImage,
                    "with --agents: the agent runtime image (default: " + ns +
                        "/agent-runtime at this CLI's version)");
  start->add_option("--sandbox-image", a.sandboxImage,
                    "with --agents: the agent sandbox image (default: " + ns +
                        "/agent-base at this CLI's version)");
  start->add_option("--manifest-url", a.manifestURL,
                    std::string("with --agents: where the runtime reads the signed agent "
                                "manifest (default: ") +
                        kDownloads + "/agents/manifest.json)");
  start
      ->add_option("--sandboxes", a.sandboxes,
                   "with --agents: how many jobs run at once: one sandbox container each")
      ->default_str("1");
  addListFlag(*start, "--allow-private-host", a.allowPrivateHost,
              "with --agents: a host with a private address the runtime may dial, when Jelbo is "
              "on a private network");
  start->add_flag("--service", f->service,
                  "install as a service that starts with the machine, instead of running in this "
                  "terminal");
  start->add_option("--labels", f->labels,
                    "labels to describe the runner, such as gpu=yes,zone=eu");
  start->add_option("--slots", f->slots,
                    "how many runs it may run at once (default: what Jelbo has, 2 for a new "
                    "runner)");
  start->add_option("--engine", f->engine,
                    "the container engine command (default: docker, else podman)");
  start->add_option("--test-agent-binary", f->testAgentBinary,
                    "a Linux build of jelbo or jelbo-test-agent to put in test containers "
                    "(default: this one on Linux, else downloaded)");
  start
      ->add_option("--sandbox", f->sandbox,
                   "\"auto\" keeps each test container to its policy (the deployment under "
                   "test, the hosts its suite names, Jelbo) where the engine can; \"off\" turns "
                   "that off on this machine, which then runs only suites that allow reduced "
                   "isolation")
      ->default_str("auto");
  start->add_option("--network", f->network,
                    "the container network for tests (default: the host's when the server is "
                    "local)");
  start->add_option("--callback-url", f->callbackURL,
                    "the address test containers report to, when it differs from the server's");
  start->add_flag("--replace", f->replace,
                  "take over a runner of the same name that another machine registered");
  start->add_option("--dir", f->dir,
                    "where the runner keeps its files (env JELBO_RUNNER_DIR; default: " +
                        sys::userConfigPathShown("jelbo/runner") + ")");
  addDurationFlag(*start, "--drain", f->drain, kDrainHelp);
  // Capturing `f` by value keeps the struct alive for as long as the handler, and with it the
  // targets the options write to.
  reg.on(start, [&cli, f] { return startRun(cli, *f); });

  auto r = std::make_shared<runFlags>();
  reg.examples[start] =
      "  # serve in this terminal until Ctrl-C\n"
      "  jelbo runner start\n\n"
      "  # install a service that starts with the machine, then check on it\n"
      "  jelbo runner start --service\n"
      "  jelbo runner status\n\n"
      "  # run agents here too, with the model key from an environment variable\n"
      "  jelbo runner start --agents --model-key-env MODEL_API_KEY\n\n"
      "  # agents only, no tests\n"
      "  jelbo runner start --agents --tests=false --model-key-file ~/.config/model-key";
  auto* run = group->add_subcommand(
      "run", "Serve runs from a runner that was already set up (what a service runs)");
  run->footer(kRunLong);
  reg.examples[run] =
      "  # serve again in this terminal after `jelbo runner stop`, without logging in\n"
      "  jelbo runner run\n\n"
      "  # a runner set up in another directory\n"
      "  jelbo runner run --dir /srv/jelbo-runner";
  run->add_option("--dir", r->dir,
                  "the runner's directory (env JELBO_RUNNER_DIR; default: " +
                      sys::userConfigPathShown("jelbo/runner") + ")");
  // The empty group name hides the flag from help, as it is meant for the service manager and not
  // for people.
  run->add_flag("--service", r->service, "started by the Windows service manager")->group("");
  addDurationFlag(*run, "--drain", r->drain, kDrainHelp);
  reg.on(run, [&cli, r] { return runRun(cli, *r); });

  addRunnerServiceCommands(*group, cli, reg);
}

}  // namespace jelbo::cmd
