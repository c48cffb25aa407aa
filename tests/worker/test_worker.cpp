#include "worker/worker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/fakes.hpp"
#include "sys/host.hpp"
#include "worker/loop.hpp"
#include "worker/worker_platform.hpp"

namespace jelbo::worker {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::WorkerPlatform;

// Waits (real time) until `pred` holds; false after ten seconds.
template <class F>
bool eventually(F pred) {
  // The limit uses the real clock, not the fake one, so a test whose worker hangs still fails
  // after a while. The condition is tried at least once.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A clock that moves only when the test says so. It knows the worker loop's thread, so a test
// can move time and then wait until the loop has done everything that time made due.
class FakeClock : public Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  // If the time has already been reached the result is true even when the context has ended; false
  // means that the context ended first. The interface makes this method const, so the bookkeeping
  // it updates has to be mutable.
  bool sleepUntil(const core::Context& ctx, TimePoint t) const override {
    std::unique_lock lock(mu_);
    bool loop = std::this_thread::get_id() == loop_;
    if (loop) {
      // The wake time is published before the wait starts, so step() can work out whether a move
      // of the clock will wake the loop.
      loopWake_ = t;
      loopAsleep_ = true;
      ++loopSleeps_;
    }
    bool reached = true;
    while (now_ < t) {
      if (ctx.done()) {
        reached = false;
        break;
      }
      // Cancelling a context does not signal this condition variable. The short timeout makes the
      // sleeper look at the context again about every millisecond.
      cv_.wait_for(lock, 1ms);
    }
    if (loop) loopAsleep_ = false;
    return reached;
  }

  // Has to be called on the loop's thread before its first sleep; otherwise that sleep is not
  // counted and step() waits for it in vain.
  void setLoop(std::thread::id id) {
    std::lock_guard lock(mu_);
    loop_ = id;
  }
  std::uint64_t sleeps() const {
    std::lock_guard lock(mu_);
    return loopSleeps_;
  }
  // Waits until the loop has gone to sleep again after `n` sleeps, or has ended.
  void waitSleepsAfter(std::uint64_t n) {
    // Being asleep is not enough: right after the clock moves, the loop is still marked asleep
    // until its thread gets to run. If the count was 4, only sleep number 5 shows that the work in
    // between is done. A loop that has ended will not sleep again, so that releases the wait too.
    ASSERT_TRUE(waitLoop([&] { return (loopAsleep_ && loopSleeps_ > n) || ended_; }));
  }
  // Moves time without waiting for anyone.
  void advance(std::chrono::nanoseconds d) {
    {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    }
    cv_.notify_all();
  }
  void loopEnded() {
    std::lock_guard lock(mu_);
    ended_ = true;
  }

  // Moves time by `d`; when that wakes the loop, returns once it sleeps again (or has ended).
  void step(std::chrono::nanoseconds d) {
    // The loop has to be asleep before time moves. Otherwise it could still compute its next wake
    // time from the new time, and the tick under test would shift.
    ASSERT_TRUE(waitLoop([&] { return loopAsleep_ || ended_; })) << "the loop never slept";
    std::uint64_t before;
    bool wakes;
    {
      std::lock_guard lock(mu_);
      // Count, new time and wake decision are taken under one lock, so the loop cannot start
      // another sleep between them.
      before = loopSleeps_;
      now_ += std::chrono::duration_cast<TimePoint::duration>(d);
      wakes = now_ >= loopWake_;
    }
    cv_.notify_all();
    if (wakes) waitSleepsAfter(before);
  }
  // Steps one second at a time, as the loop's check tick does.
  void run(std::chrono::seconds total) {
    for (auto s = 0s; s < total; s += 1s) {
      step(1s);
      // A fatal assertion inside step() only returns from step(), so the loop has to look for the
      // failure itself; without this each remaining second could wait out its own ten.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  std::chrono::seconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now() - TimePoint{});
  }

 private:
  template <class F>
  bool waitLoop(F pred) {
    // The condition runs with the mutex held. It may read the fields directly, but must not call a
    // method that locks again.
    return eventually([&] {
      std::lock_guard lock(mu_);
      return pred();
    });
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_{};
  std::thread::id loop_;
  mutable TimePoint loopWake_{};
  mutable bool loopAsleep_ = false;
  mutable std::uint64_t loopSleeps_ = 0;
  bool ended_ = false;
};

// Runs that last until the test finishes them or their context ends.
class FakeRuns {
 public:
  DoneIn run(const RunEnv& env, const core::Context& ctx, const Job& job,
             const std::string& workerId) {
    env.progress(ctx, "Pulling " + job.image);
    std::unique_lock lock(mu_);
    started_[job.runId] = {workerId, env.self, env.cfg->AgentArgs};
    ++starts_[job.runId];
    while (!finish_.contains(job.runId) && !ctx.done()) {
      lock.unlock();
      std::this_thread::sleep_for(1ms);
      lock.lock();
    }
    if (auto it = finish_.find(job.runId); it != finish_.end()) return it->second;
    ended_.insert(job.runId);
    return DoneIn{.exitCode = 143, .error = "the container was stopped"};
  }

  void finish(const std::string& id, DoneIn report) {
    std::lock_guard lock(mu_);
    finish_[id] = std::move(report);
  }
  bool waitStarted(const std::string& id) {
    return eventually([&] {
      std::lock_guard lock(mu_);
      return started_.contains(id);
    });
  }
  int starts(const std::string& id) {
    std::lock_guard lock(mu_);
    return starts_.contains(id) ? starts_.at(id) : 0;
  }
  bool endedByContext(const std::string& id) {
    std::lock_guard lock(mu_);
    return ended_.contains(id);
  }
  struct Start {
    std::string workerId, self;
    std::vector<std::string> agentArgs;
  };
  Start started(const std::string& id) {
    std::lock_guard lock(mu_);
    return started_.at(id);
  }

 private:
  std::mutex mu_;
  std::map<std::string, Start> started_;
  std::map<std::string, int> starts_;
  std::map<std::string, DoneIn> finish_;
  std::set<std::string> ended_;
};

// The token and image are derived from the id, so a test can tell the runs apart and search the
// log for a token that must not be there.
json jobJson(const std::string& id, int timeoutSeconds = 0) {
  return {{"runId", id},
          {"token", "tok-" + id},
          {"image", "img/" + id},
          {"timeoutSeconds", timeoutSeconds}};
}

// Log records collected in memory; safe to read while the worker writes.
class LogSink : public std::streambuf {
 public:
  std::string str() {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mu_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// One worker against the fake platform, its loop on a thread of its own.
class Harness {
 public:
  Harness() {
    beat = {{"workerId", "w-1"}, {"name", "box"}, {"group", "ci"}, {"slots", 2}, {"enabled", true}};
    platform.on("/heartbeat", [this](const testing::Seen&, httplib::Response& res) {
      std::lock_guard lock(mu);
      res.status = beatStatus;
      res.set_content(beat.dump(), "application/json");
    });
    platform.on("/claim", [this](const testing::Seen&, httplib::Response& res) {
      std::lock_guard lock(mu);
      json jobs = json::array();
      if (!claimReplies.empty()) {
        jobs = claimReplies.front();
        claimReplies.erase(claimReplies.begin());
      }
      res.set_content(json{{"jobs", jobs}}.dump(), "application/json");
    });
    platform.reply("/runs/*/done", 204, "");
    platform.reply("/runs/*/progress", 204, "");
    cfg.ServerURL = platform.url() + "/";
    cfg.Token = "wtok";
    cfg.Dir = tmp.file("work/dir");
    cfg.Self = "/opt/agent";
    cfg.Version = "9.9.9";
    cfg.OnEvent = [this](const Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
    hooks.clock = clock;
    hooks.runJob = [this](const RunEnv& env, const core::Context& ctx, const Job& job,
                          const std::string& workerId,
                          const core::Logger&) { return runs.run(env, ctx, job, workerId); };
    hooks.serverVersion = [this](const core::Context&) -> core::Result<std::string> {
      std::lock_guard lock(mu);
      ++versionChecks;
      if (!engineUp) return core::fail(core::Error("docker command failed: docker version: down"));
      return std::string("24.0.7");
    };
    hooks.probe = [this](const core::Context&) {
      std::lock_guard lock(mu);
      ++probes;
      return SandboxState{"docker", "reduced", "no internal networks"};
    };
    hooks.leftRuns = [this](const core::Context&, const std::string& label) {
      std::lock_guard lock(mu);
      listed.push_back(label);
      return left;
    };
    hooks.removeLabelled = [this](const core::Context&, const std::string& label) {
      std::lock_guard lock(mu);
      removed.push_back(label);
    };
    hooks.removeEndedProbes = [this](const core::Context&) {
      std::lock_guard lock(mu);
      removed.push_back(engine::kProbeLabel);
    };
  }

  ~Harness() {
    ctx.cancel();
    // A test that failed half way may leave runs waiting for a drain or a deadline.
    while (loop.joinable() && !returned) {
      clock->advance(1h);
      std::this_thread::sleep_for(1ms);
    }
    // Destroying a thread object that is still joinable terminates the program, so this join is
    // needed even when Run has already returned.
    if (loop.joinable()) loop.join();
  }

  void start() {
    ASSERT_TRUE(cfg.Complete());
    auto w = newWorker(cfg, core::Logger({&out}), hooks);
    ASSERT_TRUE(w) << w.error().text();
    worker = std::move(*w);
    loop = std::thread([this] {
      clock->setLoop(std::this_thread::get_id());
      (void)worker->Run(ctx);
      returned = true;
      clock->loopEnded();
    });
    ASSERT_TRUE(platform.waitCount("/heartbeat", 1));
  }
  // Interrupts the worker and waits until its loop has taken note.
  void interrupt() {
    auto n = clock->sleeps();
    ctx.cancel();
    clock->waitSleepsAfter(n);
  }
  // Interrupts the worker and waits for Run to return.
  void stop() {
    ctx.cancel();
    loop.join();
  }
  // Moves time a second at a time until `pred` holds; false once `limit` has passed on the clock
  // and some real time more, since on a loaded machine the threads may be slow to get there.
  template <class F>
  bool runUntil(F pred, std::chrono::seconds limit = 60s) {
    for (auto s = 0s; s <= limit; s += 1s) {
      std::this_thread::sleep_for(1ms);
      if (pred()) return true;
      clock->step(1s);
    }
    return eventually(pred);
  }
  void queueJobs(json jobs) {
    std::lock_guard lock(mu);
    claimReplies.push_back(std::move(jobs));
  }
  // Moves time until every queued claim answer has been handed out and has landed: one claim is
  // out at a time, so the claim after the last answer follows its landing.
  bool claimsTaken() {
    bool taken = runUntil([&] {
      std::lock_guard lock(mu);
      return claimReplies.empty();
    });
    size_t n = platform.count("/claim");
    return runUntil([&] { return platform.count("/claim") > n; }) && taken;
  }
  size_t eventCount() {
    std::lock_guard lock(mu);
    return events.size();
  }
  std::vector<int> claimFrees() {
    std::vector<int> frees;
    for (const auto& s : platform.seen("/claim")) frees.push_back(s.body["free"].get<int>());
    return frees;
  }
  json lastBeat() { return platform.seen("/heartbeat").back().body; }
  // The done reports of one run, as the platform received them.
  std::vector<json> reports(const std::string& id) {
    std::vector<json> got;
    for (const auto& s : platform.seen("/runs/" + id + "/done")) got.push_back(s.body);
    return got;
  }
  std::string logText() { return sink.str(); }

  WorkerPlatform platform;
  jelbo::testing::TempDir tmp;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeRuns runs;
  Config cfg;
  Hooks hooks;
  core::Context ctx = core::Context::detached();
  LogSink sink;
  std::ostream out{&sink};
  std::unique_ptr<Worker> worker;
  std::thread loop;
  std::atomic<bool> returned{false};

  std::mutex mu;  // guards the members below
  json beat;
  int beatStatus = 200;
  std::vector<json> claimReplies;
  std::vector<Event> events;
  bool engineUp = true;
  int versionChecks = 0;
  int probes = 0;
  std::vector<std::string> removed;
  std::vector<std::string> listed;  // labels whose runs were asked for
  std::vector<LeftRun> left;        // what an earlier process left on the engine
};

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

json shutdownReport() {
  return json::parse(
      R"({"exitCode":143,"error":"The worker shut down while the run was in progress"})");
}

// Missing settings are named together in one error rather than one at a time. The callback address
// defaults to the server's address after its trailing slashes are removed, and values that were
// given are kept.
TEST(WorkerConfig, Complete) {
  struct Case {
    Config in;
    std::string err;
  } cases[] = {
      {{}, "missing required configuration: JELBO_SERVER_URL, JELBO_WORKER_TOKEN"},
      {{.Token = "t"}, "missing required configuration: JELBO_SERVER_URL"},
      {{.ServerURL = "https://p.test"}, "missing required configuration: JELBO_WORKER_TOKEN"},
  };
  for (auto& c : cases) {
    auto st = c.in.Complete();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.err);
    EXPECT_TRUE(core::is(st.error(), ErrMissingConfiguration));
  }

  Config full{.ServerURL = "https://p.test//", .Token = "t"};
  ASSERT_TRUE(full.Complete());
  EXPECT_EQ(full.ServerURL, "https://p.test");
  EXPECT_EQ(full.CallbackURL, "https://p.test");
  EXPECT_EQ(full.Docker, "docker");
  EXPECT_TRUE(full.Dir.ends_with("/jelbo-worker")) << full.Dir;

  Config kept{.ServerURL = "https://p.test/",
              .Token = "t",
              .CallbackURL = "http://host.docker.internal:8080",
              .Dir = "/var/lib/w",
              .Docker = "podman"};
  ASSERT_TRUE(kept.Complete());
  EXPECT_EQ(kept.CallbackURL, "http://host.docker.internal:8080");
  EXPECT_EQ(kept.Dir, "/var/lib/w");
  EXPECT_EQ(kept.Docker, "podman");
}

TEST(WorkerConfig, NewMakesThePrivateWorkDirectory) {
  jelbo::testing::TempDir tmp;
  Config cfg{.ServerURL = "http://127.0.0.1:9", .Token = "t", .Dir = tmp.file("a/b/work")};
  ASSERT_TRUE(cfg.Complete());
  auto w = New(cfg, {});
  ASSERT_TRUE(w) << w.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(cfg.Dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mode is compared exactly: the owner has full access and nobody else has any.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::ofstream(tmp.file("file")) << "x";
  // A path below a regular file cannot be created even by root, so this case fails for whichever
  // user runs the tests.
  cfg.Dir = tmp.file("file/work");
  auto bad = New(cfg, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("create " + cfg.Dir + ": ")) << bad.error().text();
}

TEST(WorkerConfig, NewRefusesAWorkDirectoryOfAnotherUser) {
  // Changing a directory's owner needs root; for other users the test is skipped rather than
  // failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  jelbo::testing::TempDir tmp;
  std::string dir = tmp.file("theirs");
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  Config cfg{.ServerURL = "http://127.0.0.1:9", .Token = "t", .Dir = dir};
  ASSERT_TRUE(cfg.Complete());
  auto w = New(cfg, {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "create " + dir + ": the directory belongs to another user");

  // Nor a link someone else planted to a directory of ours.
  std::string ours = tmp.file("ours"), link = tmp.file("link");
  ASSERT_EQ(::mkdir(ours.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(ours.c_str(), link.c_str()), 0);
  // lchown changes the link itself and leaves its target alone. The directory behind it is still
  // ours, so a refusal can only come from looking at the link, and the last check shows that the
  // same directory is accepted by its direct path.
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  cfg.Dir = link;
  EXPECT_FALSE(New(cfg, {}));
  cfg.Dir = ours;
  EXPECT_TRUE(New(cfg, {}));
}

TEST(WorkerConfig, NewServesWithTheRealClockAndEngine) {
  // The engine command fails, so the heartbeat says the engine is unusable.
  WorkerPlatform platform;
  platform.reply("/heartbeat", 200, R"({"workerId":"w-1","slots":1,"enabled":true})");
  jelbo::testing::TempDir tmp;
  // The standard "false" command exits with a failure whatever its arguments, so it stands in for
  // an engine that is installed but does not work.
  Config cfg{.ServerURL = platform.url(), .Token = "t", .Dir = tmp.file("w"), .Docker = "false"};
  ASSERT_TRUE(cfg.Complete());
  LogSink sink;
  std::ostream out(&sink);
  auto w = New(cfg, core::Logger({&out}));
  ASSERT_TRUE(w) << w.error().text();
  core::Context ctx = core::Context::detached();
  std::thread loop([&] { EXPECT_TRUE((*w)->Run(ctx)); });
  EXPECT_TRUE(platform.waitCount("/heartbeat", 1));
  ctx.cancel();
  loop.join();
  json b = platform.seen("/heartbeat").at(0).body;
  EXPECT_EQ(b["dockerVersion"], "");
  // With no usable engine the version is sent as an empty string, while the sandbox level is left
  // out.
  EXPECT_FALSE(b.contains("sandboxLevel"));
  EXPECT_EQ(platform.count("/claim"), 0u);
  EXPECT_NE(sink.str().find("msg=\"docker is not usable"), std::string::npos) << sink.str();
}

TEST(WorkerLoop, AgentIsTheRunningExecutableUnlessGiven) {
  Harness h;
  h.cfg.Self.clear();
  h.start();
  h.queueJobs(json::array({jobJson("r1")}));
  // Three seconds on the clock are enough for the worker to reach its first claim; the tests below
  // rely on this too.
  h.clock->run(3s);
  ASSERT_TRUE(h.runs.waitStarted("r1"));
  EXPECT_EQ(h.runs.started("r1").self, std::filesystem::canonical("/proc/self/exe").string());
  h.runs.finish("r1", {});
  ASSERT_TRUE(h.platform.waitCount("/runs/r1/done", 1));
  EXPECT_EQ(h.reports("r1"), std::vector<json>{json::parse(R"({"exitCode":null})")});
}

// The deadline is the timeout, raised to at least 30 s, plus 120 s: 31 gives 151 and 600 gives
// 720, while 0 and negative values count as 30 and give 150.
TEST(WorkerHelpers, RunDeadline) {
  struct Case {
    std::int64_t timeout, want;
  } cases[] = {{0, 150}, {-5, 150}, {29, 150}, {30, 150}, {31, 151}, {600, 720}};
  for (const auto& c : cases) EXPECT_EQ(runDeadline(c.timeout).count(), c.want) << c.timeout;
}

TEST(WorkerLoop, HeartbeatReportsTheMachine) {
  Harness h;
  h.start();
  json b = h.lastBeat();
  EXPECT_EQ(b["hostname"], jelbo::sys::hostName());
#ifdef _WIN32
  EXPECT_EQ(b["os"], "windows");
#else
  EXPECT_EQ(b["os"], "linux");
#endif
  EXPECT_TRUE(b["arch"].is_string() && !b["arch"].get<std::string>().empty());
  EXPECT_EQ(b["version"], "9.9.9");
  EXPECT_EQ(b["dockerVersion"], "24.0.7");
  EXPECT_EQ(b["sandboxEngine"], "docker");
  EXPECT_EQ(b["sandboxLevel"], "reduced");
  EXPECT_EQ(b["sandboxNote"], "no internal networks");
  EXPECT_GT(b["cpus"].get<int>(), 0);
  EXPECT_EQ(b["memoryMb"].get<std::int64_t>(), jelbo::sys::totalMemoryMB());
  EXPECT_GT(b["memoryMb"].get<std::int64_t>(), 0);
  EXPECT_EQ(b["running"], json::array());
  EXPECT_EQ(h.platform.seen("/heartbeat")[0].authorization, "Bearer wtok");

  // The engine version and the sandbox level are asked for at most every five minutes; the
  // leftovers of earlier processes are cleared once.
  h.clock->step(5min - 1s);
  // The sweep has a task of its own.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(h.mu);
    return h.removed.size() == 2;
  }));
  {
    std::lock_guard lock(h.mu);
    EXPECT_EQ(h.versionChecks, 1);
    EXPECT_EQ(h.probes, 1);
    EXPECT_EQ(h.removed,
              (std::vector<std::string>{"space.jelbo.worker=w-1", "space.jelbo.worker=probe"}));
  }
  h.clock->step(10s);
  {
    std::lock_guard lock(h.mu);
    EXPECT_EQ(h.versionChecks, 2);
    EXPECT_EQ(h.probes, 2);
    EXPECT_EQ(h.removed.size(), 2u);
  }
  h.stop();
  std::string text = h.logText();
  EXPECT_NE(text.find("msg=\"jelbo worker starting\" server=" + h.platform.url() +
                      " version=9.9.9 dir=" + h.cfg.Dir),
            std::string::npos)
      << text;
  auto connected = text.find("msg=connected worker=box group=ci slots=2 enabled=true");
  EXPECT_NE(connected, std::string::npos) << text;
  EXPECT_EQ(text.find("msg=connected", connected + 1), std::string::npos);
  EXPECT_NE(text.find("msg=\"jelbo worker stopping\""), std::string::npos) << text;
  EXPECT_EQ(text.find("wtok"), std::string::npos) << "the worker token reached the log";
}

TEST(WorkerLoop, ClaimsWaitForAConnectedEnabledWorkerWithAnEngine) {
  struct Case {
    const char* name;
    int beatStatus;
    bool enabled;
    bool engineUp;
  } cases[] = {
      {"no heartbeat yet", 500, true, true},
      {"token rejected", 401, true, true},
      {"disabled", 200, false, true},
      {"engine unusable", 200, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.beatStatus = c.beatStatus;
    h.beat["enabled"] = c.enabled;
    h.engineUp = c.engineUp;
    h.start();
    // Heartbeats go out at 0, 10 and 20 s, hence three. Several claim ticks pass in the same time,
    // so zero claims means that they were held back.
    h.clock->run(25s);
    EXPECT_EQ(h.platform.count("/claim"), 0u);
    EXPECT_EQ(h.platform.count("/heartbeat"), 3u);
    if (!c.engineUp) {
      json b = h.lastBeat();
      EXPECT_EQ(b["dockerVersion"], "");
      EXPECT_FALSE(b.contains("sandboxLevel"));
      // The lock ends with this block. Holding it during stop() could block for good, because
      // stop() joins a loop whose hooks take the same mutex.
      std::lock_guard lock(h.mu);
      EXPECT_EQ(h.versionChecks, 3) << "an unusable engine is asked again at every heartbeat";
    }
    h.stop();
    std::string text = h.logText();
    if (c.beatStatus == 401) {
      EXPECT_NE(text.find("level=WARN msg=\"heartbeat failed\" error=\"the server rejected the "
                          "worker token"),
                std::string::npos)
          << text;
    }
    if (!c.engineUp) {
      std::string msg =
          "level=ERROR msg=\"docker is not usable — this worker won't take runs until it is\" "
          "error=\"docker command failed: docker version: down\"";
      auto at = text.find(msg);
      EXPECT_NE(at, std::string::npos) << text;
      // Three checks failed in a row, yet the error is logged only when the state changes.
      EXPECT_EQ(text.find(msg, at + 1), std::string::npos) << "logged more than once";
    }
  }
}

TEST(WorkerLoop, EngineRecoveryLogsOnceAndOpensClaims) {
  Harness h;
  h.engineUp = false;
  h.start();
  h.clock->run(10s);
  EXPECT_EQ(h.platform.count("/claim"), 0u);
  {
    std::lock_guard lock(h.mu);
    h.engineUp = true;
  }
  h.clock->run(13s);  // the heartbeat at 20 s finds the engine, the claim at 21 s follows
  EXPECT_TRUE(h.platform.waitCount("/claim", 1));
  EXPECT_EQ(h.claimFrees(), (std::vector<int>{2}));
  h.stop();
  EXPECT_NE(h.logText().find("msg=\"docker is usable again\" version=24.0.7"), std::string::npos)
      << h.logText();
}

TEST(WorkerLoop, ClaimsFillFreeSlotsOnly) {
  Harness h;
  h.start();
  h.queueJobs(json::array({jobJson("r1")}));
  h.clock->run(3s);
  ASSERT_TRUE(h.runs.waitStarted("r1"));
  EXPECT_EQ(h.runs.started("r1").workerId, "w-1");
  EXPECT_EQ(h.runs.started("r1").self, "/opt/agent");
  EXPECT_EQ(h.runs.started("r1").agentArgs, std::vector<std::string>{"run"});
  auto progress = h.platform.seen("/runs/r1/progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].body, json::parse(R"({"message":"Pulling img/r1"})"));
  EXPECT_EQ(progress[0].authorization, "Bearer wtok");
  h.queueJobs(json::array({jobJson("r2")}));
  h.clock->run(3s);
  ASSERT_TRUE(h.runs.waitStarted("r2"));
  h.clock->run(9s);  // both slots taken: no claim
  EXPECT_EQ(h.claimFrees(), (std::vector<int>{2, 1}));
  EXPECT_EQ(h.lastBeat()["running"].size(), 2u);

  h.runs.finish("r1", DoneIn{.exitCode = 0});
  // The freed slot is claimed again, one at a time while r2 runs (on a busy machine more than
  // one claim may come between two looks).
  EXPECT_TRUE(h.runUntil([&] { return h.claimFrees().size() >= 3; }));
  auto frees = h.claimFrees();
  ASSERT_GE(frees.size(), 3u);
  EXPECT_EQ(frees[0], 2);
  EXPECT_TRUE(std::all_of(frees.begin() + 1, frees.end(), [](int n) { return n == 1; }))
      << ::testing::PrintToString(frees);
  EXPECT_EQ(h.reports("r1"), std::vector<json>{json::parse(R"({"exitCode":0})")});
  h.runs.finish("r2", DoneIn{.exitCode = 1, .error = "tests failed"});
  ASSERT_TRUE(h.platform.waitCount("/runs/r2/done", 1));
  ASSERT_TRUE(eventually([&] { return h.eventCount() == 4; }));
  h.stop();
  EXPECT_EQ(h.reports("r2"),
            std::vector<json>{json::parse(R"({"exitCode":1,"error":"tests failed"})")});

  std::lock_guard lock(h.mu);
  ASSERT_EQ(h.events.size(), 4u);
  EXPECT_EQ(h.events[0].Kind, "claimed");
  EXPECT_EQ(h.events[0].RunID, "r1");
  EXPECT_EQ(h.events[0].Image, "img/r1");
  EXPECT_EQ(h.events[2].Kind, "finished");
  EXPECT_EQ(h.events[2].RunID, "r1");
  EXPECT_EQ(h.events[2].ExitCode, 0);
  EXPECT_EQ(h.events[3].Error, "tests failed");
  EXPECT_EQ(h.events[3].ExitCode, 1);
  std::string text = h.logText();
  EXPECT_NE(text.find("msg=\"run claimed\" run=r1 image=img/r1"), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"run finished\" run=r2 exit_code=1 error=\"tests failed\" "
                      "cancelled=false timed_out=false"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("tok-r1"), std::string::npos) << "a run token reached the log";
}

// A process killed mid-run leaves its staging folders (a copy of the agent, and registry
// credentials when it died pulling); the next one removes them before it claims anything.
TEST(WorkerLoop, StartRemovesStagingFoldersOfAKilledProcess) {
  Harness h;
  std::string dead = h.cfg.Dir + "/runs/r-dead";
  std::filesystem::create_directories(dead + "/docker-config");
  std::ofstream(dead + "/docker-config/config.json") << R"({"auths":{}})";
  h.start();
  // start() returns once the first heartbeat has arrived, so the folder has to be gone by then,
  // before the clock has moved at all.
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(h.cfg.Dir));
}

// A slot is claimed again as soon as its run ends, not at the next claim tick.
TEST(WorkerLoop, AnEndedRunFreesItsSlotAtOnce) {
  Harness h;
  h.beat["slots"] = 1;
  h.start();
  h.queueJobs(json::array({jobJson("r1")}));
  h.clock->run(3s);
  ASSERT_TRUE(h.runs.waitStarted("r1"));
  h.queueJobs(json::array({jobJson("r2")}));
  // This stops at 4 s, between two claim ticks, so that no tick can bring the claim checked below.
  h.clock->run(1s);
  EXPECT_EQ(h.claimFrees(), (std::vector<int>{1})) << "claimed with no slot free";
  h.runs.finish("r1", DoneIn{.exitCode = 0});
  // The clock stands still: only the run's end can bring the claim.
  ASSERT_TRUE(h.runs.waitStarted("r2"));
  EXPECT_EQ(h.claimFrees(), (std::vector<int>{1, 1}));
}

// The platform has the end before the run's containers are removed; the slot stays taken until
// they are, and the end is reported once.
TEST(WorkerLoop, TheEndIsReportedBeforeTheCleanUpAndOnce) {
  Harness h;
  h.beat["slots"] = 1;
  std::promise<void> removed;
  std::shared_future<void> removal = removed.get_future().share();
  h.hooks.runJob = [removal](const RunEnv& env, const core::Context&, const Job&,
                             const std::string&, const core::Logger&) {
    env.ended(DoneIn{.exitCode = 3});
    removal.wait();
    return DoneIn{.exitCode = 3};
  };
  h.start();
  h.queueJobs(json::array({jobJson("r1")}));
  h.clock->run(3s);
  ASSERT_TRUE(h.platform.waitCount("/runs/r1/done", 1));
  EXPECT_EQ(h.reports("r1").at(0)["exitCode"], 3);
  // From here on a restart knows the end went out.
  std::string mark = h.cfg.Dir + "/ended/r1";
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(mark); }));
  h.queueJobs(json::array({jobJson("r2")}));
  h.clock->run(1s);
  EXPECT_EQ(h.claimFrees(), (std::vector<int>{1})) << "claimed while the run was being removed";
  removed.set_value();
  EXPECT_TRUE(h.runUntil([&] { return h.claimFrees().size() >= 2; }, 15s));
  EXPECT_EQ(h.platform.count("/runs/r1/done"), 1u);
  h.stop();
}

// The engine dies: the run that finds out fails, and no more runs are claimed (each would fail
// the same way) until a check finds the engine again; then what it kept of the lost runs is
// swept. The real engine client talks to an engine that is not there.
TEST(WorkerLoop, AnUnreachableEngineStopsClaimsAtOnce) {
  const char* old = ::getenv("DOCKER_HOST");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old != nullptr ? old : "";
  jelbo::testing::TempDir sock;
  ::setenv("DOCKER_HOST", ("unix://" + sock.path() + "/gone.sock").c_str(), 1);
  // Declared before the harness and therefore destroyed after it: the environment of the whole
  // process is restored only once the worker's threads are done. A variable that was unset is
  // removed again, not set to an empty string.
  struct Restore {
    bool had;
    std::string value;
    ~Restore() {
      if (had)
        ::setenv("DOCKER_HOST", value.c_str(), 1);
      else
        ::unsetenv("DOCKER_HOST");
    }
  } restore{old != nullptr, saved};

  Harness h;
  h.cfg.Docker = "docker";
  h.hooks.runJob = [&h](const RunEnv& env, const core::Context& ctx, const Job&, const std::string&,
                        const core::Logger&) {
    {
      std::lock_guard lock(h.mu);
      h.engineUp = false;  // from here on the checks find it down too
    }
    // Uses the engine client the worker handed to the run, not a fake, because the worker has to
    // recognise this failure from the engine's real error.
    auto ps = env.engine->output(ctx, std::nullopt, {"ps", "-q"});
    return DoneIn{.error = ps ? "" : ps.error().text()};
  };
  h.start();
  // Three separate replies, so a worker that kept claiming would fail r2 and r3 as well.
  for (const char* id : {"r1", "r2", "r3"}) h.queueJobs(json::array({jobJson(id)}));
  h.clock->run(3s);
  ASSERT_TRUE(h.platform.waitCount("/runs/r1/done", 1));
  EXPECT_NE(
      h.reports("r1").at(0)["error"].get<std::string>().find("Cannot connect to the Docker daemon"),
      std::string::npos);
  h.clock->run(60s);
  EXPECT_EQ(h.claimFrees(), (std::vector<int>{2})) << "claimed for an engine that is gone";
  EXPECT_EQ(h.lastBeat()["dockerVersion"], "");

  {
    std::lock_guard lock(h.mu);
    h.engineUp = true;
  }
  // The next heartbeat is at most ten seconds away and a claim follows within three, so 15 s is
  // enough.
  EXPECT_TRUE(h.runUntil([&] { return h.claimFrees().size() == 2; }, 15s));
  h.stop();
  std::lock_guard lock(h.mu);
  // Once at the start and once after the recovery.
  EXPECT_EQ(std::count(h.removed.begin(), h.removed.end(), "space.jelbo.worker=w-1"), 2)
      << "the leftovers are swept again once the engine is back";
  std::string text = h.logText();
  EXPECT_NE(text.find("msg=\"the container engine cannot be reached — no runs are claimed until "
                      "it answers\""),
            std::string::npos)
      << text;
}

TEST(WorkerLoop, StopRequestEndsTheRunAfterThirtySeconds) {
  Harness h;
  h.start();
  h.queueJobs(json::array({jobJson("r1")}));
  h.clock->run(3s);
  ASSERT_TRUE(h.runs.waitStarted("r1"));
  {
    std::lock_guard lock(h.mu);
    // The list also names a run this worker does not have; that entry must have no effect.
    h.beat["stop"] = {"r1", "unknown-run"};
  }
  h.clock->run(7s);   // heartbeat at 10 s: the request is first seen
  h.clock->run(30s);  // 40 s: exactly 30 s old, not yet more
  // A short real pause, so that a run wrongly cancelled at this point has time to show it before
  // the checks.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(h.runs.endedByContext("r1"));
  EXPECT_EQ(h.platform.count("/runs/r1/done"), 0u);
  h.clock->run(10s);  // 50 s
  ASSERT_TRUE(h.platform.waitCount("/runs/r1/done", 1));
  EXPECT_TRUE(h.runs.endedByContext("r1"));
  EXPECT_EQ(h.reports("r1"),
            std::vector<json>{json::parse(R"({"exitCode":143,"cancelled":true})")});
  ASSERT_TRUE(eventually([&] { return h.eventCount() == 2; }));
  h.stop();
  std::lock_guard lock(h.mu);
  EXPECT_TRUE(h.events.back().Cancelled);
  EXPECT_EQ(h.events.back().Error, "");
  EXPECT_NE(h.logText().find("msg=\"stopping run\" run=r1"), std::string::npos);
}

TEST(WorkerLoop, RunDeadlineEndsTheRun) {
  struct Case {
    int timeoutSeconds;
    std::chrono::seconds deadline;
  } cases[] = {{0, 150s}, {600, 720s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeoutSeconds);
    Harness h;
    h.start();
    h.queueJobs(json::array({jobJson("r1", c.timeoutSeconds)}));
    h.clock->run(3s);
    ASSERT_TRUE(h.runs.waitStarted("r1"));
    // The run was claimed at 3 s and its deadline counts from there. With no timeout this step
    // leaves it at 149 s, one second short, and the next step reaches 150 s.
    h.clock->step(c.deadline - 1s);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(h.runs.endedByContext("r1")) << "ended before its deadline";
    h.clock->step(1s);
    ASSERT_TRUE(h.platform.waitCount("/runs/r1/done", 1));
    EXPECT_EQ(h.reports("r1"),
              std::vector<json>{json::parse(R"({"exitCode":143,"timedOut":true})")});
    ASSERT_TRUE(eventually([&] { return h.eventCount() == 2; }));
    h.stop();
    EXPECT_NE(h.logText().find("exit_code=143 error=\"\" cancelled=false timed_out=true"),
              std::string::npos)
        << h.logText();
  }
}

TEST(WorkerLoop, DrainLetsRunsFinish) {
  Harness h;
  h.cfg.Drain = 5min;
  h.start();
  h.queueJobs(json::array({jobJson("r1")}));
  h.clock->run(3s);
  ASSERT_TRUE(h.runs.waitStarted("r1"));
  // Queued before the interrupt, so there is work on offer during the drain and its absence from
  // the claims proves that claiming has stopped.
  h.queueJobs(json::array({jobJson("r2")}));
  h.interrupt();
  size_t beats = h.platform.count("/heartbeat");
  h.clock->run(20s);
  EXPECT_FALSE(h.returned);
  EXPECT_EQ(h.claimFrees(), (std::vector<int>{2})) << "claimed while draining";
  // The interrupt came at 3 s and the clock now shows 23 s, so the heartbeats at 10 s and 20 s are
  // the two extra ones. They have to go on, since they tell the server that r1 is still running.
  EXPECT_EQ(h.platform.count("/heartbeat"), beats + 2);
  EXPECT_EQ(h.lastBeat()["running"], json::parse(R"(["r1"])"));
  EXPECT_FALSE(h.runs.endedByContext("r1"));

  h.runs.finish("r1", DoneIn{.exitCode = 0});
  ASSERT_TRUE(h.platform.waitCount("/runs/r1/done", 1));
  EXPECT_TRUE(h.runUntil([&] { return bool(h.returned); }, 2s));
  // Joining here leaves nothing to join, so the harness's destructor does not move the clock any
  // more.
  h.loop.join();
  EXPECT_EQ(h.reports("r1"), std::vector<json>{json::parse(R"({"exitCode":0})")});
  std::string text = h.logText();
  EXPECT_NE(
      text.find("msg=\"jelbo worker stopping: finishing the runs it has\" runs=1 \"up to\"=5m0s"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"jelbo worker stopped\""), std::string::npos) << text;
}

TEST(WorkerLoop, InterruptEndsRunsWithTheShutdownError) {
  struct Case {
    const char* name;
    core::Duration drain;
    std::chrono::seconds after;  // time moved after the interrupt
    bool hurry;                  // a second interrupt during the drain
  } cases[] = {{"no drain", {}, 0s, false},
               {"drain runs out", 1min, 60s, false},
               {"second interrupt", 5min, 0s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.cfg.Drain = c.drain;
    // A fresh context for each case that can be cancelled apart from the main one: the first
    // interrupt ends the harness's context, the second ends this one.
    h.cfg.Hurry = core::Context::detached();
    h.start();
    h.queueJobs(json::array({jobJson("r1"), jobJson("r2")}));
    h.clock->run(3s);
    ASSERT_TRUE(h.runs.waitStarted("r1"));
    ASSERT_TRUE(h.runs.waitStarted("r2"));
    h.interrupt();
    if (c.hurry) {
      h.clock->run(5s);
      EXPECT_FALSE(h.runs.endedByContext("r1"));
      h.cfg.Hurry.cancel();
    }
    if (c.after > 0s) {
      // Stops one second short of the drain's end, after 59 of 60 s, to show that the runs get the
      // full time; the single step after it runs the drain out.
      h.clock->run(c.after - 1s);
      std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(h.runs.endedByContext("r1"));
      h.clock->step(1s);
    }
    // Awaited in real time with the clock standing still: once the runs are told to end, the
    // worker must not need more time on the clock to return.
    ASSERT_TRUE(eventually([&] { return bool(h.returned); }));
    h.loop.join();
    for (const char* id : {"r1", "r2"})
      EXPECT_EQ(h.reports(id), std::vector<json>{shutdownReport()}) << id;
    std::string text = h.logText();
    if (c.hurry) {
      EXPECT_NE(text.find("level=WARN msg=\"stopping at once: ending the runs\" runs=2"),
                std::string::npos)
          << text;
    } else if (c.drain > core::Duration::zero()) {
      EXPECT_NE(text.find("level=WARN msg=\"the runs did not finish in time; ending them\" runs=2"),
                std::string::npos)
          << text;
    } else {
      EXPECT_NE(text.find("msg=\"jelbo worker stopping\""), std::string::npos) << text;
    }
  }
}

TEST(WorkerLoop, UnreportedEndIsLoggedAndForgotten) {
  Harness h;
  // A 404 is final for the done report, so the worker makes one attempt and gives up. The run must
  // still leave the running list, or it would hold its slot for as long as the worker lives.
  h.platform.reply("/runs/*/done", 404, "no such run", "text/plain");
  h.start();
  h.queueJobs(json::array({jobJson("r1")}));
  h.clock->run(3s);
  ASSERT_TRUE(h.runs.waitStarted("r1"));
  h.runs.finish("r1", DoneIn{.exitCode = 0});
  ASSERT_TRUE(eventually([&] { return h.eventCount() == 2; }));
  EXPECT_TRUE(h.runUntil([&] {
    // The first heartbeat, sent before the claim, also had an empty list. Asking for more than one
    // makes sure that a later heartbeat is the one being read.
    return h.platform.count("/heartbeat") > 1 && h.lastBeat()["running"] == json::array();
  }));
  EXPECT_EQ(h.platform.count("/runs/r1/done"), 1u);
  h.stop();
  EXPECT_NE(h.logText().find("level=WARN msg=\"couldn't report the run's end — the server will "
                             "finalise it\" run=r1 error=\"unexpected status: /runs/r1/done: "
                             "404 no such run\""),
            std::string::npos)
      << h.logText();
}

// A claim that hands out a run again, while it runs or within an hour after it ended, starts
// nothing: the original keeps its place in `running`, and its end is reported once.
TEST(WorkerLoop, ARunHandedOutAgainIsNotStartedTwice) {
  Harness h;
  h.beat["slots"] = 3;
  h.start();
  h.queueJobs(json::array({jobJson("r1")}));
  h.clock->run(3s);
  ASSERT_TRUE(h.runs.waitStarted("r1"));
  h.queueJobs(json::array({jobJson("r1"), jobJson("r1")}));
  h.queueJobs(json::array({jobJson("r1")}));
  EXPECT_TRUE(h.claimsTaken());
  h.clock->run(10s);
  EXPECT_EQ(h.runs.starts("r1"), 1);
  EXPECT_FALSE(h.runs.endedByContext("r1"));
  EXPECT_EQ(h.lastBeat()["running"], json::parse(R"(["r1"])"));
  EXPECT_EQ(h.claimFrees().back(), 2) << "a copy that was not started took a slot";

  h.runs.finish("r1", DoneIn{.exitCode = 0});
  ASSERT_TRUE(h.platform.waitCount("/runs/r1/done", 1));
  EXPECT_TRUE(h.runUntil([&] { return h.lastBeat()["running"] == json::array(); }));
  h.queueJobs(json::array({jobJson("r1")}));
  h.queueJobs(json::array({jobJson("r1")}));
  EXPECT_TRUE(h.claimsTaken());
  EXPECT_EQ(h.runs.starts("r1"), 1) << "an ended run was run again";
  EXPECT_EQ(h.platform.count("/runs/r1/done"), 1u);

  // An hour on, the identifier is forgotten.
  h.clock->step(1h);
  h.queueJobs(json::array({jobJson("r1")}));
  EXPECT_TRUE(h.runUntil([&] { return h.runs.starts("r1") == 2; }, 10s));
  h.stop();
  std::string text = h.logText();
  EXPECT_EQ(occurrences(text,
                        "level=WARN msg=\"a run handed out again is not started\" run=r1 "
                        "state=running"),
            1u)
      << text;
  EXPECT_EQ(occurrences(text,
                        "level=WARN msg=\"a run handed out again is not started\" run=r1 "
                        "state=ended"),
            1u)
      << text;
  EXPECT_EQ(occurrences(text, "msg=\"run claimed\" run=r1"), 2u) << text;
}

// The runs whose end was reported are remembered for the hour through a restart (a kill -9
// included): handed out again to the next process, they are not started.
TEST(WorkerLoop, ARunEndedBeforeARestartIsNotStartedAgain) {
  jelbo::testing::TempDir keep;
  std::string dir = keep.file("work");
  {
    Harness h;
    h.cfg.Dir = dir;
    h.start();
    h.queueJobs(json::array({jobJson("r1")}));
    h.clock->run(3s);
    ASSERT_TRUE(h.runs.waitStarted("r1"));
    h.runs.finish("r1", DoneIn{.exitCode = 0});
    ASSERT_TRUE(h.platform.waitCount("/runs/r1/done", 1));
    EXPECT_TRUE(h.runUntil([&] { return h.lastBeat()["running"] == json::array(); }));
    h.stop();
  }
  // An end reported more than an hour ago is forgotten.
  std::ofstream(dir + "/ended/r-old");
  std::filesystem::last_write_time(dir + "/ended/r-old",
                                   std::filesystem::file_time_type::clock::now() - 61min);
  Harness h;
  h.cfg.Dir = dir;
  h.start();
  h.queueJobs(json::array({jobJson("r1"), jobJson("r-old")}));
  EXPECT_TRUE(h.claimsTaken());
  EXPECT_TRUE(h.runs.waitStarted("r-old"));
  EXPECT_EQ(h.runs.starts("r1"), 0);
  h.stop();
  EXPECT_NE(h.logText().find("msg=\"a run handed out again is not started\" run=r1 state=ended"),
            std::string::npos)
      << h.logText();
}

// A claim the platform does not answer is waited for in a task of its own: heartbeats keep
// their 10-second schedule and stop requests their 30 seconds, and the runs it brings in the end
// start as soon as it lands.
TEST(WorkerLoop, AHangingClaimHoldsUpNeitherHeartbeatsNorStops) {
  Harness h;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> claims{0};
  h.platform.on("/claim", [&, released](const testing::Seen&, httplib::Response& res) {
    json jobs = json::array();
    if (++claims == 1) {
      jobs.push_back(jobJson("r1"));
    } else {
      released.wait_for(20s);
      jobs.push_back(jobJson("r2"));
    }
    res.set_content(json{{"jobs", jobs}}.dump(), "application/json");
  });
  h.start();
  h.clock->run(3s);
  ASSERT_TRUE(h.runs.waitStarted("r1"));
  {
    std::lock_guard lock(h.mu);
    h.beat["stop"] = {"r1"};
  }
  h.clock->run(3s);
  ASSERT_TRUE(h.platform.waitCount("/claim", 2));  // out at 6 s, never answered
  size_t beats = h.platform.count("/heartbeat");
  h.clock->run(44s);  // 50 s: the stop seen at 10 s is more than 30 s old
  EXPECT_EQ(h.platform.count("/heartbeat"), beats + 5);
  ASSERT_TRUE(h.platform.waitCount("/runs/r1/done", 1));
  EXPECT_EQ(h.reports("r1"),
            std::vector<json>{json::parse(R"({"exitCode":143,"cancelled":true})")});
  EXPECT_EQ(h.platform.count("/claim"), 2u) << "a second claim went out beside the first";

  release.set_value();  // the clock stands still: only the claim's landing starts r2
  EXPECT_TRUE(h.runs.waitStarted("r2"));
  h.stop();
}

// Stopping does not wait for a claim that hangs: without a drain the claim is called off; with
// one, the runs it brings are the worker's and are drained like the others.
TEST(WorkerLoop, AStopDoesNotWaitForAHangingClaim) {
  for (bool drain : {false, true}) {
    SCOPED_TRACE(drain ? "drain" : "no drain");
    Harness h;
    if (drain) h.cfg.Drain = 5min;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    h.platform.on("/claim", [released](const testing::Seen&, httplib::Response& res) {
      released.wait_for(20s);
      res.set_content(json{{"jobs", {jobJson("r1")}}}.dump(), "application/json");
    });
    h.start();
    h.clock->run(3s);
    ASSERT_TRUE(h.platform.waitCount("/claim", 1));
    auto began = std::chrono::steady_clock::now();
    h.interrupt();
    if (!drain) {
      ASSERT_TRUE(eventually([&] { return bool(h.returned); }));
      EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
      release.set_value();
      h.loop.join();
      EXPECT_EQ(h.runs.starts("r1"), 0);
      continue;
    }
    h.clock->run(5s);
    EXPECT_FALSE(h.returned) << "stopped before the claim out landed";
    release.set_value();
    ASSERT_TRUE(h.runs.waitStarted("r1"));
    h.clock->run(5s);
    EXPECT_EQ(h.platform.count("/claim"), 1u) << "claimed while draining";
    h.runs.finish("r1", DoneIn{.exitCode = 0});
    EXPECT_TRUE(h.runUntil([&] { return bool(h.returned); }, 5s));
    h.loop.join();
    EXPECT_EQ(h.reports("r1"), std::vector<json>{json::parse(R"({"exitCode":0})")});
  }
}

// A claim answered 429 (or 503) with Retry-After is not sent again before that time, and never
// more than 30 seconds later; the claim tick is 3 seconds.
TEST(WorkerLoop, ClaimsPauseWhereThePlatformAsks) {
  struct Case {
    std::string retryAfter;
    int status;
    std::chrono::seconds next;  // when the second claim goes out
  } cases[] = {{"10", 429, 13s}, {"3600", 429, 33s}, {"8", 503, 11s}, {"soon", 429, 6s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    Harness h;
    h.platform.on("/claim", [&](const testing::Seen&, httplib::Response& res) {
      if (h.platform.count("/claim") == 1) {
        res.status = c.status;
        res.set_header("Retry-After", c.retryAfter);
        return;
      }
      res.set_content(R"({"jobs":[]})", "application/json");
    });
    h.start();
    h.clock->run(3s);
    ASSERT_TRUE(h.platform.waitCount("/claim", 1));
    std::this_thread::sleep_for(20ms);  // the claim lands
    h.clock->run(c.next - 4s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(h.platform.count("/claim"), 1u) << "claimed again before " << c.next.count() << "s";
    h.clock->run(1s);
    EXPECT_TRUE(h.platform.waitCount("/claim", 2));
    h.stop();
  }
}

// After a kill -9 the runs that process was executing are reported as ended by the restart,
// each once and before what it left is removed: those found by label (with the test
// container's exit code when it had ended) and those whose staging folder was left.
TEST(WorkerLoop, RunsAnEarlierProcessLeftAreReportedOnce) {
  Harness h;
  h.left = {
      {"r-exited", 0}, {"r-exited", std::nullopt}, {"r-running", std::nullopt}, {"r-reported", 0}};
  // Killed after it had reported this one's end, while removing what it made.
  std::filesystem::create_directories(h.cfg.Dir + "/ended");
  std::ofstream(h.cfg.Dir + "/ended/r-reported");
  std::filesystem::create_directories(h.cfg.Dir + "/runs/r-pulling/jelbo");
  std::filesystem::create_directories(h.cfg.Dir + "/runs/r-running");
  std::filesystem::create_directories(h.cfg.Dir + "/runs/not a run");
  std::atomic<size_t> doneAtRemoval{0};
  h.hooks.removeLabelled = [&](const core::Context&, const std::string& label) {
    doneAtRemoval = h.platform.count("/runs/*/done");
    std::lock_guard lock(h.mu);
    h.removed.push_back(label);
  };
  h.start();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(h.mu);
    return !h.removed.empty();
  }));
  EXPECT_EQ(doneAtRemoval, 3u) << "removed before it was reported";
  const std::string restarted = R"("error":"The runner restarted while the run was in progress")";
  EXPECT_EQ(h.reports("r-exited"),
            std::vector<json>{json::parse(R"({"exitCode":0,)" + restarted + "}")});
  for (const char* id : {"r-running", "r-pulling"})
    EXPECT_EQ(h.reports(id),
              std::vector<json>{json::parse(R"({"exitCode":null,)" + restarted + "}")})
        << id;
  EXPECT_EQ(h.platform.seen("/runs/r-running/done").at(0).authorization, "Bearer wtok");
  EXPECT_EQ(h.platform.count("/runs/r-reported/done"), 0u) << "its end was reported twice";
  for (const char* id : {"r-exited", "r-running", "r-pulling"})
    EXPECT_TRUE(std::filesystem::exists(h.cfg.Dir + "/ended/" + std::string(id))) << id;
  {
    std::lock_guard lock(h.mu);
    EXPECT_EQ(h.listed, std::vector<std::string>{"space.jelbo.worker=w-1"});
  }

  // Handed out again, such a run is not started; a later sweep (the engine came back) reports
  // nothing again.
  h.queueJobs(json::array({jobJson("r-running")}));
  {
    std::lock_guard lock(h.mu);
    h.engineUp = false;
  }
  h.clock->step(5min);  // the engine is asked again
  {
    std::lock_guard lock(h.mu);
    h.engineUp = true;
  }
  EXPECT_TRUE(h.runUntil([&] {
    std::lock_guard lock(h.mu);
    return h.removed.size() >= 4;
  })) << h.logText();
  EXPECT_EQ(h.platform.count("/runs/*/done"), 3u);
  EXPECT_EQ(h.runs.starts("r-running"), 0);
  h.stop();
  std::string text = h.logText();
  EXPECT_NE(text.find("msg=\"reported a run an earlier process left\" run=r-exited exit_code=0"),
            std::string::npos)
      << text;
}

TEST(WorkerHelpers, LeftRunFromInspect) {
  struct Case {
    const char* output;
    std::optional<LeftRun> want;
  } cases[] = {
      {"r1\t/jelbo-run-r1\texited\t3", LeftRun{"r1", 3}},
      {"r1\tjelbo-run-r1\tstopped\t0", LeftRun{"r1", 0}},  // podman's names have no slash
      {"r1\t/jelbo-run-r1\trunning\t0", LeftRun{"r1", std::nullopt}},
      {"r1\t/jelbo-run-r1-proxy\texited\t3", LeftRun{"r1", std::nullopt}},
      {"r1\t/jelbo-run-r1\texited\tnone", LeftRun{"r1", std::nullopt}},
      {"\t/other\texited\t0", std::nullopt},
      {"<no value>\t/other\texited\t0", std::nullopt},
      {"../r1\t/x\texited\t0", std::nullopt},
      {"r1?stop=1\t/x\texited\t0", std::nullopt},
      {"r1\t/jelbo-run-r1\texited", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto got = leftRunOf(c.output);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->runId, c.want->runId);
    EXPECT_EQ(got->exitCode, c.want->exitCode);
  }
  EXPECT_TRUE(plainRunId("0b6a7c2e-1f3d-4e5a-9b8c-7d6e5f4a3b2c"));
  EXPECT_FALSE(plainRunId(std::string(129, 'a')));
  EXPECT_FALSE(plainRunId(".."));
}

}  // namespace
}  // namespace jelbo::worker
