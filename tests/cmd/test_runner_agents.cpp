// runner start --agents in-process against the platform double, with an engine that only
// answers its version: serving stops at the pid file another process holds.
#include "cmd/runner_fixture.hpp"

namespace jelbo::cmd::testing {
namespace {

// Drives the start command with --agents through the fixture's run() and then looks at the exit
// code and output, the state and key files saved in dir(), and the requests the platform double
// recorded. The pid file is held before a test begins, so start exits with 1 even when its setup
// went well. Success therefore shows in what was saved and registered, not in the code. Setup
// failures are told apart by their error text and by the absence of runner.json.
class RunnerAgentsTest : public RunnerCmdTest {
 protected:
  void SetUp() override {
    RunnerCmdTest::SetUp();
    // Must come before run(): the held directory is what makes start return with "already running"
    // instead of going on to serve.
    holdDirectory();
  }
  std::map<std::string, std::string> env() {
    auto e = RunnerCmdTest::env();
    e["JELBO_IMAGE_NAMESPACE"] = "registry.example/jelbo/";
    // Set for both tests that reach saving, but used only where --model-key-env names it.
    e["MODEL_KEY"] = "sk-from-env";
    return e;
  }
};

TEST_F(RunnerAgentsTest, AgentsOnlyRegistersTheMachineAndSavesNoWorker) {
  auto o = run({"runner", "start", "--tests=false", "--agents", "--name", "Dev Box",
                "--gateway-url", "https://gw.example", "--model-key-env", "MODEL_KEY",
                "--sandboxes", "0", "--allow-private-host", "git.lan,10.0.0.5"},
               env());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out,
            "Container engine: Docker 27.0.1 (amd64 containers)\n"
            "Agents: this machine is \"Dev Box\" in the fleet; the model key stays here (" +
                dir() + ", 0600) and is never sent to Jelbo\n");
  EXPECT_TRUE(o.err.starts_with("error: runner: a runner is already running")) << o.err;

  core::Json s = savedState();
  EXPECT_EQ(s["no_tests"], true);
  EXPECT_EQ(s["name"], "Dev Box");
  EXPECT_EQ(s["engine"], "docker");
  // The empty default lets a missing worker_id and an empty one both pass.
  EXPECT_EQ(s.value("worker_id", ""), "");
  EXPECT_FALSE(std::filesystem::exists(dir() + "/worker-token"));
  core::Json a = s["agents"];
  EXPECT_EQ(a["cluster_name"], "Dev Box") << s.dump();
  EXPECT_EQ(a["gateway_url"], "https://gw.example");
  // The default images: the namespace without its trailing "/" and this program's version.
  EXPECT_TRUE(a.value("runtime_image", "").starts_with("registry.example/jelbo/agent-runtime:"));
  EXPECT_TRUE(a.value("sandbox_image", "").starts_with("registry.example/jelbo/agent-base:"));
  // The command line asked for 0 sandboxes; the saved count is 1.
  EXPECT_EQ(a["sandboxes"], 1);
  // The variable's value has no newline, yet the file ends with one; the key from stdin, which
  // already has one, gains no second.
  EXPECT_EQ(read(dir() + "/agents-model-key"), "sk-from-env\n");
  EXPECT_TRUE(platform.requestsTo("POST", "/test-workers").empty());
  // Registration comes before serving, so it happened once although the command failed.
  EXPECT_EQ(platform.requestsTo("POST", "/clusters").size(), 1u);
}

TEST_F(RunnerAgentsTest, WithTestsTheAgentsAreSavedWithTheWorker) {
  write(home.path() + "/ca.pem", "CA TEXT\n");
  // Read because --model-key-file is "-" below.
  stdinText = "sk-from-stdin\n";
  auto o = run({"runner", "start", "--test-agent-binary", home.path() + "/jelbo-linux", "--agents",
                "--gateway-url", "https://gw.example", "--gateway-ca-file", home.path() + "/ca.pem",
                "--model-key-file", "-", "--runtime-image", "rt:2", "--sandbox-image", "sb:2",
                "--manifest-url", "https://m.example/m.json"},
               env());
  EXPECT_EQ(o.code, 1);
  core::Json s = savedState();
  // The contains() check comes first because operator[] on a missing key would insert a null. An
  // absent member and a false one both pass.
  EXPECT_FALSE(s.contains("no_tests") && s["no_tests"] == true);
  EXPECT_TRUE(s.contains("worker_id"));
  EXPECT_EQ(s["agents"]["runtime_image"], "rt:2");
  EXPECT_EQ(s["agents"]["sandbox_image"], "sb:2");
  EXPECT_EQ(s["agents"]["manifest_url"], "https://m.example/m.json");
  EXPECT_EQ(read(dir() + "/agents-model-key"), "sk-from-stdin\n");
  EXPECT_EQ(read(dir() + "/agents-gateway-ca.pem"), "CA TEXT\n");
}

TEST_F(RunnerAgentsTest, SetupFailuresNameTheFlag) {
  // The cases follow the order of the checks: each supplies what the one before lacked. Only the
  // start of the error is compared, since the last one ends in the reason the read failed.
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  } cases[] = {
      {{"--model-key-env", "MODEL_KEY"},
       "error: runner start --agents: say where the runtime dials Jelbo: --gateway-url (the "
       "address a container on this "
       "machine can reach Jelbo's gateway at)\n"},
      {{"--gateway-url", "https://gw.example"},
       "error: runner start --agents: no model key: give one with --model-key-file or "
       "--model-key-env (it stays on this machine)\n"},
      {{"--gateway-url", "https://gw.example", "--model-key-env", "MODEL_KEY", "--gateway-ca-file",
        "/nonexistent/ca.pem"},
       "error: runner start --agents: read --gateway-ca-file: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"runner", "start", "--tests=false", "--agents"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto o = run(args, env());
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    // Nothing is saved on failure, so the next case starts from an empty setup too.
    EXPECT_FALSE(std::filesystem::exists(dir() + "/runner.json"));
  }
  EXPECT_TRUE(platform.requestsTo("POST", "/clusters").empty());
}

}  // namespace
}  // namespace jelbo::cmd::testing
