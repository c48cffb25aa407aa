// The jelbo executable as a process: streams, exit statuses, files and modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "core/files.hpp"
#include "fakes/fakes.hpp"
#include "platform/platform_double.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"

namespace jelbo {
namespace {

// Starts the built program as a child process and checks its exit status, standard output and
// standard error separately, while a platform double answers its requests. The fixture's run()
// blocks until the child has ended and returns what it captured; the closed-pipe test starts bash
// instead, because it needs a real pipeline. The double and the temporary configuration directory
// belong to one test, so files stored by one command are there for the next command of that test.
struct Ran {
  sys::ExitStatus status;
  std::string out, err;
};

class Binary : public ::testing::Test {
 protected:
  void SetUp() override { platform.start(); }
  void TearDown() override { platform.stop(); }

  Ran run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // emplace keeps a key that is already present, so a value the test passes in wins over these
    // defaults.
    env.emplace("JELBO_CONFIG_DIR", config.path());
    env.emplace("JELBO_NO_KEYRING", "1");
    env.emplace("HOME", config.path());
    env.emplace("PATH", "/usr/bin:/bin");
    std::vector<std::string> envList;
    for (const auto& [k, v] : env) envList.push_back(k + "=" + v);
    args.insert(args.begin(), JELBO_BIN);
    auto r = sys::runCapture(args, "", envList);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return Ran{r->status, r->out, r->err};
  }

  testing::PlatformDouble platform;
  testing::TempDir config;
};

TEST_F(Binary, VersionAndParserErrors) {
  auto v = run({"version"});
  EXPECT_EQ(v.status.code, 0);
  // The command prints on standard error and leaves standard output empty; the flag below prints
  // on standard output, in different words.
  EXPECT_EQ(v.out, "");
  EXPECT_EQ(v.err, "jelbo 0.1.0\n");
  auto flag = run({"--version"});
  EXPECT_EQ(flag.out, "jelbo version 0.1.0\n");
  auto unknown = run({"frobnicate"});
  EXPECT_EQ(unknown.status.code, 1);
  EXPECT_TRUE(unknown.err.starts_with("error: ")) << unknown.err;
  EXPECT_EQ(unknown.out, "");
  // A second command word is an argument the first command does not take: nothing runs.
  auto stray = run({"whoami", "status", "--api", platform.url(), "--token", "t"});
  EXPECT_EQ(stray.status.code, 1);
  EXPECT_EQ(stray.err, "error: unexpected argument \"status\". See 'jelbo whoami --help'.\n");
  EXPECT_EQ(stray.out, "");
  // The address and token were given, so an empty request list shows that the arguments were
  // refused before any call went out.
  EXPECT_TRUE(platform.requests().empty());
}

// A reader that stops early (`| head -1`) ends the command quietly, with the status a shell
// gives a program that the closed pipe stopped; the lines it did read are whole.
TEST_F(Binary, AClosedPipeEndsQuietly) {
  testing::TempDir runnerDir;
  std::string log;
  // About 6.3 MB in total, far more than a pipe holds, so the program is still writing when head
  // exits after one line.
  for (int i = 0; i < 200000; i++) log += fmt::format("line {} of the runner's log\n", i);
  ASSERT_TRUE(sys::writeFileAtomic(runnerDir.file("runner.log"), log, 0600));
  // The word after the script becomes $0, here the path of the executable. PIPESTATUS[0] is the
  // status of the first program in the pipeline, where $? would give that of head. The expected
  // 141 is 128 + 13, the number of SIGPIPE.
  auto r = sys::runCapture(
      {"/bin/bash", "-c",
       "\"$0\" runner logs -n 200000 | head -1; echo \"status=${PIPESTATUS[0]}\"", JELBO_BIN},
      "",
      std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + config.path(),
                               "JELBO_CONFIG_DIR=" + config.path(),
                               "JELBO_RUNNER_DIR=" + runnerDir.path()});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->out, "line 0 of the runner's log\nstatus=141\n");
}

TEST_F(Binary, ExitStatusPassesThroughSilently) {
  // The agent reports its own line and exits 127; the tree adds nothing.
  auto r = run({"__test-agent", "run"});
  EXPECT_EQ(r.status.code, 127);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "jelbo test agent: missing required environment: JELBO_CALLBACK_URL, JELBO_RUN_ID, "
            "JELBO_RUN_TOKEN\n");
  auto egress = run({"__test-agent", "egress"});
  EXPECT_EQ(egress.status.code, 3);
  EXPECT_EQ(egress.err, "jelbo egress: JELBO_EGRESS_POLICY holds no policy\n");
}

TEST_F(Binary, SignInStoresPrivateFilesThenLogoutRevokes) {
  // Has to be arranged before the login, since run() returns only when the login process has
  // ended.
  platform.approveDeviceAfterPolls(2);
  auto login = run({"login", "--server", platform.url(), "--code", "--name", "ci"});
  ASSERT_EQ(login.status.code, 0) << login.err;
  struct stat st {};
  ASSERT_EQ(stat(config.path().c_str(), &st), 0);
  for (const char* f : {"config.json", "credentials.json"}) {
    ASSERT_EQ(stat(config.file(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  auto token = platform.state().device.codes.at(0).token;
  EXPECT_EQ(core::readFile(config.file("credentials.json")).value(),
            "{\n  \"" + platform.url() + "\": \"" + token + "\"\n}");

  // Neither address nor token is passed here, so both have to come from what the login stored.
  auto whoami = run({"whoami"});
  EXPECT_EQ(whoami.status.code, 0) << whoami.err;
  auto logout = run({"logout"});
  EXPECT_EQ(logout.out, "Logged out of " + platform.url() + ". The token was revoked.\n");
  EXPECT_EQ(platform.requestsTo("POST", "/api/v1/api-tokens/*/revoke").size(), 1u);
}

TEST_F(Binary, CorruptConfigIsIgnoredWithAddressAndToken) {
  ASSERT_TRUE(sys::writeFileAtomic(config.file("config.json"), "{oops", 0600));
  auto r = run({"whoami"}, {{"JELBO_API_URL", platform.url()},
                            {"JELBO_TOKEN", std::string(testing::kDefaultToken)}});
  EXPECT_EQ(r.status.code, 0) << r.err;
}

}  // namespace
}  // namespace jelbo
