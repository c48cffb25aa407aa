// Whole runs against the callback double with real shell commands, signals and files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "callback/callback_double.hpp"
#include "callback/http_client.hpp"
#include "emulation/emulation.hpp"
#include "env_fake.hpp"
#include "testagent/entry.hpp"
#include "testagent/run.hpp"

namespace jelbo::testagent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::CallbackDouble;

// Each test gets its own callback double, scratch directory, config and options, and run() blocks
// until the agent is done. Tests with several cases point cfg_.CallbackURL at a new local double
// for each case, so that logs and finish reports from one case can't satisfy the checks of the
// next.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep test processes that run side by side apart, for instance
    // run-4242-CancelFromThePlatform.
    dir_ = fs::temp_directory_path() /
           ("run-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same pid may have left this directory behind; remove_all does
    // nothing when the path is absent.
    fs::remove_all(dir_);
    // Only work is created here. The results and tests directories are left to the run itself, and
    // MissingWorkingDirectoryIsNamed depends on tests not existing beforehand.
    fs::create_directories(dir_ / "work");
    // The trailing slash is deliberate input: FullRunReportsEverythingInOrder still expects the
    // request path to be exactly /start. The tests with a local double use the URL without the
    // slash, so both forms are covered.
    cfg_.CallbackURL = cb_.url() + "/";
    cfg_.RunID = cb_.runId();
    cfg_.Token = cb_.token();
    cfg_.ResultsDir = (dir_ / "results").string();
    cfg_.TestsDir = (dir_ / "tests").string();
    cfg_.Dir = (dir_ / "work").string();
    cfg_.Version = "0.1.0";
    opts_.http = jelbo::testing::newPlainHttpClient();
    opts_.runner = sys::newProcessRunner();
    opts_.env = processEnv();
    opts_.out = &out_;
    opts_.err = &err_;
    // The waits from here on are cut to milliseconds so that whole runs finish quickly. The upper
    // bounds on elapsed time in the tests build on them, so raising one means checking those
    // bounds too.
    opts_.client.firstWait = 5ms;
    opts_.heartbeatEvery = 100ms;
    opts_.killAfter = 500ms;
    opts_.shipEvery = 50ms;
    opts_.drainGrace = 300ms;
    opts_.leftoverGrace = 300ms;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The context is new and is not kept, so a run can be stopped only by its time limit, the
  // platform or a signal. The value returned is the command's own exit code, or 124 for a time
  // limit, 128 for a cancel and 127 when the command could not start.
  int run() { return testagent::Run(core::Context(), cfg_, opts_); }
  std::string agentLog() { return cb_.logText("agent"); }
  json finish() {
    // EXPECT is used because ASSERT can't appear in a function that returns a value. With no
    // finish report, the empty object makes the caller's comparison fail instead of reading an
    // empty optional.
    auto f = cb_.finish();
    EXPECT_TRUE(f.has_value());
    return f.value_or(json::object());
  }

  CallbackDouble cb_;
  fs::path dir_;
  Config cfg_;
  RunOptions opts_;
  std::ostringstream out_, err_;
};

TEST_F(RunTest, FullRunReportsEverythingInOrder) {
  ::setenv("JELBO_RUN_TEST_SECRET", "hunter2-secret", 1);
  cfg_.SecretNames = {"JELBO_RUN_TEST_SECRET"};
  cfg_.Format = "junit";
  cfg_.ArtifactPaths = {"shots/"};
  cb_.setStart({{"suite/a.txt", "hello"}}, true);
  // The command touches every channel at once: both output streams, a test file from the start
  // answer, an artifact and a report. It redirects into the results directory without creating it,
  // so that directory has to exist before the command starts.
  cfg_.Command =
      "pwd; echo \"token $JELBO_RUN_TEST_SECRET\"; echo oops >&2; cat suite/a.txt; echo; "
      "echo \"dir=$JELBO_TESTS_DIR\"; mkdir -p shots; echo png > shots/a.png; "
      "printf '<testsuite name=\"S\"><testcase name=\"t1\"><failure message=\"bad "
      "hunter2-secret\">x</failure></testcase><testcase name=\"t2\"/></testsuite>' > "
      "$JELBO_RESULTS_DIR_FOR_TEST/r.xml; exit 3";
  ::setenv("JELBO_RESULTS_DIR_FOR_TEST", cfg_.ResultsDir.c_str(), 1);

  EXPECT_EQ(run(), 3);

  std::string stdoutLog = cb_.logText("stdout");
  // The first line is the output of pwd, which shows that the command ran in the tests directory.
  // The secret's value comes out as four bullets, and the newline after hello is from the bare
  // echo, as the file has none.
  EXPECT_EQ(stdoutLog,
            cfg_.TestsDir + "\ntoken \u2022\u2022\u2022\u2022\nhello\ndir=" + cfg_.TestsDir + "\n");
  EXPECT_EQ(cb_.logText("stderr"), "oops\n");
  std::string agent = agentLog();
  EXPECT_NE(agent.find("jelbo: wrote 1 test file(s) to " + cfg_.TestsDir + "\n"),
            std::string::npos);
  EXPECT_NE(agent.find("jelbo: running pwd;"), std::string::npos);
  EXPECT_NE(agent.find("jelbo: command exited with code 3\n"), std::string::npos);
  EXPECT_NE(agent.find("jelbo: kept 1 of 1 artifact(s)\n"), std::string::npos);
  // The command text itself contains the secret's value, in the failure message, so an agent line
  // that quotes the command has to be masked as well.
  EXPECT_EQ(agent.find("hunter2"), std::string::npos);
  EXPECT_EQ(cb_.duplicateChunks(), 0);

  auto results = cb_.results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["testId"], "S::t1");
  EXPECT_EQ(results[0]["message"], "bad \u2022\u2022\u2022\u2022");
  // The whole object is compared, so an extra field such as timedOut, cancelled or note would fail
  // the test.
  EXPECT_EQ(finish(), (json{{"exitCode", 3}}));
  EXPECT_EQ(cb_.uploads(), (std::map<std::string, std::string>{{"shots/a.png", "png\n"}}));
  // The file holds only the text png, so the type has to come from its name.
  EXPECT_EQ(cb_.artifactsRequest().value()["files"][0]["contentType"], "image/png");

  // Echoes went to the agent's own streams.
  EXPECT_NE(out_.str().find("token \u2022\u2022\u2022\u2022"), std::string::npos);
  EXPECT_NE(err_.str().find("oops"), std::string::npos);

  // start first; the last log request before results; finish last.
  auto reqs = cb_.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front().path, "/start");
  EXPECT_EQ(reqs.back().path, "/finish");
  // Index 0 is /start, as checked above, so 0 can stand for "not seen". The loop keeps the last
  // /logs and the first /results: for /start, /logs, /logs, /results, /finish it compares 2 with
  // 3. Without a /results request the comparison fails.
  std::size_t lastLogs = 0, results0 = 0;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    if (reqs[i].path == "/logs") lastLogs = i;
    if (reqs[i].path == "/results" && !results0) results0 = i;
  }
  EXPECT_LT(lastLogs, results0);
}

TEST_F(RunTest, CommandsThatCannotStart) {
  struct Case {
    std::string command;
    bool shell;
    std::string wantError;
  };
  // The last two cases run without a shell because there the agent splits the command and looks up
  // the program itself. A shell would start successfully and report such errors on its own.
  const Case cases[] = {
      {"   ", true, "Couldn't start the test command: the test command is empty"},
      {"echo \"abc", false, "Couldn't start the test command: unterminated \" quote in command"},
      {"no-such-test-tool-xyz --all", false,
       "Couldn't start the test command: exec \"no-such-test-tool-xyz\": executable file not "
       "found in $PATH \u2014 check that the command exists in this image (production images "
       "often leave test tools out)"},
  };
  for (const auto& tc : cases) {
    CallbackDouble cb;
    cfg_.CallbackURL = cb.url();
    cfg_.Command = tc.command;
    cfg_.Shell = tc.shell;
    cfg_.Format = "junit";
    // The agent itself returns 127, while the finish report carries a null exit code, since no
    // command ever ran to produce one. Although a report format is set, no note about a missing
    // report is added next to the error.
    EXPECT_EQ(run(), 127) << tc.command;
    auto f = cb.finish();
    ASSERT_TRUE(f) << tc.command;
    EXPECT_EQ(*f, (json{{"exitCode", nullptr}, {"error", tc.wantError}})) << tc.command;
    EXPECT_NE(cb.logText("agent").find("jelbo: " + tc.wantError + "\n"), std::string::npos);
  }
}

TEST_F(RunTest, WithoutShellArgumentsAreSplitAndExpanded) {
  ::setenv("JELBO_SPLIT_TEST", "expanded value", 1);
  cfg_.Shell = false;
  // The temporary stream is destroyed at the end of the statement, so the script is flushed and
  // closed before the run reads it. Its brackets show where each argument begins and ends.
  std::ofstream(dir_ / "work/args.sh") << "for a; do echo \"[$a]\"; done\n";
  // Single quotes don't stop expansion here, unlike in a shell, and the space in the expanded
  // value doesn't split it. Quotes and the backslash each keep their text together, so the script
  // sees three arguments.
  cfg_.Command = "sh args.sh '$JELBO_SPLIT_TEST' \"b c\" d\\ e";
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(cb_.logText("stdout"), "[expanded value]\n[b c]\n[d e]\n");
}

// The agent's channel to the platform stays the agent's: the command sees none of its
// variables, with or without the shell, and the run token is masked wherever it shows.
TEST_F(RunTest, CommandGetsNoneOfTheAgentsVariables) {
  struct Var {
    const char* name;
    std::string value;
  };
  // JELBO_SECRET_ENV_NAMES must be withheld, but the variable it names is an ordinary job variable
  // and must get through. cfg_.SecretNames stays empty, so that variable's value is expected
  // unmasked.
  const Var agentOnly[] = {{"JELBO_CALLBACK_URL", cfg_.CallbackURL},
                           {"JELBO_RUN_ID", cfg_.RunID},
                           {"JELBO_RUN_TOKEN", cfg_.Token},
                           {"JELBO_COMMAND", "the command"},
                           {"JELBO_SECRET_ENV_NAMES", "JELBO_ENV_TEST_KEPT"}};
  for (const Var& v : agentOnly) ::setenv(v.name, v.value.c_str(), 1);
  ::setenv("JELBO_ENV_TEST_KEPT", "job value", 1);
  for (bool shell : {true, false}) {
    CallbackDouble cb;
    cfg_.CallbackURL = cb.url();
    cfg_.RunID = cb.runId();
    // The new double has its own token, so both the config and the environment variable are
    // updated for each pass.
    cfg_.Token = cb.token();
    ::setenv("JELBO_RUN_TOKEN", cfg_.Token.c_str(), 1);
    cfg_.Shell = shell;
    // The script prints its first argument in brackets, so a reference to the withheld token
    // variable shows up as [] whether the shell or the agent expands it.
    std::ofstream(dir_ / "work/env.sh") << "env | sort; echo \"[$1]\"\n";
    // With the shell, the token is also written literally into the command. It must be masked
    // although no secret name refers to it.
    cfg_.Command = shell ? "sh env.sh \"$JELBO_RUN_TOKEN\"; echo token " + cfg_.Token
                         : "sh env.sh \"$JELBO_RUN_TOKEN\"";
    EXPECT_EQ(run(), 0);
    std::string out = cb.logText("stdout");
    for (const Var& v : agentOnly)
      EXPECT_EQ(out.find(std::string(v.name) + "="), std::string::npos) << v.name << "\n" << out;
    EXPECT_NE(out.find("\nJELBO_ENV_TEST_KEPT=job value\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nJELBO_TESTS_DIR=" + cfg_.TestsDir + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n[]\n"), std::string::npos) << out;
    if (shell) {
      EXPECT_NE(out.find("token \u2022\u2022\u2022\u2022\n"), std::string::npos) << out;
      EXPECT_EQ(cb.logText().find(cfg_.Token), std::string::npos);
    }
  }
  // The environment belongs to the whole test process, so these are removed before other tests
  // run.
  for (const Var& v : agentOnly) ::unsetenv(v.name);
}

TEST_F(RunTest, TimeLimitStopsTheCommand) {
  cfg_.Command = "echo started; sleep 30";
  cfg_.Timeout = 1s;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(), 124);
  // The bound is far below the 30 s sleep, so it holds only if the command was stopped, and far
  // enough above the 1 s limit plus the 500 ms kill delay for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(finish(), (json{{"exitCode", 124}, {"timedOut", true}}));
  EXPECT_NE(agentLog().find("jelbo: timed out after 1s \u2014 stopping the test command\n"),
            std::string::npos);
  EXPECT_EQ(cb_.logText("stdout"), "started\n");
}

// Output the platform has not taken yet is bounded: past the bound the agent stops reading,
// so the command waits on its full pipe; once the platform takes output again, all of it
// arrives.
TEST_F(RunTest, OutputWaitsForThePlatformInsteadOfPilingUp) {
  opts_.maxUnshipped = 1 << 20;
  // A count this large keeps /logs failing until the count is set back to 0 below.
  cb_.failNext("/logs", 503, 1 << 30);
  const fs::path progress = dir_ / "progress";
  // Each turn writes one block of 131072 bytes and only then records its number, so the progress
  // file tells how many blocks have left the command. When the pipe is full, tr blocks and the
  // number stops growing.
  cfg_.Command =
      "i=0; while [ $i -lt 64 ]; do head -c 131072 /dev/zero | tr '\\0' x; i=$((i+1)); "
      "echo $i > " +
      progress.string() + "; done";
  int code = -1;
  // The run needs a thread of its own, because this one has to look at the progress while the
  // command is stuck. code is read only after the join.
  std::thread agent([&] { code = run(); });
  std::this_thread::sleep_for(1500ms);
  int written = 0;
  // If the file isn't there yet, written stays 0 and the first check below fails.
  std::ifstream(progress) >> written;
  // 1 MiB waiting, what the pump and the pipes hold: some blocks of 128 KiB, never all 64.
  EXPECT_GT(written, 0);
  // Eight blocks fill the 1 MiB bound; 24 blocks would be 3 MiB.
  EXPECT_LT(written, 24);
  cb_.failNext("/logs", 503, 0);
  agent.join();
  EXPECT_EQ(code, 0);
  const std::string out = cb_.logText("stdout");
  EXPECT_EQ(out.size(), 64u * 131072);
  // Size and count together show that all 8388608 bytes are x, with nothing lost, repeated or
  // mixed in.
  EXPECT_EQ(std::ranges::count(out, 'x'), 64 * 131072);
}

// A slow platform is no reason to cut the output short once the command has ended: what is
// left in its pipe is not output held open.
TEST_F(RunTest, SlowPlatformGetsAllOutputAfterTheCommandEnds) {
  opts_.maxUnshipped = 256 << 10;
  // A single delayed request already outlasts the 300 ms drainGrace, and the output is four times
  // the unshipped bound. Applying that grace to output still waiting in the pipe would cut the log
  // short.
  cb_.delay("/logs", 1s);
  cfg_.Command = "head -c 1048576 /dev/zero | tr '\\0' y";
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(cb_.logText("stdout").size(), 1048576u);
}

// With the platform gone, the command waits on its pipe until its time limit ends it, and the
// run still ends.
TEST_F(RunTest, TimeLimitEndsACommandBlockedOnItsOutput) {
  opts_.maxUnshipped = 256 << 10;
  cb_.failNext("/logs", 503, 1 << 30);
  // yes never stops writing, so it fills the bound and then the pipe, and only the time limit can
  // end it.
  cfg_.Command = "yes";
  cfg_.Timeout = 1s;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(), 124);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The finish report must arrive even though /logs never accepts anything, so undelivered output
  // can't hold it back.
  EXPECT_EQ(finish(), (json{{"exitCode", 124}, {"timedOut", true}}));
}

TEST_F(RunTest, CancelFromThePlatform) {
  cfg_.Command = "sleep 30";
  cb_.setCancel(true);
  // A cancel from the platform and a stop signal both give 128 and the same finish report; only
  // the line in the agent's log tells them apart.
  EXPECT_EQ(run(), 128);
  EXPECT_EQ(finish(), (json{{"exitCode", 128}, {"cancelled", true}}));
  EXPECT_NE(agentLog().find("jelbo: cancelled from jelbo \u2014 stopping the test command\n"),
            std::string::npos);
  EXPECT_GE(cb_.count("/heartbeat"), 1);
}

TEST_F(RunTest, StopSignalAndAStubbornCommand) {
  // The command ignores the polite request; the kill follows.
  cfg_.Command = "trap '' TERM; echo ready; sleep 30 & wait; sleep 30";
  std::thread sender([&] {
    // The signal goes to the test process itself, whose default reaction would be to die, so the
    // agent must already be handling it. A log request shows that the run is under way, and the
    // extra 100 ms gives the shell time to set its trap.
    cb_.waitFor("/logs", 1, 5s);
    std::this_thread::sleep_for(100ms);
    ::kill(::getpid(), SIGTERM);
  });
  auto start = std::chrono::steady_clock::now();
  int code = run();
  sender.join();
  EXPECT_EQ(code, 128);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(finish(), (json{{"exitCode", 128}, {"cancelled", true}}));
  EXPECT_NE(agentLog().find("jelbo: the pod is being stopped \u2014 stopping the test command\n"),
            std::string::npos);
}

TEST_F(RunTest, LeftoverBackgroundProcessDoesNotHoldTheRun) {
  // The background sleep inherits the output pipe, so end of file would come only after 30 s. The
  // run has to stop waiting for it once the command has exited.
  cfg_.Command = "sleep 30 & echo done";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(cb_.logText("stdout"), "done\n");
}

// Whether a process still exists (a zombie waiting for its parent counts as ended).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No stat file means that the process is gone.
  if (!std::getline(stat, line)) return false;
  // The name in parentheses may itself contain spaces or parentheses, so the state is found from
  // the last closing one. In "812 (sh) Z 1" that is index 7, and index 9 holds the state Z.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t readPid(const fs::path& file) {
  // A missing or empty file gives 0. Callers must check for that before using the result, since
  // kill with pid 0 signals the caller's own process group.
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// Processes the command leaves behind in sessions of their own, holding its output open or
// not, must neither keep the run open nor outlive it.
TEST_F(RunTest, DetachedProcessesNeitherHoldTheRunNorOutliveIt) {
  // The agent ends what the command left behind as their subreaper.
  if (jelbo::testing::emulated()) GTEST_SKIP() << jelbo::testing::kEmulatedSubreaper;
  // Writes its pid, then lingers; `trap` makes it deaf to the polite request.
  const std::string lingerer = "setsid sh -c 'echo $$ > left.pid; exec sleep 20' ";
  // setsid puts the process in a new session, out of reach of a signal sent to the command's
  // process group. The loop of short sleeps keeps the shell with the recorded pid alive for about
  // 20 s, and its sleeps inherit the ignored TERM.
  const std::string deaf =
      "setsid sh -c 'trap \"\" TERM; echo $$ > left.pid; i=0; while [ $i -lt 20 ]; do sleep 1; "
      "i=$((i+1)); done' ";
  // The command goes on once that pid is known.
  const std::string known = "while [ ! -s left.pid ]; do sleep 0.05; done; ";
  struct Case {
    const char* name;
    std::string command;
    std::optional<std::chrono::seconds> timeout;
    bool signal;
    int wantCode;
    json wantFinish;
  };
  const Case cases[] = {
      {"ends holding the output",
       lingerer + "& " + known + "echo hi; exit 0",
       std::nullopt,
       false,
       0,
       {{"exitCode", 0}}},
      {"ends with the output closed",
       lingerer + ">/dev/null 2>&1 & " + known + "echo hi",
       std::nullopt,
       false,
       0,
       {{"exitCode", 0}}},
      {"time limit",
       lingerer + "& " + known + "echo hi; sleep 20",
       1s,
       false,
       124,
       {{"exitCode", 124}, {"timedOut", true}}},
      {"stop signal, deaf to it",
       deaf + "& " + known + "echo hi; wait",
       std::nullopt,
       true,
       128,
       {{"exitCode", 128}, {"cancelled", true}}},
  };
  for (const auto& tc : cases) {
    CallbackDouble cb;
    cfg_.CallbackURL = cb.url();
    cfg_.Command = tc.command;
    cfg_.Timeout = tc.timeout;
    // A pid file from the previous case would let the command go on at once and make the check
    // below look at the wrong process.
    fs::remove(dir_ / "work/left.pid");
    std::thread sender;
    if (tc.signal)
      sender = std::thread([&] {
        // Waits up to 5 s for "hi", which the command prints only after the pid file has been
        // written, so the signal finds the left-behind process running.
        for (int i = 0; i < 500 && cb.logText("stdout").empty(); ++i)
          std::this_thread::sleep_for(10ms);
        ::kill(::getpid(), SIGTERM);
      });
    auto start = std::chrono::steady_clock::now();
    int code = run();
    // Taken before the join, so that time spent waiting for the sender isn't counted.
    auto took = std::chrono::steady_clock::now() - start;
    // Only the signal case starts this thread, and joining a thread that was never started throws.
    if (sender.joinable()) sender.join();
    EXPECT_EQ(code, tc.wantCode) << tc.name;
    // The grace for output (300 ms), the kill (500 ms after a stop) and the reports.
    EXPECT_LT(took, 4s) << tc.name;
    EXPECT_EQ(cb.logText("stdout"), "hi\n") << tc.name;
    auto f = cb.finish();
    ASSERT_TRUE(f) << tc.name;
    EXPECT_EQ(*f, tc.wantFinish) << tc.name;
    pid_t left = readPid(dir_ / "work/left.pid");
    ASSERT_GT(left, 0) << tc.name;
    EXPECT_FALSE(alive(left)) << tc.name;
    // Ends the process when the check above has failed, so that it doesn't linger into the next
    // case.
    if (alive(left)) ::kill(left, SIGKILL);
  }
}

// Orphans that end while the command runs come to the agent, which reaps them rather than
// leave them as zombies for the rest of the run.
TEST_F(RunTest, EndedOrphansAreReapedWhileTheCommandRuns) {
  // The subshell exits at once and orphans its short sleep, which ends long before the count is
  // made. The loop counts zombies whose parent is $PPID, the agent that started this shell. The
  // escaped $ anchors the match, so that parent 12 doesn't also match 123.
  cfg_.Command =
      "(sleep 0.1 &); sleep 2.5; n=0; "
      "for s in $(grep -l '^State:[[:space:]]*Z' /proc/[0-9]*/status 2>/dev/null); do "
      "grep -q \"^PPid:[[:space:]]*$PPID\\$\" $s 2>/dev/null && n=$((n+1)); done; echo zombies=$n";
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(cb_.logText("stdout"), "zombies=0\n");
}

TEST_F(RunTest, MissingWorkingDirectoryIsNamed) {
  // The agent learns of the missing directory from the spawn.
  if (jelbo::testing::emulated()) GTEST_SKIP() << jelbo::testing::kEmulatedSpawn;
  struct Case {
    const char* name;
    bool runInTestsDir;
    std::string dir;
  };
  const Case cases[] = {
      {"tests directory asked for, no test files came", true, ""},
      {"working directory gone", false, "/nonexistent-jelbo-dir/work"},
  };
  for (const auto& tc : cases) {
    CallbackDouble cb;
    cfg_.CallbackURL = cb.url();
    cb.setStart({}, tc.runInTestsDir);
    cfg_.Command = "true";
    // The first case leaves cfg_.Dir at the existing work directory, so its failure shows that the
    // tests directory was really the one used.
    if (!tc.runInTestsDir) cfg_.Dir = tc.dir;
    std::string dir = tc.runInTestsDir ? cfg_.TestsDir : tc.dir;
    EXPECT_EQ(run(), 127) << tc.name;
    auto f = cb.finish();
    ASSERT_TRUE(f) << tc.name;
    EXPECT_EQ(*f, (json{{"exitCode", nullptr},
                        {"error", "Couldn't start the test command: working directory " + dir +
                                      " does not exist"}}))
        << tc.name;
  }
}

TEST_F(RunTest, GoJsonEventsBecomeCasesAndReadableLog) {
  cfg_.Format = "go-json";
  // In a raw string the \n sequences stay as written, so they are JSON escapes inside Output,
  // while the real line breaks separate the events.
  std::ofstream(dir_ / "work/events") << R"({"Action":"run","Package":"p","Test":"TestA"}
{"Action":"output","Package":"p","Test":"TestA","Output":"=== RUN   TestA\n"}
{"Action":"output","Package":"p","Test":"TestA","Output":"    a_test.go:3: nope\n"}
{"Action":"fail","Package":"p","Test":"TestA","Elapsed":0.5}
not json at all
{"Action":"fail","Package":"p"}
)";
  cfg_.Command = "cat events; exit 1";
  EXPECT_EQ(run(), 1);
  // The log holds the text of the output events in place of their JSON, and a line that isn't JSON
  // passes through unchanged.
  EXPECT_EQ(cb_.logText("stdout"), "=== RUN   TestA\n    a_test.go:3: nope\nnot json at all\n");
  auto results = cb_.results();
  // The last fail event names a package but no test, so it doesn't become a case.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "failed");
  // The message leaves out the "=== RUN" line and the indentation. Below, Elapsed is in seconds,
  // so 0.5 becomes 500 ms.
  EXPECT_EQ(results[0]["message"], "a_test.go:3: nope");
  EXPECT_EQ(results[0]["durationMs"], 500);
}

TEST_F(RunTest, UnreachableStartAndMissingReportsAreNoted) {
  cb_.failNext("/start", 400);
  cfg_.Format = "junit";
  cfg_.Command = "true";
  // A rejected start report doesn't stop the run: the command still runs and its exit code still
  // counts.
  EXPECT_EQ(run(), 0);
  EXPECT_NE(err_.str().find("jelbo-test-agent: start report failed: server rejected the request: "
                            "/start: 400 injected failure 400\n"),
            std::string::npos);
  std::string agent = agentLog();
  EXPECT_NE(agent.find("jelbo: couldn't reach the server at start; test files (if any) weren't "
                       "written\n"),
            std::string::npos);
  EXPECT_NE(agent.find("jelbo: No test report was found \u2014 the result comes from the exit "
                       "code\n"),
            std::string::npos);
  // The note appears because a report format was asked for and no report came; the exit code alone
  // decides the result.
  EXPECT_EQ(finish(), (json{{"exitCode", 0},
                            {"note",
                             "No test report was found \u2014 the result comes from the "
                             "exit code"}}));
}

TEST_F(RunTest, ArtifactUploadsThatAreRefusedOrFail) {
  // The second pattern matches nothing and doesn't count towards the total, hence "0 of 2" below.
  cfg_.ArtifactPaths = {"*.log", "nothing-here/"};
  cfg_.Command = "echo a > a.log; echo b > b.log";
  cb_.refuseUploads({"b.log"});
  cb_.failNext("/upload", 500);
  // One file is refused and the other fails while uploading, yet the result stays that of the
  // command.
  EXPECT_EQ(run(), 0);
  EXPECT_NE(agentLog().find("jelbo: could not keep a.log: server rejected the request: upload: "
                            "500 injected failure 500\n"),
            std::string::npos);
  EXPECT_NE(agentLog().find("jelbo: kept 0 of 2 artifact(s)\n"), std::string::npos);
}

TEST(RunMain, MissingEnvironmentExitsWith127) {
  std::ostringstream out, err;
  RunOptions opts;
  // Only one variable is given, and the message must name all the missing ones at once. No HTTP
  // client or runner is set, so the check has to come before either is needed.
  opts.env = mapEnv({{"JELBO_RUN_ID", "r"}});
  opts.out = &out;
  opts.err = &err;
  EXPECT_EQ(runMain(core::Context(), "0.1.0", opts), 127);
  EXPECT_EQ(
      err.str(),
      "jelbo test agent: missing required environment: JELBO_CALLBACK_URL, JELBO_RUN_TOKEN\n");
}

TEST(Copy, CopiesTheFileAndMakesResults) {
  fs::path dir = fs::temp_directory_path() / ("copy-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ::umask(022);
  // The parent directory x doesn't exist yet, so the copy has to create it.
  ASSERT_TRUE(CopyFile("/bin/true", (dir / "x/agent").string()));
  // This is mode 0755; the mask leaves out the set-id and sticky bits.
  EXPECT_EQ(fs::status(dir / "x/agent").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  // The umask of 022 would reduce a directory created with 0777 to 0755, so full access here means
  // that the mode is set explicitly.
  EXPECT_EQ(fs::status(dir / "x/results").permissions() & fs::perms::all, fs::perms::all);
  EXPECT_EQ(fs::file_size(dir / "x/agent"), fs::file_size("/bin/true"));
  auto st = CopyFile((dir / "missing").string(), (dir / "y").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "open " + (dir / "missing").string() + ": no such file or directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace jelbo::testagent
