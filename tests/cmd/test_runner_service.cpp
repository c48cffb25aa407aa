// runner start --service, status, stop, logs and uninstall, in-process against the platform
// double, with the service tools faked under a root prefix.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "cmd/harness.hpp"
#include "core/json.hpp"
#include "runner/dir.hpp"

namespace jelbo::cmd::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Fixture that stands in for a whole machine: temporary directories for the programs, the runner
// and the system root, plus a service manager that records commands instead of running them. The
// fields below are switches which svc reads while a command runs, so a test can change them
// between two commands.
class RunnerServiceTest : public CommandTest {
 protected:
  // The fake docker prints its version and platform, which start turns into "Docker 27.0.1 (amd64
  // containers)". The agent and the program itself are plain text, because the tests copy them and
  // compare contents but do not execute them.
  void SetUp() override {
    CommandTest::SetUp();
    write(bin.path() + "/docker", "#!/bin/sh\necho '27.0.1|linux/amd64'\n", 0755);
    write(agent, "a linux test agent", 0755);
    write(self, "this very program", 0755);
  }
  // The kill has to come before the join: the reaper sits in waitpid until the child ends, and
  // destroying a thread that is still joinable would terminate the test program.
  void TearDown() override {
    if (child > 0) {
      ::kill(child, SIGKILL);
      if (reaper.joinable()) reaper.join();
    }
    CommandTest::TearDown();
  }

  // Makes missing parent directories and replaces old content. The temporary stream closes at the
  // end of its statement, so the data is written before chmod, which sets the exact mode whatever
  // the umask is.
  static void write(const std::string& path, const std::string& data, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << data;
    ::chmod(path.c_str(), mode);
  }
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Runs `jelbo <args>` like the harness, with the service manager faked.
  Outcome svc(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
    // emplace keeps a value the test passed itself, so these are defaults. A test that gives its
    // own JELBO_RUNNER_DIR, for instance, gets that directory and not dir().
    env.emplace("JELBO_CONFIG_DIR", config.path());
    env.emplace("HOME", config.path());
    // With the fake bin directory as the whole PATH, the engine found is the fake docker, whatever
    // is installed on the real machine.
    env.emplace("PATH", bin.path());
    if (chooseDir) env.emplace("JELBO_RUNNER_DIR", dir());
    std::istringstream in;
    std::ostringstream out, err;
    Cli cli;
    cli.io = {&in, &out, &err, -1, -1, false, false};
    cli.env = core::mapEnv(env);
    cli.deps = realDeps();
    cli.deps.keyring = [this] { return keyring; };
    cli.deps.hostname = [] { return std::string("test-host"); };
    // Counts the call, then returns at once or waits a tenth of the time asked for: a one-second
    // poll takes 100 ms. A context that ends during the wait comes back as an error, so
    // interrupting a command still works.
    cli.deps.sleep = [this](const core::Context& ctx, std::chrono::nanoseconds d) -> core::Status {
      ++slept;
      if (instantSleeps) return {};
      if (!ctx.sleepFor(std::chrono::duration_cast<core::Context::Clock::duration>(d) / 10))
        return core::fail(*ctx.err());
      return {};
    };
    // Built when the command asks for it, so it reflects the current goos, superuser and self.
    cli.deps.serviceHost = [this] {
      ServiceHost h;
      h.goos = goos;
      h.root = root.path();
      h.home = "/home/ada";
      h.uid = "1000";
      h.superuser = superuser;
      h.executable = self;
      // Joins name and arguments into one line, such as "systemctl --user daemon-reload", and
      // records it before looking in failing. A command made to fail is therefore in ran too.
      // Lines not listed in failing succeed.
      h.run = [this](const core::Context&, const std::string& name,
                     const std::vector<std::string>& args) -> core::Status {
        std::string line = name;
        for (const auto& a : args) line += " " + a;
        ran.push_back(line);
        if (failing.contains(line)) return core::fail(core::Error(line + ": exit status 1"));
        return {};
      };
      return h;
    };
    Outcome o;
    o.code = execute(args, cli);
    o.out = out.str();
    o.err = err.str();
    return o;
  }
  // svcIn runs with the environment of a signed-in user. svcOut passes no login, for commands that
  // must work without one or must not contact the platform.
  Outcome svcIn(const std::vector<std::string>& args) { return svc(args, signedIn()); }
  Outcome svcOut(const std::vector<std::string>& args) { return svc(args, {}); }

  // A subdirectory that does not exist until a command or a test makes it, so tests can tell
  // whether a command created it.
  std::string dir() const { return home.path() + "/runner"; }
  // Must agree with the root and home that svc puts in the service host; the unit is written under
  // that home, not under HOME from the environment.
  std::string userUnit() const {
    return root.path() + "/home/ada/.config/systemd/user/jelbo-runner.service";
  }
  std::string systemUnit() const {
    return root.path() + "/etc/systemd/system/jelbo-runner.service";
  }

  // Sets up a runner with its service through `runner start --service`.
  void install() {
    // Can be called again in the same test, as UninstallRemove does, even while a worker named
    // test-host is still registered from the call before.
    auto o = svcIn({"runner", "start", "--service", "--test-agent-binary", agent, "--replace"});
    ASSERT_EQ(o.code, 0) << o.err;
    // Drops the commands of the installation, so that a test compares just what its own command
    // ran.
    ran.clear();
  }
  // Reads the saved state, so it has to be called before an uninstall --remove deletes the
  // directory.
  std::string workerID() {
    auto j = core::parseJson(read(dir() + "/runner.json"));
    return (*j)["worker_id"].get<std::string>();
  }

  // A process standing in for a runner serving in a terminal: on Ctrl-C it finishes its runs
  // for a moment, unless it ignores Ctrl-C altogether.
  // It holds the pid file locked, as a runner does, for as long as it lives.
  void serveInTerminal(bool ignoresInterrupt = false) {
    // The directory must exist already, since the shell creates the file but not its parent.
    // Callers run install or ensure first.
    std::string pidFile = dir() + "/runner.pid";
    child = ::fork();
    if (child == 0) {
      // Opens the file on descriptor 9 without truncating it, takes the lock without waiting, and
      // empties the file and writes the pid once the lock is held. If one of these steps fails the
      // shell exits with 1. The descriptor stays open, and with it the lock, until the shell ends.
      // As exec keeps the process id, $$ is the same number as child.
      const char* lockIt = "exec 9<>\"$1\" && flock -n 9 && : >\"$1\" && echo $$ >&9 || exit 1; ";
      // An ignored signal stays ignored across exec, so the shell and the sleeps it starts carry
      // on through SIGINT.
      if (ignoresInterrupt) {
        ::signal(SIGINT, SIG_IGN);
        ::execl("/bin/sh", "sh", "-c",
                (std::string(lockIt) + "while :; do sleep 0.05; done").c_str(), "sh",
                pidFile.c_str(), nullptr);
      }
      ::execl("/bin/sh", "sh", "-c",
              (std::string(lockIt) + "trap 'sleep 0.3; exit 0' INT; while :; do sleep 0.05; done")
                  .c_str(),
              "sh", pidFile.c_str(), nullptr);
      ::_exit(127);
    }
    // Reaped as soon as it ends, so that it stops counting as alive.
    reaper = std::thread([pid = child] { ::waitpid(pid, nullptr, 0); });
    // The pause also leaves the shell time to lock the pid file and write its number there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the trap be set
  }

  // Members are initialised in the order they are declared, and agent and self are built from
  // home.path(), so home has to stay above them.
  jelbo::testing::TempDir bin, home, root;
  std::string agent = home.path() + "/jelbo-linux";
  std::string self = home.path() + "/jelbo";
  // Names the operating system the command believes it runs on; a value it has no service support
  // for makes the installation fail.
  std::string goos = "linux";
  // Decides between a user service and a system service, and with that the unit's place, the
  // commands run and the default directory.
  bool superuser = false;
  // Makes waits return at once, though they are still counted in slept.
  bool instantSleeps = false;
  bool chooseDir = true;  // JELBO_RUNNER_DIR names dir()
  // Number of waits asked for, not the time they took.
  int slept = 0;
  // Command lines given to the service host, in order.
  std::vector<std::string> ran;
  // Compared with the whole command line, arguments included; a bare program name matches nothing
  // that has arguments.
  std::set<std::string> failing;
  // Stays -1 until serveInTerminal forks; TearDown kills nothing unless it is positive.
  pid_t child = -1;
  std::thread reaper;
};

TEST_F(RunnerServiceTest, StartInstallsAUserService) {
  auto o = svcIn({"runner", "start", "--service", "--test-agent-binary", agent, "--drain", "2m"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(
      o.out,
      "Container engine: Docker 27.0.1 (amd64 containers)\n"
      "Test agent: " +
          agent +
          " (the file you named)\n"
          "The server is on this machine: tests without the sandbox reach it through the "
          "container engine's gateway where it listens beyond 127.0.0.1, else on the host's "
          "network (--network host), where they also reach this machine's services on "
          "127.0.0.1\n"
          "Tests without the sandbox (suites that allow reduced isolation) run as their image's "
          "user with few capabilities and no raw sockets, and reach whatever this machine "
          "reaches\n"
          "Registered as \"test-host\" (2 slot(s)) in " +
          platform.url() +
          "\n"
          "Installed the user service jelbo-runner. Logs: journalctl --user -u jelbo-runner -f\n"
          "Check it with: jelbo runner status. Remove it with: jelbo runner uninstall\n");
  // The order matters: systemd has to reload before it knows the new unit, and restart, unlike
  // start, also replaces an instance that is already running. Lingering lets a user service run
  // while the user has no session.
  EXPECT_EQ(ran, (std::vector<std::string>{
                     "systemctl --user daemon-reload", "systemctl --user enable jelbo-runner",
                     "systemctl --user restart jelbo-runner", "loginctl enable-linger"}));
  // The service runs copies that outlive the files the user ran.
  EXPECT_EQ(read(dir() + "/bin/jelbo"), "this very program");
  EXPECT_EQ(read(dir() + "/bin/test-agent"), "a linux test agent");
  auto j = core::parseJson(read(dir() + "/runner.json"));
  // The saved path is the copy's, not that of the file given on the command line.
  EXPECT_EQ((*j)["test_agent"], dir() + "/bin/test-agent");
  std::string unit = read(userUnit());
  // The service drains for the --drain given here, within its stop timeout.
  EXPECT_NE(unit.find("ExecStart=" + dir() + "/bin/jelbo runner run --drain 2m0s\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Environment=JELBO_RUNNER_DIR=" + dir() + "\n"), std::string::npos);
  // Two minutes of draining are 120 seconds, and the unit allows 60 more before systemd kills the
  // process.
  EXPECT_NE(unit.find("TimeoutStopSec=180\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir() + "/runner.pid"));  // nothing served in the terminal
}

TEST_F(RunnerServiceTest, StartAsSuperuserInstallsASystemService) {
  superuser = true;
  fs::permissions(home.path(), fs::perms(0755));  // the service account passes through
  // A docker group in this file is what leads to the usermod call and the SupplementaryGroups
  // line. The next test has no such file and sees neither.
  write(root.path() + "/etc/group", "root:x:0:\ndocker:x:999:ada\n");
  // A failing id means the account does not exist yet, so start goes on to create it.
  failing = {"id -u jelbo-runner"};
  auto o = svcIn({"runner", "start", "--service", "--test-agent-binary", agent});
  ASSERT_EQ(o.code, 0) << o.err;
  // The account has to exist before it can join a group or own the directory, and it must own the
  // directory before the service starts under it.
  EXPECT_EQ(ran,
            (std::vector<std::string>{
                "id -u jelbo-runner",
                "useradd --system --home-dir " + dir() + " --shell /usr/sbin/nologin jelbo-runner",
                "usermod -aG docker jelbo-runner", "chown -R jelbo-runner:jelbo-runner " + dir(),
                "systemctl daemon-reload", "systemctl enable jelbo-runner",
                "systemctl restart jelbo-runner"}));
  std::string unit = read(systemUnit());
  EXPECT_NE(unit.find("SupplementaryGroups=docker\n"), std::string::npos);
  EXPECT_NE(unit.find("TimeoutStopSec=360\n"), std::string::npos);

  // Replaces the whole set, so id succeeds this time and the account counts as existing. The
  // failed enable ends the command, and the message names the step and then the full command line.
  failing = {"systemctl enable jelbo-runner"};
  o = svcIn({"runner", "start", "--service", "--test-agent-binary", agent});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "error: runner start --service: systemctl enable: systemctl enable jelbo-runner: exit "
            "status 1\n");

  // The enable command is still set to fail, yet the message is about the system: an unsupported
  // one is refused before that step is reached.
  goos = "plan9";
  o = svcIn({"runner", "start", "--service", "--test-agent-binary", agent});
  EXPECT_EQ(o.err,
            "error: runner start --service: installing a service is not supported on this "
            "system: plan9\n");
}

// A system service runs under its own account, which cannot pass through a superuser's home: it
// gets a directory of its own unless one was chosen, and a chosen one it cannot reach is refused
// before anything is registered or installed.
TEST_F(RunnerServiceTest, ASystemServiceGetsADirectoryItsAccountReaches) {
  superuser = true;
  // Leaves JELBO_RUNNER_DIR unset, so start has to pick the directory itself.
  chooseDir = false;
  auto o = svcIn({"runner", "start", "--service", "--test-agent-binary", agent});
  ASSERT_EQ(o.code, 0) << o.err;
  std::string own = root.path() + "/var/lib/jelbo-runner";
  EXPECT_TRUE(fs::exists(own + "/runner.json"));
  EXPECT_NE(read(systemUnit()).find("Environment=JELBO_RUNNER_DIR=" + own + "\n"),
            std::string::npos);
  // The first command is the id lookup. It succeeds, so no account is created, and the chown
  // follows directly.
  EXPECT_EQ(ran[1], "chown -R jelbo-runner:jelbo-runner " + own);
  // The commands that look after it find it there.
  auto status = svcOut({"runner", "status"});
  EXPECT_NE(status.out.find("Directory: " + own + "\n"), std::string::npos) << status.out;

  // The second part must show that nothing happens, so what the first start left behind is cleared
  // or counted: the commands, the unit file and the registrations so far.
  ran.clear();
  fs::remove(systemUnit());
  auto registered = platform.requestsTo("POST", "/test-workers").size();
  // Opens the parent, so that the private directory below is the one that blocks the way and is
  // named in the error.
  fs::permissions(home.path(), fs::perms(0755));
  std::string closed = home.path() + "/private";
  fs::create_directories(closed);
  fs::permissions(closed, fs::perms(0700));
  // The runner directory itself does not exist yet; it is the closed parent that gets reported.
  o = svcIn(
      {"runner", "start", "--service", "--test-agent-binary", agent, "--dir", closed + "/runner"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: runner start --service: the service account jelbo-runner cannot reach " +
                       closed + "/runner: " + closed +
                       " is closed to other users (mode 0700); choose a directory it can reach "
                       "with --dir, such as /var/lib/jelbo-runner\n");
  EXPECT_TRUE(ran.empty());
  EXPECT_FALSE(fs::exists(systemUnit()));
  EXPECT_FALSE(fs::exists(closed + "/runner"));
  // Compared with the earlier count rather than zero, because the first start did register.
  EXPECT_EQ(platform.requestsTo("POST", "/test-workers").size(), registered);
}

// The parents of a user service's directory are made as the user's other folders are: a new
// ~/.config is not closed to others because the runner's folder is.
TEST_F(RunnerServiceTest, ParentsMadeOnTheWayKeepTheirUsualMode) {
  // With no directory chosen, the runner goes below HOME, which svc sets to config.path(). The
  // umask is fixed next because new directories start from 0777: with 022 taken off they end up
  // 0755, whatever umask the test was started with.
  chooseDir = false;
  ::umask(022);
  auto o = svcIn({"runner", "start", "--service", "--test-agent-binary", agent});
  ASSERT_EQ(o.code, 0) << o.err;
  std::string runnerDir = config.path() + "/.config/jelbo/runner";
  ASSERT_TRUE(fs::exists(runnerDir + "/runner.json"));
  struct stat st {};
  ASSERT_EQ(::stat((config.path() + "/.config").c_str(), &st), 0);
  // The mask leaves the permission bits and drops those for the file type.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((config.path() + "/.config/jelbo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(RunnerServiceTest, AnAgentsOnlyRunnerInstallsItsService) {
  // No test agent is passed, as tests are off. The environment comes from a lambda called on the
  // spot, which adds two variables to the signed-in one.
  auto o = svc({"runner", "start", "--service", "--tests=false", "--agents", "--gateway-url",
                "https://gw.example", "--model-key-env", "MODEL_KEY"},
               [&] {
                 auto e = signedIn();
                 e["JELBO_IMAGE_NAMESPACE"] = "registry.example/jelbo/";
                 e["MODEL_KEY"] = "sk-from-env";
                 return e;
               }());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("Installed the user service jelbo-runner."), std::string::npos) << o.out;
  // Looks for the restart alone, so other commands and their order are left open here.
  EXPECT_NE(std::find(ran.begin(), ran.end(), "systemctl --user restart jelbo-runner"), ran.end());
  EXPECT_TRUE(fs::exists(userUnit()));
  EXPECT_EQ(read(dir() + "/bin/jelbo"), "this very program");
  EXPECT_FALSE(fs::exists(dir() + "/runner.pid"));  // nothing served in the terminal
}

TEST_F(RunnerServiceTest, StatusOfARunner) {
  auto o = svcIn({"runner", "status"});
  // Having no runner is a valid answer, not a failure.
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out,
            "No runner is set up (nothing in " + dir() + "; run `jelbo runner start` first).\n");
  // Every member is there before anything is set up too, null where nothing is known.
  o = svcIn({"runner", "status", "-o", "json"});
  auto none = core::parseJson(o.out);
  ASSERT_TRUE(none) << o.out;
  EXPECT_EQ((*none)["setUp"], false);
  EXPECT_EQ((*none)["directory"], dir());
  EXPECT_TRUE((*none)["runner"].is_null());
  // The same ten members are listed by name further down.
  EXPECT_EQ(none->size(), 10u) << o.out;

  install();
  // These three lines come from the saved state and are the same whether signed in or not.
  std::string head = "Runner:    test-host (2 slot(s)) on " + platform.url() +
                     "\nDirectory: " + dir() + "\nEngine:    docker\n";
  // The two lines have different sources: the process line goes by the pid file, which nobody
  // holds, while the service line asks systemctl, which succeeds here.
  o = svcIn({"runner", "status"});
  EXPECT_EQ(o.out, head +
                       "Process:   not running\n"
                       "Service:   user service jelbo-runner (running)\n"
                       "Jelbo:     offline, 0 of 2 slot(s) busy, enabled: true\n");

  // A failing is-active is read as an installed service that is not running. The process then
  // started outside it shows that the two lines do not depend on each other.
  failing = {"systemctl --user is-active --quiet jelbo-runner"};
  serveInTerminal();
  // Signed out, status must not contact the platform, so the requests made by the installation are
  // dropped first.
  platform.clearRequests();
  o = svcOut({"runner", "status"});
  EXPECT_EQ(o.out, head + fmt::format("Process:   running (pid {})\n", child) +
                       "Service:   user service jelbo-runner (installed, not running)\n"
                       "Jelbo:     log in to see what Jelbo sees (jelbo login)\n");
  EXPECT_TRUE(platform.requests().empty());

  o = svcIn({"runner", "status", "-o", "json"});
  auto j = core::parseJson(o.out);
  ASSERT_TRUE(j) << o.out;
  EXPECT_EQ(o.out.back(), '\n');
  // Index 0 is the opening brace, so the first line break comes straight after it.
  EXPECT_EQ(o.out.find('\n'), 1u);  // indented, one member a line
  // Compared in sequence, so the order of the members is checked as well as their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"setUp", "directory", "problem", "runner", "process",
                                            "service", "signedIn", "agents", "worker", "error"}));
  EXPECT_EQ((*j)["process"]["pid"], child);
  EXPECT_EQ((*j)["worker"]["enabled"], true);
  // This runner was started for tests alone, so its agents part is null.
  EXPECT_TRUE((*j)["agents"].is_null());

  o = svcIn({"runner", "status", "-o", "yaml"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: -o is table or json\n");

  // The platform forgets the worker while the saved state still names it. The worker member stays
  // an object: registered is false, and the rest is null because it is unknown.
  platform.withState([](auto& s) { s.workers.clear(); });
  o = svcIn({"runner", "status", "-o", "json"});
  j = core::parseJson(o.out);
  ASSERT_TRUE(j) << o.out;
  EXPECT_EQ((*j)["worker"], (Json{{"registered", false},
                                  {"online", nullptr},
                                  {"busy", nullptr},
                                  {"slots", nullptr},
                                  {"enabled", nullptr}}));
  o = svcIn({"runner", "status"});
  EXPECT_TRUE(o.out.ends_with(
      "Jelbo:     this runner is not registered any more; run `jelbo runner start` again\n"))
      << o.out;

  // A platform error is reported in the output and leaves the exit code at 0, since the local part
  // of the status is still valid.
  platform.failPath("GET", "/test-workers", 500, "{}");
  o = svcIn({"runner", "status"});
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(o.out.find("Jelbo:     could not ask: ") != std::string::npos) << o.out;
}

// After a stop the status says why the runner last stopped, when it was an error, and does not
// call it online beside "not running" while the platform still counts its heartbeats.
TEST_F(RunnerServiceTest, StatusAfterAStop) {
  install();
  // An installed worker starts as offline, as the test above shows, so it is marked online here to
  // create the conflict.
  platform.withState([](auto& s) {
    for (auto& w : s.workers) w["online"] = true;
  });
  // The cases are no log, an error as the last event, and an error followed by a new start. Only
  // in the second is a reason shown, with the log's escaped quotes turned back into plain ones; a
  // later start makes an older error irrelevant.
  struct Case {
    std::string log;
    std::string process;
  } cases[] = {
      {"", "Process:   not running\n"},
      {"time=t level=info msg=\"jelbo worker starting\"\n"
       "time=t level=error msg=\"the runner stopped\" error=\"runner: the server rejected the "
       "worker token \\\"x\\\"\"\n",
       "Process:   not running; it stopped on: runner: the server rejected the worker token "
       "\"x\"\n"},
      {"time=t level=error msg=\"the runner stopped\" error=\"old\"\n"
       "time=t level=info msg=\"jelbo worker starting\"\n",
       "Process:   not running\n"},
  };
  for (const auto& c : cases) {
    write(dir() + "/runner.log", c.log);
    auto o = svcIn({"runner", "status"});
    EXPECT_NE(o.out.find(c.process), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Jelbo:     not serving here (Jelbo shows it online until it misses its "
                         "heartbeats), 0 of 2 slot(s) busy"),
              std::string::npos)
        << o.out;
  }
}

// A directory whose name is not UTF-8 is shown escaped to a person and with the replacement
// character in JSON; neither aborts.
TEST_F(RunnerServiceTest, StatusOfADirectoryNamedInAnotherEncoding) {
  // The byte 0xff cannot occur in UTF-8. The directory need not exist, since status merely names
  // it.
  std::string odd = home.path() + "/rd-\xff";
  auto o = svcIn({"runner", "status", "--dir", odd, "-o", "json"});
  EXPECT_EQ(o.code, 0) << o.err;
  auto j = core::parseJson(o.out);
  ASSERT_TRUE(j) << o.out;
  // These three bytes are U+FFFD in UTF-8, the replacement character.
  EXPECT_EQ((*j)["directory"], home.path() + "/rd-\xef\xbf\xbd");
  // Given through the environment this time, so the variable and the flag are both covered.
  o = svc({"runner", "status"}, {{"JELBO_RUNNER_DIR", odd}});
  EXPECT_EQ(o.code, 0) << o.err;
  // The output holds a backslash, an x and two letters, not the byte itself.
  EXPECT_EQ(o.out, "No runner is set up (nothing in " + home.path() +
                       "/rd-\\xff; run `jelbo runner start` first).\n");
}

TEST_F(RunnerServiceTest, StatusOfAnAgentsOnlyRunner) {
  // Writes the state directly instead of running start, so no worker is registered and no service
  // is installed.
  runner::State s;
  s.Server = platform.url();
  s.Name = "box";
  s.Engine = "podman";
  s.NoTests = true;
  s.Agents = runner::AgentsState{"c1", "box-fleet", "", "rt:1", "sb:1", "", 3, {}};
  ASSERT_TRUE(runner::Dir(dir()).SaveState(s, ""));
  // The revoked runtime comes first and is marked connected too. The "1 of 3" expected below can
  // only come from the second one, so revoked entries must be skipped.
  platform.withState([](auto& st) {
    st.clusters.push_back(Json{{"id", "c1"}, {"name", "box-fleet"}});
    st.agentRuntimes["c1"] = {
        Json{{"id", "r0"}, {"revoked", true}, {"connected", true}},
        Json{{"id", "r1"},
             {"connected", true},
             {"selfTestPassed", true},
             {"slotsTotal", 3},
             {"inFlight", 1}},
    };
  });
  auto o = svcIn({"runner", "status"});
  EXPECT_EQ(o.out, "Runner:    box (0 slot(s)) on " + platform.url() + "\nDirectory: " + dir() +
                       "\nEngine:    podman\nProcess:   not running\n"
                       "Agents:    machine \"box-fleet\" in the fleet, 3 sandbox(es), images rt:1 "
                       "and sb:1\n"
                       "Jelbo:     agent runtime connected, self-test passed: true, 1 of 3 "
                       "job(s)\n");
  // With tests off there is no test worker to ask about.
  EXPECT_TRUE(platform.requestsTo("GET", "/test-workers").empty());

  // The machine remains in the fleet; what is gone is its runtime.
  platform.withState([](auto& st) { st.agentRuntimes["c1"].clear(); });
  o = svcIn({"runner", "status"});
  EXPECT_TRUE(o.out.ends_with("sb:1\nJelbo:     no agent runtime connected\n")) << o.out;
}

TEST_F(RunnerServiceTest, StopTheService) {
  auto o = svcIn({"runner", "stop"});
  EXPECT_EQ(o.out, "No runner is running from " + dir() + ".\n");
  // Without an installed unit, systemctl is not called.
  EXPECT_TRUE(ran.empty());

  install();
  // Stopping is a local action and needs no login.
  o = svcOut({"runner", "stop"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out,
            "Stopped the service. Start it again with: systemctl --user start jelbo-runner\n");
  EXPECT_EQ(ran, std::vector<std::string>{"systemctl --user stop jelbo-runner"});

  // The service manager's refusal becomes the command's own error, with code 1.
  failing = {"systemctl --user stop jelbo-runner"};
  o = svcOut({"runner", "stop"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: runner stop: systemctl --user stop jelbo-runner: exit status 1\n");
}

TEST_F(RunnerServiceTest, StopARunnerServingInATerminal) {
  ASSERT_TRUE(runner::Dir(dir()).ensure());
  serveInTerminal();
  auto o = svcOut({"runner", "stop"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, fmt::format("Asked the runner (pid {}) to stop; it waits for its current "
                               "runs.\nStopped.\n",
                               child));
  EXPECT_GE(slept, 2);  // it drained for a while before it went
  EXPECT_TRUE(ran.empty());
}

// A runner that died uncleanly leaves its pid file; by the time anyone looks, the number may
// belong to an unrelated process, which must neither be reported nor signalled.
TEST_F(RunnerServiceTest, AStalePidFileNamesNoRunner) {
  install();
  // This process does not lock the pid file, which is what sets it apart from a runner.
  pid_t unrelated = ::fork();
  if (unrelated == 0) {
    ::execl("/bin/sh", "sh", "-c", "while :; do sleep 0.05; done", nullptr);
    ::_exit(127);
  }
  // The number belongs to a live process, so checking that the pid exists would be misleading; the
  // missing lock is what shows that no runner is there.
  write(dir() + "/runner.pid", fmt::format("{}\n", unrelated));
  auto o = svcOut({"runner", "status"});
  EXPECT_NE(o.out.find("Process:   not running\n"), std::string::npos) << o.out;
  std::filesystem::remove(userUnit());  // no service: stop goes by the pid file
  o = svcOut({"runner", "stop"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "No runner is running from " + dir() + ".\n");
  // Gives a signal sent by mistake time to take effect before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // With WNOHANG, 0 means the child is still running; had it ended, its pid would be returned.
  EXPECT_EQ(::waitpid(unrelated, nullptr, WNOHANG), 0) << "the unrelated process was signalled";
  ::kill(unrelated, SIGKILL);
  ::waitpid(unrelated, nullptr, 0);
}

TEST_F(RunnerServiceTest, StopGivesUpOnARunnerThatDoesNotEnd) {
  ASSERT_TRUE(runner::Dir(dir()).ensure());
  serveInTerminal(true);
  // Even at a tenth of the time, 360 polls of one second would take 36 seconds.
  instantSleeps = true;
  auto o = svcOut({"runner", "stop"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: runner stop: the runner is still running after 6m0s\n");
  // One poll a second for six minutes makes 360, the 6m0s in the message.
  EXPECT_EQ(slept, 360);
}

TEST_F(RunnerServiceTest, Logs) {
  auto o = svcOut({"runner", "logs"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: runner logs: open " + dir() +
                       "/runner.log: no such file or directory (the runner has not run here "
                       "yet)\n");

  std::string log;
  for (int i = 1; i <= 150; ++i) log += fmt::format("record {}\n", i);
  write(dir() + "/runner.log", log);
  // first is the number of the earliest record expected, 150 - n + 1. With no flag the last 100
  // are shown, from 51; with 3 they start at 148. Asking for 200 yields the whole log, and 0 gives
  // 151, which leaves the wanted text empty.
  struct Case {
    std::vector<std::string> flags;
    int first;
  } cases[] = {{{}, 51}, {{"-n", "3"}, 148}, {{"--lines", "200"}, 1}, {{"-n", "0"}, 151}};
  for (const auto& c : cases) {
    std::vector<std::string> args{"runner", "logs"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    o = svcOut(args);
    std::string want;
    for (int i = c.first; i <= 150; ++i) want += fmt::format("record {}\n", i);
    EXPECT_EQ(o.out, want) << c.first;
  }
}

TEST_F(RunnerServiceTest, LogsFollowUntilInterrupted) {
  write(dir() + "/runner.log", "old 1\nold 2\n");
  Outcome o;
  // Following blocks until an interrupt, so the command runs on its own thread. That thread writes
  // o, which must not be read before the join.
  std::thread follower([&] { o = svcOut({"runner", "logs", "-n", "1", "-f"}); });
  // The follower polls twice a second; these waits leave it several rounds.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Opened for appending, so the text the follower has already passed stays in place.
  std::ofstream(dir() + "/runner.log", std::ios::app) << "new 1\n" << std::flush;
  // The interrupt that follows goes to the test process itself, so the command must have its
  // handler set by then; the default action would end the whole program.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  ::kill(::getpid(), SIGINT);
  follower.join();
  EXPECT_EQ(o.code, 0) << o.err;
  // "old 1" is missing because -n 1 starts with the last record already in the file.
  EXPECT_EQ(o.out, "old 2\nnew 1\n");
}

TEST_F(RunnerServiceTest, UninstallKeepsTheRunnerUnlessAskedToRemoveIt) {
  auto o = svcOut({"runner", "uninstall"});
  EXPECT_EQ(o.out, "No service was installed.\n");

  install();
  o = svcOut({"runner", "uninstall"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "Removed the service.\n");
  // The service is disabled and stopped while its unit still exists; the reload then makes systemd
  // forget the removed file.
  EXPECT_EQ(ran, (std::vector<std::string>{"systemctl --user disable --now jelbo-runner",
                                           "systemctl --user daemon-reload"}));
  EXPECT_FALSE(fs::exists(userUnit()));
  // Without --remove, both the saved state and the platform's worker remain, so the runner can be
  // used again.
  EXPECT_TRUE(fs::exists(dir() + "/runner.json"));
  EXPECT_EQ(platform.state().workers.size(), 1u);
}

TEST_F(RunnerServiceTest, UninstallRemove) {
  install();
  // Taken now because the command deletes the file it is read from.
  std::string id = workerID();
  auto o = svcIn({"runner", "uninstall", "--remove"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The messages follow the order of the steps. The directory goes last, as it holds the worker id
  // needed for the deletion on the platform.
  EXPECT_EQ(o.out, "Removed the service.\nDeleted the worker \"test-host\" in Jelbo.\nRemoved " +
                       dir() + ".\n");
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(platform.requestsTo("DELETE", "/test-workers/" + id).size(), 1u);

  // Signed out, the platform's worker stays and the files still go.
  install();
  // The installation made requests of its own, which would hide whether uninstall made one.
  platform.clearRequests();
  o = svcOut({"runner", "uninstall", "--remove"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Removed the service.\nRemoved " + dir() + ".\n");
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_TRUE(platform.requests().empty());

  // A worker deleted elsewhere already is not the person's to delete again.
  install();
  platform.withState([](auto& s) { s.workers.clear(); });
  o = svcIn({"runner", "uninstall", "--remove"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "Removed the service.\nThe worker \"test-host\" was already gone from Jelbo.\n"
            "Removed " +
                dir() + ".\n");

  // A platform that cannot delete it is reported, and the files still go.
  install();
  // Set after the installation and for DELETE alone, so that registering still works.
  platform.failPath("DELETE", "/test-workers/*", 500, "{}");
  o = svcIn({"runner", "uninstall", "--remove"});
  // A worker that could not be deleted does not fail the command; the message tells the person
  // where to finish the job.
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.find("Could not delete the worker \"test-host\" in Jelbo (") !=
              std::string::npos)
      << o.out;
  EXPECT_TRUE(o.out.ends_with("); delete it in Testing, Workers.\nRemoved " + dir() + ".\n"));
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(RunnerServiceTest, UninstallRemoveRefusesADirectoryThatIsNotARunners) {
  // A real runner is installed first, so that the checks at the end can show its service and
  // worker were left alone.
  install();
  std::string homeLike = home.path() + "/ada";
  write(homeLike + "/.bashrc", "export EDITOR=vi\n");
  write(homeLike + "/notes/todo.txt", "everything\n");
  // --dir takes precedence over JELBO_RUNNER_DIR, which svc still sets to the installed runner's
  // directory.
  auto o = svcIn({"runner", "uninstall", "--remove", "--dir", homeLike});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: runner uninstall: " + homeLike +
                       " is not a runner directory (it has no runner.json); delete it yourself "
                       "if you mean to\n");
  EXPECT_TRUE(fs::exists(homeLike + "/notes/todo.txt"));
  // Nothing else was touched either.
  EXPECT_TRUE(ran.empty());
  // The unit is still there, so the directory is checked before the service is removed, not just
  // before files are deleted.
  EXPECT_TRUE(fs::exists(userUnit()));
  EXPECT_TRUE(platform.requestsTo("DELETE", "/test-workers/*").empty());
}

}  // namespace
}  // namespace jelbo::cmd::testing
