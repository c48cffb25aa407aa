/*
 * Checks the runner commands by exit code, exact messages, saved files and the requests the
 * platform double received. Tests that go as far as registering first hold the runner directory,
 * so start saves its state and then stops at the pid file with code 1 instead of going on to
 * serve. Tests of refused input expect an empty request list, which shows that the refusal came
 * before the platform was contacted. The fixture supplies the platform, the paths and the holder's
 * pid that the tests share.
 */
#include <algorithm>
// runner start and runner run, in-process against the platform double with a fake engine.
#include "cmd/runner_fixture.hpp"

namespace jelbo::cmd::testing {
namespace {

TEST_F(RunnerCmdTest, NothingToRunFailsBeforeAnyRequest) {
  // Agents are not on by default, so switching tests off is enough to leave nothing enabled.
  auto o = run({"runner", "start", "--tests=false"}, env());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: runner start: nothing to run: enable --tests or --agents\n");
  EXPECT_TRUE(platform.requests().empty());
  // A refused start leaves nothing on disk either, not even the directory.
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(RunnerCmdTest, NeedsALogin) {
  auto e = env();
  e.erase("JELBO_TOKEN");
  auto o = run({"runner", "start"}, e);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "error: runner start: not logged in: run `jelbo login`, or pass --token / "
            "JELBO_TOKEN\n");
}

TEST_F(RunnerCmdTest, LocalServerOnLinuxUsesTheHostNetwork) {
  // Must come before start: the held pid file is what makes the command return once it has
  // registered.
  holdDirectory();
  auto o = start({"--labels", "gpu=yes"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out,
            "Container engine: Docker 27.0.1 (amd64 containers)\n"
            "Test agent: " +
                agent +
                " (the file you named)\n"
                "The server is on this machine: tests without the sandbox reach it through the "
                "container engine's gateway where it listens beyond 127.0.0.1, else on the host's "
                "network (--network host), where they also reach this machine's services on "
                "127.0.0.1\n"
                "Tests without the sandbox (suites that allow reduced isolation) run as their "
                "image's user with few capabilities and no raw sockets, and reach whatever this "
                "machine reaches\n"
                "Registered as \"test-host\" (2 slot(s)) in " +
                platform.url() + "\n");
  // Registered, then refused at the pid file: another runner serves from the directory.
  EXPECT_EQ(o.err, fmt::format("error: runner: a runner is already running from this directory "
                               "(process {}); stop it with `jelbo runner stop`\n",
                               holder));
  core::Json s = savedState();
  // No --network was given; "host" was chosen because the platform double is on this machine.
  EXPECT_EQ(s["network"], "host");
  // Settings left at their defaults are absent from the saved state, not stored as null.
  EXPECT_FALSE(s.contains("callback_url"));
  EXPECT_FALSE(s.contains("sandbox"));
  EXPECT_EQ(s["labels"], core::Json({{"gpu", "yes"}}));
  EXPECT_EQ(s["engine"], "docker");
  EXPECT_EQ(s["test_agent"], agent);
  EXPECT_EQ(s["server"], platform.url());
  // Ties the two files together: the token must be the one issued for the saved worker id.
  EXPECT_EQ(read(dir() + "/worker-token"),
            platform.workerToken(s["worker_id"].get<std::string>()) + "\n");
  // The refused start must leave the holder's pid in place, since stop and status read it.
  EXPECT_EQ(read(dir() + "/runner.pid"), fmt::format("{}\n", holder));
}

TEST_F(RunnerCmdTest, GivenNetworkAndSandboxSettings) {
  holdDirectory();
  struct Case {
    std::vector<std::string> flags;
    std::optional<std::string> sandbox;  // the saved key; nothing: absent
  } cases[] = {
      {{"--network", "bridge", "--sandbox", "auto"}, std::nullopt},
      {{"--network", "bridge", "--sandbox", "off"}, "off"},
  };
  for (const auto& c : cases) {
    auto o = start(c.flags);
    // Naming a network replaces the automatic choice, so the notice explaining that choice must
    // not appear.
    EXPECT_EQ(o.out.find("The server is on this machine"), std::string::npos) << o.out;
    core::Json s = savedState();
    EXPECT_EQ(s["network"], "bridge");
    // "auto" is the default and saves no key, while "off" is written out.
    EXPECT_EQ(s.contains("sandbox"), c.sandbox.has_value());
    if (c.sandbox) {
      EXPECT_EQ(s["sandbox"], *c.sandbox);
    }
  }
  // The starts in the loop registered; without this their requests would fail the emptiness check
  // below.
  platform.clearRequests();
  auto strict = start({"--sandbox", "strict"});
  EXPECT_EQ(strict.code, 1);
  EXPECT_EQ(strict.err, "error: --sandbox is auto or off, not \"strict\"\n");
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(RunnerCmdTest, EngineAndLabelProblems) {
  std::filesystem::remove(bin.path() + "/docker");
  auto none = start();
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(
      none.err.starts_with("error: runner start: no container engine is available: "
                           "docker is not installed; podman is not installed\n\n"))
      << none.err;

  // The engine is still missing here, yet the label is what gets reported: labels are checked
  // before an engine is looked for.
  auto labels = start({"--labels", "gpu"});
  EXPECT_EQ(labels.err,
            "error: runner start: label \"gpu\": write labels as key=value, separated by commas\n");
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(RunnerCmdTest, RunRefusesAGoneTestAgentAndLogsWhy) {
  holdDirectory();
  // Code 1 is the pid file refusal; by then the state that runner run needs has been saved.
  ASSERT_EQ(start().code, 1);
  // That start opened the log before it met the pid file.
  std::filesystem::remove(dir() + "/runner.log");
  // The path stays in the saved state while its file goes, so run fails when it stats the agent.
  std::filesystem::remove(agent);
  auto o = run({"runner", "run", "--drain", "0s"}, env());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: runner: the test agent " + agent +
                       " is gone: run `jelbo runner start` again: stat " + agent +
                       ": no such file or directory\n");
  // The earlier log was removed, so this text can only come from the run just made.
  EXPECT_NE(read(dir() + "/runner.log").find("is gone: run `jelbo runner start` again"),
            std::string::npos);

  auto missing = run({"runner", "run", "--dir", home.path() + "/elsewhere"}, env());
  EXPECT_EQ(missing.err,
            "error: runner: no runner is set up here; run `jelbo runner start` first\n");
}

TEST_F(RunnerCmdTest, HelpTexts) {
  auto o = run({"runner", "--help"});
  std::replace(o.out.begin(), o.out.end(), '\n', ' ');  // help wraps to the width
  EXPECT_NE(o.out.find("It needs a container engine (Docker, Podman, Colima or Docker Desktop) "
                       "and a login (jelbo login)."),
            std::string::npos)
      << o.out;
  auto s = run({"runner", "start", "--help"});
  for (const char* flag : {"--name", "--tests", "--agents", "--gateway-url", "--allow-private-host",
                           "--service", "--slots", "--engine", "--test-agent-binary", "--sandbox",
                           "--callback-url", "--replace", "--dir", "--drain"})
    EXPECT_NE(s.out.find(flag), std::string::npos) << flag;
}

}  // namespace
}  // namespace jelbo::cmd::testing
