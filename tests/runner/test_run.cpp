/*
 * Runs runner::Run without a real engine or worker: RunFixture saves a runner's state and hands
 * out options whose engine detection, clock and worker factory are fakes. Run builds a worker
 * config from that state, ScriptedWorker plays fixed events through the config's OnEvent, and the
 * tests compare the terminal text, the log and the pid file with what those events must give. The
 * state and the agent file must exist before Run is called, which is why the fixture's constructor
 * writes them. The tests further down feed tables of events and answers straight to outcome,
 * ContactWatch and statusLine.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "fakes/fakes.hpp"
#include "runner/helpers.hpp"
#include "runner/run.hpp"
#include "worker/protocol.hpp"

namespace jelbo::runner {
namespace {

using jelbo::testing::TempDir;
using testing::readAll;
using testing::writeFile;

// A worker that reports two runs and then waits for the stop.
class ScriptedWorker : public worker::Worker {
 public:
  explicit ScriptedWorker(worker::Config cfg) : cfg_(std::move(cfg)) {}
  // Sends its four events before it looks at the context, so even a context that is already
  // cancelled gets them all. After that only the end of the context makes it return, noticed
  // within about 10 ms.
  core::Status Run(const core::Context& ctx) override {
    cfg_.OnEvent({.Kind = "claimed", .RunID = "0123456789abcdef", .Image = "alpine:3"});
    // The expected terminal text has no line for this kind: it must print nothing, not an empty
    // line.
    cfg_.OnEvent({.Kind = "progress", .RunID = "0123456789abcdef"});
    cfg_.OnEvent({.Kind = "finished", .RunID = "0123456789abcdef", .ExitCode = 3});
    // This ID is shorter than the eight characters shown of a run: 0123456789abcdef is cut to
    // 01234567, while short has to stay whole.
    cfg_.OnEvent({.Kind = "finished", .RunID = "short", .Error = "no image"});
    while (!ctx.done()) ctx.sleepFor(std::chrono::milliseconds(10));
    return {};
  }

 private:
  worker::Config cfg_;
};

struct RunFixture {
  // Must stay the first member: dir and agent are built from tmp.path(), and members are
  // initialised in the order they are declared.
  TempDir tmp;
  Dir dir{tmp.path() + "/runner"};
  std::string agent = tmp.path() + "/jelbo";
  std::optional<worker::Config> seen;

  RunFixture() {
    writeFile(agent, "x", 0755);
    State s;
    s.Server = "http://127.0.0.1:9";
    s.WorkerID = "w1";
    s.Name = "box";
    s.Slots = 3;
    s.Engine = "podman";
    s.TestAgent = agent;
    s.TestAgentArgs = {"__test-agent", "run"};
    s.Network = "host";
    s.Sandbox = "off";
    // The token is handed over beside the state, not in it. EXPECT rather than ASSERT, as ASSERT
    // returns from the function, which does not compile in a constructor.
    EXPECT_TRUE(dir.SaveState(s, "wtok"));
  }

  // The worker factory captures the fixture, so the fixture must outlive each Run that uses the
  // options. `out` may be null when a test does not look at the terminal text.
  RunOptions options(std::ostream* out) {
    RunOptions o;
    o.Directory = dir;
    o.Out = out;
    o.Version = "9.9.9";
    o.Detect.Lookup = [](const std::string& name) -> core::Result<std::string> {
      return "/fake/" + name;
    };
    // Answers each command alike. The part before the bar is the version in the opening line:
    // 5.0.1|linux/amd64 shows as Podman 5.0.1.
    o.Detect.Run = [](const core::Context&, const std::string&, const std::vector<std::string>&,
                      ExecOutput*) -> core::Result<ExecOutput> {
      return ExecOutput{"5.0.1|linux/amd64", ""};
    };
    o.Now = [] { return std::chrono::system_clock::from_time_t(0); };
    o.NewWorker = [this](worker::Config cfg,
                         core::Logger log) -> core::Result<std::unique_ptr<worker::Worker>> {
      seen = cfg;
      log.info("worker made", {{"token_present", cfg.Token.empty() ? "no" : "yes"}});
      return std::unique_ptr<worker::Worker>(new ScriptedWorker(cfg));
    };
    return o;
  }
};

// The prefix expected for the fixed clock of the options. It goes through local time because time
// 0 is 00:00:00 in UTC but 01:00:00 in a zone one hour ahead.
std::string clock0() {
  std::time_t t = 0;
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}  ", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

TEST(Run, ServesUntilTheContextEnds) {
  RunFixture f;
  std::ostringstream out;
  core::Context ctx = core::Context::detached();
  std::thread stopper([&] {
    while (out.str().find("exit 3") == std::string::npos ||
           out.str().find("no image") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The pid file is ours while serving.
    EXPECT_EQ(ReadPid(f.dir), ::getpid());
    ctx.cancel();
  });
  auto st = runner::Run(ctx, f.options(&out));
  // Joined before the first ASSERT: a failing ASSERT leaves the test, and destroying a thread that
  // is still joinable ends the process.
  stopper.join();
  ASSERT_TRUE(st) << st.error().text();
  std::string c = clock0();
  EXPECT_EQ(out.str(),
            c +
                "runner \"box\" serving http://127.0.0.1:9 with Podman 5.0.1, 3 slot(s). Ctrl-C "
                "stops claiming and lets current runs finish (up to 5m0s).\n" +
                c + "run 01234567  started   alpine:3\n" + c + "run 01234567  finished  exit 3\n" +
                c + "run short  failed to run: no image\n" + c + "runner stopped\n");
  ASSERT_TRUE(f.seen);
  const worker::Config& cfg = *f.seen;
  EXPECT_EQ(cfg.ServerURL, "http://127.0.0.1:9");
  EXPECT_EQ(cfg.Token, "wtok");
  EXPECT_EQ(cfg.CallbackURL, "http://127.0.0.1:9");  // filled by Complete
  EXPECT_EQ(cfg.Dir, f.dir.WorkDir());
  EXPECT_EQ(cfg.Docker, "podman");
  EXPECT_EQ(cfg.Network, "host");
  EXPECT_EQ(cfg.Sandbox, "off");
  EXPECT_EQ(cfg.Version, "9.9.9");
  EXPECT_EQ(cfg.Self, f.agent);
  EXPECT_EQ(cfg.AgentArgs, (std::vector<std::string>{"__test-agent", "run"}));
  EXPECT_EQ(cfg.Drain, std::chrono::minutes(5));
  EXPECT_FALSE(ReadPid(f.dir));
  std::string log = readAll(f.dir.LogPath());
  EXPECT_NE(log.find("msg=\"worker made\" token_present=yes"), std::string::npos) << log;
  EXPECT_EQ(log.find("wtok"), std::string::npos);
}

TEST(Run, RefusalsBeforeServing) {
  RunFixture f;
  auto o = f.options(nullptr);

  // The test agent removed since the start: refused before serving, and why is in the log too,
  // where a service's manager keeps nothing.
  std::filesystem::remove(f.agent);
  auto gone = runner::Run(core::Context(), o);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "the test agent " + f.agent +
                                     " is gone: run `jelbo runner start` again: stat " + f.agent +
                                     ": no such file or directory");
  std::string log = readAll(f.dir.LogPath());
  EXPECT_NE(log.find("level=ERROR msg=\"the runner stopped\" error=\"the test agent " + f.agent +
                     " is gone"),
            std::string::npos)
      << log;
  struct stat sb {};
  ASSERT_EQ(::stat(f.dir.LogPath().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  writeFile(f.agent, "x", 0755);

  // A directory that is not a runner's gets no log.
  auto elsewhere = o;
  // The directory is created but holds no state, so a missing log means that Run wrote none, not
  // that it had nowhere to write.
  elsewhere.Directory = runner::Dir(f.dir.String() + "/elsewhere");
  std::filesystem::create_directories(elsewhere.Directory.String());
  ASSERT_FALSE(runner::Run(core::Context(), elsewhere));
  EXPECT_FALSE(std::filesystem::exists(elsewhere.Directory.LogPath()));

  // The engine no longer answers: detection's own error.
  auto down = o;
  down.Detect.Run = [](const core::Context&, const std::string&, const std::vector<std::string>&,
                       ExecOutput* partial) -> core::Result<ExecOutput> {
    if (partial != nullptr) partial->err = "cannot connect";
    return core::fail(core::Error("exit status 1"));
  };
  auto noEngine = runner::Run(core::Context(), down);
  ASSERT_FALSE(noEngine);
  EXPECT_TRUE(core::is(noEngine.error(), ErrNoEngine));
  EXPECT_NE(readAll(f.dir.LogPath()).find("error=\"no container engine is available: podman"),
            std::string::npos)
      << readAll(f.dir.LogPath());

  // Worker settings the worker rejects, and a worker that cannot be made.
  auto bad = o;
  bad.NewWorker = [](worker::Config,
                     core::Logger) -> core::Result<std::unique_ptr<worker::Worker>> {
    return core::fail(core::Error("no work dir"));
  };
  auto notMade = runner::Run(core::Context(), bad);
  ASSERT_FALSE(notMade);
  EXPECT_EQ(notMade.error().text(), "start the worker: no work dir");
  EXPECT_FALSE(ReadPid(f.dir));

  // Another live runner holds the directory.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Needs a second live process, as its pid must differ from this one's. The child waits in pause
  // until it is killed, and must not return into the test, which would then run twice.
  pid_t other = ::fork();
  if (other == 0) {
    char ok = writePid(f.dir) ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  // Waits for the child's byte, so Run cannot look before the pid file is written.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  auto busy = runner::Run(core::Context(), o);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Checked only now that the child is killed and reaped, so a failure here leaves no process
  // behind.
  ASSERT_FALSE(busy);
  EXPECT_TRUE(core::is(busy.error(), ErrAlreadyRunning));
}

TEST(Run, DrainZeroMeansFiveMinutesAndStderrGetsTheLog) {
  RunFixture f;
  std::ostringstream err;
  auto o = f.options(nullptr);
  o.Stderr = &err;
  o.Drain = std::chrono::seconds(0);
  core::Context ctx = core::Context::detached();
  // Cancelled beforehand: Run still starts up, makes the worker and then returns at once.
  ctx.cancel();
  ASSERT_TRUE(runner::Run(ctx, o));
  EXPECT_EQ(f.seen->Drain, std::chrono::minutes(5));
  EXPECT_NE(err.str().find("worker made"), std::string::npos);
  o.Drain = std::chrono::seconds(30);
  // Also shows that the first Run gave the directory up, or this one would be refused.
  ASSERT_TRUE(runner::Run(ctx, o));
  EXPECT_EQ(f.seen->Drain, std::chrono::seconds(30));
}

// Each of the first cases takes the strongest reason away from the one before: cancelled beats
// timed out, that beats an error, and an error beats the exit code. An exit code of 0 is not the
// same as none, which gives plain "finished".
TEST(Outcome, InOrderOfPrecedence) {
  struct {
    worker::Event e;
    const char* want;
  } cases[] = {
      {{.ExitCode = 0, .Error = "x", .TimedOut = true, .Cancelled = true}, "cancelled"},
      {{.ExitCode = 0, .Error = "x", .TimedOut = true}, "timed out"},
      {{.ExitCode = 0, .Error = "pull failed"}, "failed to run: pull failed"},
      {{.ExitCode = 0}, "finished  exit 0"},
      {{.ExitCode = 3}, "finished  exit 3"},
      {{}, "finished"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.e), c.want);
}

}  // namespace
}  // namespace jelbo::runner

namespace jelbo::runner {
namespace {

// Answers to the worker's calls, each at a time in seconds, and what the terminal shows: a
// problem once it has lasted, its end, and a token refused for good ending the runner.
TEST(ContactWatch, ShowsLastingProblemsAndEndsOnARefusedToken) {
  core::Status down = core::fail(core::Error("reach the server: connection refused"));
  core::Status refused = core::fail(core::Error(worker::ErrWorkerTokenRejected));
  struct Answer {
    int at;
    core::Status st;
  };
  // In the outage case the failures start at 0, so the one at 30 is the first to have lasted 30
  // seconds and prints; 40 adds nothing, 50 prints the end and 60 nothing more. Refusals at 0, 3
  // and 6 end serving, but an accepted answer at 6 starts afresh, so the refusal at 9 does not.
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    std::vector<std::string> lines;
    bool ends;
  } cases[] = {
      {"a blip shows nothing", {{0, down}, {10, down}, {20, {}}}, {}, false},
      {"an outage shows once and its end",
       {{0, down}, {10, down}, {30, down}, {40, down}, {50, {}}, {60, {}}},
       {"cannot reach the platform for 30s: reach the server: connection refused; no runs are "
        "claimed until the platform answers",
        "the platform answers again; claiming runs"},
       false},
      {"a refused token ends serving", {{0, refused}, {3, refused}, {6, refused}}, {}, true},
      {"a refusal between answers does not",
       {{0, refused}, {3, refused}, {6, {}}, {9, refused}},
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    int now = 0;
    // The clock reads `now` by reference, so the loop moves time without sleeping.
    ContactWatch watch([&](const std::string& l) { lines.push_back(l); },
                       [&] { return std::chrono::system_clock::from_time_t(now); });
    std::optional<core::Error> end;
    for (const auto& a : c.answers) {
      now = a.at;
      end = watch.answer("heartbeat", a.st);
      if (end) break;
    }
    EXPECT_EQ(lines, c.lines);
    ASSERT_EQ(end.has_value(), c.ends);
    if (end) {
      EXPECT_TRUE(core::is(*end, worker::ErrWorkerTokenRejected));
      EXPECT_TRUE(
          end->text().ends_with("; run `jelbo runner start` again, which renews a refused token"))
          << end->text();
    }
  }
}

}  // namespace
}  // namespace jelbo::runner

namespace jelbo::runner {
namespace {

// 10250 ms is 10.25 s and shows as 10.2 s, with one decimal. A kind without a line of its own
// gives an empty string.
TEST(StatusLine, ARunsStepsIncludingItsPull) {
  struct Case {
    worker::Event e;
    std::string line;
  } cases[] = {
      {{.Kind = "claimed", .RunID = "0123456789ab", .Image = "alpine:3"},
       "run 01234567  started   alpine:3"},
      {{.Kind = "pulling", .RunID = "0123456789ab", .Image = "alpine:3"},
       "run 01234567  pulling   alpine:3"},
      {{.Kind = "pulled",
        .RunID = "0123456789ab",
        .Image = "alpine:3",
        .Took = std::chrono::milliseconds(10250)},
       "run 01234567  pulled    alpine:3 in 10.2 s"},
      {{.Kind = "finished", .RunID = "0123456789ab", .ExitCode = 0},
       "run 01234567  finished  exit 0"},
      {{.Kind = "other"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(statusLine(c.e), c.line) << c.e.Kind;
}

}  // namespace
}  // namespace jelbo::runner
