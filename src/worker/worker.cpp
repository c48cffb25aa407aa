#include "worker/worker.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/files.hpp"
#include "sys/files.hpp"
#include "sys/host.hpp"
#include "sys/paths.hpp"
#include "worker/exec.hpp"
#include "worker/exec_internal.hpp"
#include "worker/loop.hpp"
#include "worker/protocol.hpp"

namespace jelbo::worker {

namespace {

using namespace std::chrono_literals;

constexpr auto kClaimEvery = 3s;
constexpr auto kHeartbeatEvery = 10s;
constexpr auto kCheckEvery = 1s;
constexpr auto kHeartbeatDeadline = 20s;
constexpr auto kClaimDeadline = 60s;
constexpr auto kDoneDeadline = 120s;
constexpr int kDoneAttempts = 8;
constexpr auto kStopGrace = 30s;
constexpr auto kEngineCacheFor = 5min;
constexpr auto kSandboxCacheFor = 5min;
// How long an ended run's identifier is remembered: a claim that hands it out again within that
// time does not start it a second time.
constexpr auto kRememberEnded = 1h;
// The longest pause between claims that an answer's Retry-After can ask for.
constexpr auto kMaxClaimPause = 30s;

constexpr const char* kShutdownError = "The worker shut down while the run was in progress";
constexpr const char* kRestartError = "The runner restarted while the run was in progress";

// The operating system and processor the executable was built for, named the way the platform
// lists them.
constexpr const char* kBuildOS =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "darwin";
#elif defined(_WIN32)
    "windows";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "unknown";
#endif

constexpr const char* kBuildArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
        "ppc64le";
#elif defined(__s390x__)
        "s390x";
#else
        "unknown";
#endif

// Uses the steady clock, so changes to the system's wall time move no deadline. Callers take a
// false return from sleepUntil to mean that the context ended before the time came.
class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(const core::Context& ctx, TimePoint t) const override {
    return ctx.sleepFor(t - now());
  }
};

std::string boolText(bool b) {
  return b ? "true" : "false";
}

// The next tick of a ticker that drops the ticks nobody took, like a wall clock's.
void advance(TimePoint& next, std::chrono::nanoseconds every, TimePoint now) {
  while (next <= now) next += every;
}

// Why the worker ended a run before its container did.
enum class EndReason { None, Cancelled, Timeout };

struct ActiveRun {
  core::Context ctx;  // the run's own context; cancelling it ends the run
  std::optional<TimePoint> stopAt;
  EndReason stopped = EndReason::None;
  bool handedAgain = false;  // a second hand-out of it has been logged
};

struct EndedRun {
  TimePoint at;
  bool handedAgain = false;
};

// What a claim brought back: its jobs, and how long the platform asked to be left alone.
struct Claimed {
  std::vector<Job> jobs;
  std::optional<std::chrono::seconds> pause;
};

std::vector<LeftRun> listLeftRuns(const core::Context& ctx, const engine::Engine& engine,
                                  const std::string& label) {
  std::vector<LeftRun> runs;
  auto ids = engine.output(ctx, std::nullopt, {"ps", "-aq", "--filter", "label=" + label});
  if (!ids) return runs;
  std::istringstream list(*ids);
  for (std::string id; list >> id;) {
    // One at a time: a container removed meanwhile fails its own inspect only.
    auto out = engine.output(ctx, std::nullopt, {"inspect", "--format", kLeftRunFormat, id});
    if (!out) continue;
    if (auto run = leftRunOf(*out)) runs.push_back(std::move(*run));
  }
  return runs;
}

class WorkerImpl final : public Worker {
 public:
  WorkerImpl(Config cfg, core::Logger log, std::string self, Hooks hooks)
      : cfg_(std::move(cfg)),
        clock_(hooks.clock ? hooks.clock : realClock()),
        api_(cfg_.ServerURL, cfg_.Token, hooks.http,
             [clock = clock_](const core::Context& ctx, std::chrono::nanoseconds d) {
               return clock->sleepUntil(
                   ctx, clock->now() + std::chrono::duration_cast<TimePoint::duration>(d));
             }),
        docker_(cfg_.Docker),
        log_(std::move(log)),
        self_(std::move(self)),
        hooks_(std::move(hooks)) {
    if (!hooks_.runJob) hooks_.runJob = runContainer;
    if (!hooks_.serverVersion)
      hooks_.serverVersion = [this](const core::Context& ctx) {
        return docker_.serverVersion(ctx);
      };
    if (!hooks_.probe)
      hooks_.probe = [this](const core::Context& ctx) {
        return probeSandbox(ctx, cfg_, docker_, self_);
      };
    if (!hooks_.leftRuns)
      hooks_.leftRuns = [this](const core::Context& ctx, const std::string& label) {
        return listLeftRuns(ctx, docker_, label);
      };
    if (!hooks_.removeLabelled)
      hooks_.removeLabelled = [this](const core::Context& ctx, const std::string& label) {
        docker_.removeLabelled(ctx, label);
      };
    if (!hooks_.removeEndedProbes)
      hooks_.removeEndedProbes = [this](const core::Context& ctx) {
        docker_.removeEndedProbes(ctx);
      };
    docker_.onUnreachable([this](const core::Error& err) { engineUnreachable(err); });
    env_.cfg = &cfg_;
    env_.engine = &docker_;
    env_.self = self_;
    env_.hurry = cfg_.Hurry;
    env_.sandboxStatus = [this](const core::Context& ctx) { return sandboxStatus(ctx); };
  }

  core::Status Run(const core::Context& ctx) override;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void heartbeat(const core::Context& ctx);
  // Sends a claim when one may go out; false while the sweep holds claims back.
  bool startClaim(const core::Context& runCtx);
  void startSweep(const core::Context& ctx, const std::string& workerId);
  void reportLeftRuns(const core::Context& ctx, const std::string& label,
                      const std::vector<std::string>& staged);
  void enforceStops();
  void start(const core::Context& runCtx, Job job);
  void execute(const core::Context& runCtx, const Job& job, std::shared_ptr<ActiveRun> run,
               const std::string& workerId);
  int runCount();
  std::string checkDocker(const core::Context& ctx);
  void engineUnreachable(const core::Error& err);
  void sweepStaging();
  void readEnded();
  // Where a run whose end the platform took is remembered, for an hour and across restarts.
  std::string endedMark(const std::string& runId) const;
  void markEnded(const std::string& runId) const;
  SandboxState sandboxStatus(const core::Context& ctx);
  void reap(bool all);

  Config cfg_;
  std::shared_ptr<Clock> clock_;
  ProtocolClient api_;
  engine::Engine docker_;
  core::Logger log_;
  std::string self_;
  Hooks hooks_;
  RunEnv env_;

  // Not held while the server or the engine is asked, since those calls can last long and
  // heartbeats, claims and run ends would all wait behind them.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ActiveRun>> running_;
  std::string id_, name_;
  int slots_ = 0;
  bool enabled_ = false;
  bool cleaned_ = false;  // leftovers swept since the engine last became usable
  SandboxState sbState_;
  std::optional<TimePoint> sbChecked_;
  // Under mu_: empty while the engine is not usable. checkDocker sets it; a run's engine command
  // that cannot reach the engine clears it at once, so no more runs are claimed.
  std::string dockerVersion_;
  bool engineLost_ = false;  // set with the version cleared; cleared by a check that succeeds
  // The loop's alone.
  std::optional<TimePoint> dockerChecked_;
  bool dockerWarned_ = false;

  std::vector<Task> tasks_;  // the loop's alone
  core::Context wake_;       // under mu_: ended to wake the loop's current sleep
  bool slotFreed_ = false;   // under mu_: a run ended since the loop last looked
  // Under mu_: runs that ended lately, by identifier (see kRememberEnded).
  std::map<std::string, EndedRun> ended_;

  // A claim runs in a task of its own, so that one the platform is slow to answer holds up
  // neither heartbeats nor stop requests. At most one is out at a time; until it lands no run
  // starts, so the free slots it asked for stay free. The loop's alone, but for claimed_.
  std::thread claimer_;
  core::Context claimCtx_;
  bool claimOut_ = false;
  bool claimWanted_ = false;
  std::optional<TimePoint> claimPause_;  // no claim before this
  std::optional<Claimed> claimed_;       // under mu_: set when the claim out lands

  // The sweep of leftovers runs in a task of its own too (it may report runs, which is retried
  // for minutes); claims wait until it is over. The loop's alone, but for sweeping_.
  std::thread sweeper_;
  core::Context sweepCtx_;
  bool sweeping_ = false;                 // under mu_
  bool holdClaims_ = false;               // a sweep waits for the claim out to land
  bool leftReported_ = false;             // the runs an earlier process left have been reported
  std::vector<std::string> staged_;       // runs whose staging folders an earlier process left
  std::set<std::string> reportedBefore_;  // runs whose end an earlier process had reported
};

core::Status WorkerImpl::Run(const core::Context& ctx) {
#if !defined(__linux__)
  // Elsewhere the running executable cannot serve as the agent of a Linux container.
  if (cfg_.Self.empty())
    log_.warn(
        "the worker copies itself into Linux test containers — run a linux build of "
        "jelbo-test-agent",
        {{"os", kBuildOS}});
#endif
  log_.info("jelbo worker starting",
            {{"server", cfg_.ServerURL}, {"version", cfg_.Version}, {"dir", cfg_.Dir}});

  // With a drain period the runs must outlive ctx, so they get a context of their own.
  bool drainable = cfg_.Drain > core::Duration::zero();
  core::Context runCtx = drainable ? core::Context::detached() : ctx;
  auto cancelRuns = [&] {
    if (drainable) runCtx.cancel();
  };

  readEnded();
  sweepStaging();
  TimePoint begin = clock_->now();
  TimePoint nextClaim = begin + kClaimEvery;
  TimePoint nextBeat = begin + kHeartbeatEvery;
  TimePoint nextCheck = begin + kCheckEvery;
  std::optional<TimePoint> drainAt;
  heartbeat(runCtx);

  while (true) {
    if (drainAt && runCount() == 0 && !claimOut_) {
      log_.info("jelbo worker stopped");
      break;
    }
    reap(false);
    TimePoint wake = std::min({nextClaim, nextBeat, nextCheck});
    if (drainAt) wake = std::min(wake, *drainAt);
    // A run that ends wakes the loop through `woken`, so its slot is claimed again at once.
    const core::Context& until = drainAt ? cfg_.Hurry : ctx;
    core::Context woken = until.withCancel();
    {
      std::lock_guard lock(mu_);
      wake_ = woken;
      if (slotFreed_ || claimed_) woken.cancel();
    }
    bool slept = clock_->sleepUntil(woken, wake);
    bool freed;
    std::optional<Claimed> landed;
    {
      std::lock_guard lock(mu_);
      freed = slotFreed_;
      slotFreed_ = false;
      landed.swap(claimed_);
    }
    if (landed) {
      // Runs handed out are started even while draining: they are this worker's now.
      claimer_.join();
      claimOut_ = false;
      if (landed->pause)
        claimPause_ = clock_->now() + std::min<TimePoint::duration>(*landed->pause, kMaxClaimPause);
      for (Job& job : landed->jobs) start(runCtx, std::move(job));
    }
    // Woken by a run's end or a claim, not told to stop.
    if (!slept && !until.done()) slept = true;
    if (!slept) {
      if (drainAt) {
        log_.warn("stopping at once: ending the runs", {{"runs", std::to_string(runCount())}});
        cancelRuns();
        break;
      }
      int runs = runCount();
      // A claim out may bring runs: they are drained like the others.
      if (drainable && (runs > 0 || claimOut_)) {
        log_.info("jelbo worker stopping: finishing the runs it has",
                  {{"runs", std::to_string(runs)}, {"up to", core::formatDuration(cfg_.Drain)}});
        drainAt = clock_->now() + std::chrono::duration_cast<TimePoint::duration>(cfg_.Drain);
        continue;
      }
      log_.info("jelbo worker stopping");
      break;
    }
    TimePoint now = clock_->now();
    if (drainAt && now >= *drainAt) {
      log_.warn("the runs did not finish in time; ending them",
                {{"runs", std::to_string(runCount())}});
      cancelRuns();
      break;
    }
    if (now >= nextClaim || freed) {
      advance(nextClaim, kClaimEvery, now);
      claimWanted_ = true;
    }
    if (claimWanted_ && !claimOut_ && !drainAt && (!claimPause_ || now >= *claimPause_)) {
      claimWanted_ = !startClaim(runCtx);
    }
    if (now >= nextBeat) {
      advance(nextBeat, kHeartbeatEvery, now);
      heartbeat(runCtx);
      enforceStops();
    }
    if (now >= nextCheck) advance(nextCheck, kCheckEvery, now);
  }
  // A claim still out is called off; runs it brought all the same are reported as ended by the
  // stop, without being started.
  std::optional<Claimed> late;
  if (claimOut_) {
    claimCtx_.cancel();
    claimer_.join();
    std::lock_guard lock(mu_);
    late.swap(claimed_);
  }
  if (sweeper_.joinable()) {
    sweepCtx_.cancel();
    sweeper_.join();
  }
  cancelRuns();
  if (late)
    for (Job& job : late->jobs) start(runCtx, std::move(job));
  reap(true);
  return {};
}

// Staging folders hold a copy of the agent and, during a pull, registry credentials: those of a
// process that was killed are removed before anything new is staged. One process serves from a
// working directory at a time, so none of them belongs to a live run; their names are the runs
// that process was executing, reported with what it left on the engine.
void WorkerImpl::sweepStaging() {
  std::error_code ec;
  std::filesystem::path runs = std::filesystem::path(cfg_.Dir) / "runs";
  for (const auto& entry : std::filesystem::directory_iterator(runs, ec)) {
    std::string name = entry.path().filename().string();
    if (plainRunId(name)) staged_.push_back(name);
    std::error_code rmErr;
    std::filesystem::remove_all(entry.path(), rmErr);
    if (rmErr)
      log_.warn("couldn't remove a run's leftover staging folder",
                {{"path", entry.path().string()}, {"error", rmErr.message()}});
  }
}

std::string WorkerImpl::endedMark(const std::string& runId) const {
  return core::joinPath(core::joinPath(cfg_.Dir, "ended"), runId);
}

void WorkerImpl::markEnded(const std::string& runId) const {
  if (!plainRunId(runId)) return;
  std::error_code ec;
  std::filesystem::create_directories(core::joinPath(cfg_.Dir, "ended"), ec);
  std::ofstream(endedMark(runId));
}

// The runs whose end an earlier process reported within the hour: a claim that hands one out
// again does not start it, and the restart does not report it again (with another outcome) when
// the process was killed while removing what it made. Older marks are dropped.
void WorkerImpl::readEnded() {
  std::error_code ec;
  auto sysNow = std::filesystem::file_time_type::clock::now();
  TimePoint now = clock_->now();
  for (const auto& entry :
       std::filesystem::directory_iterator(core::joinPath(cfg_.Dir, "ended"), ec)) {
    std::string name = entry.path().filename().string();
    std::error_code timeErr;
    auto age = sysNow - entry.last_write_time(timeErr);
    if (!plainRunId(name) || timeErr || age >= kRememberEnded || age < decltype(age)::zero()) {
      std::filesystem::remove(entry.path(), timeErr);
      continue;
    }
    reportedBefore_.insert(name);
    ended_[name] = EndedRun{now - std::chrono::duration_cast<TimePoint::duration>(age)};
  }
}

void WorkerImpl::reap(bool all) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (all || it->finished->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

int WorkerImpl::runCount() {
  std::lock_guard lock(mu_);
  return static_cast<int>(running_.size());
}

void WorkerImpl::heartbeat(const core::Context& ctx) {
  HeartbeatIn in;
  in.hostname = sys::hostName();
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, run] : running_) in.running.push_back(id);
  }
  in.dockerVersion = checkDocker(ctx);
  in.os = kBuildOS;
  in.arch = kBuildArch;
  in.version = cfg_.Version;
  in.cpus = sys::usableCpus();
  in.memoryMb = sys::totalMemoryMB();
  if (!in.dockerVersion.empty()) {
    SandboxState sb = sandboxStatus(ctx);
    in.sandboxEngine = sb.Engine;
    in.sandboxLevel = sb.Level;
    in.sandboxNote = sb.Note;
  }

  auto out = api_.heartbeat(ctx.withTimeout(kHeartbeatDeadline), in);
  if (hooks_.contact && !ctx.done())
    hooks_.contact("heartbeat", out ? core::Status() : core::fail(out.error()));
  if (!out) {
    if (!ctx.done()) log_.warn("heartbeat failed", {{"error", out.error().text()}});
    return;
  }
  bool knewId, sweep;
  {
    std::lock_guard lock(mu_);
    knewId = !id_.empty();
    id_ = out->workerId;
    name_ = out->name;
    slots_ = out->slots;
    enabled_ = out->enabled;
    TimePoint now = clock_->now();
    for (const auto& id : out->stop) {
      auto it = running_.find(id);
      if (it != running_.end() && !it->second->stopAt) it->second->stopAt = now;
    }
    // Without an identifier there is no label to clear yet; the next reply may bring one. The
    // containers of runs still going carry the label too: the sweep waits until there are none,
    // and for a claim that may bring some.
    bool due = !cleaned_ && !out->workerId.empty() && running_.empty() && !dockerVersion_.empty() &&
               !sweeping_;
    sweep = due && !claimOut_;
    holdClaims_ = due && claimOut_;
    if (sweep) {
      cleaned_ = true;
      sweeping_ = true;
    }
  }
  if (!knewId)
    log_.info("connected", {{"worker", out->name},
                            {"group", out->group},
                            {"slots", std::to_string(out->slots)},
                            {"enabled", boolText(out->enabled)}});
  if (sweep) startSweep(ctx, out->workerId);
}

void WorkerImpl::startSweep(const core::Context& ctx, const std::string& workerId) {
  if (sweeper_.joinable()) sweeper_.join();  // over: sweeping_ was clear
  // Only the first sweep finds runs of an earlier process; later ones (after the engine was
  // lost) find what this process has already reported.
  std::vector<std::string> staged;
  bool reportLeft = !leftReported_;
  if (reportLeft) staged.swap(staged_);
  leftReported_ = true;
  sweepCtx_ = ctx.withCancel();
  sweeper_ = std::thread([this, ctx = sweepCtx_, label = workerLabel(workerId), reportLeft,
                          staged = std::move(staged)] {
    if (reportLeft) reportLeftRuns(ctx, label, staged);
    hooks_.removeLabelled(ctx, label);
    // Probe networks of a process killed while probing.
    hooks_.removeEndedProbes(ctx);
    // A claim held back by the sweep goes out now.
    std::lock_guard lock(mu_);
    sweeping_ = false;
    wake_.cancel();
  });
}

// A process killed mid-run (kill -9, a crash, a power cut) never reported its runs; the platform
// would wait for them until it gives up. Each is reported once, before its containers go, with
// the test container's exit code when it had one.
void WorkerImpl::reportLeftRuns(const core::Context& ctx, const std::string& label,
                                const std::vector<std::string>& staged) {
  std::map<std::string, std::optional<int>> left;
  for (const LeftRun& run : hooks_.leftRuns(ctx, label)) {
    auto& code = left[run.runId];
    if (run.exitCode) code = run.exitCode;
  }
  for (const std::string& id : staged) left.try_emplace(id);
  for (const std::string& id : reportedBefore_) left.erase(id);
  std::vector<std::thread> reports;
  for (const auto& [id, code] : left) {
    reports.emplace_back([this, ctx, id, code] {
      core::Logger log = log_.with("run", id);
      DoneIn report{.exitCode = code, .error = kRestartError};
      if (auto st = api_.done(ctx.withTimeout(kDoneDeadline), id, report, kDoneAttempts); !st) {
        log.warn("couldn't report the run's end — the server will finalise it",
                 {{"error", st.error().text()}});
        return;
      }
      // Ended as far as the platform knows: handed out again, it is not started. (One the
      // platform does not take as this worker's may well come back as a fresh run.)
      {
        std::lock_guard lock(mu_);
        ended_[id] = EndedRun{clock_->now()};
      }
      markEnded(id);
      log.info("reported a run an earlier process left",
               {{"exit_code", code ? std::to_string(*code) : "none"}});
    });
  }
  for (auto& t : reports) t.join();
}

std::string WorkerImpl::checkDocker(const core::Context& ctx) {
  TimePoint now = clock_->now();
  {
    std::lock_guard lock(mu_);
    // An empty version defeats the cache, so an engine lost a minute ago is asked again at the
    // next heartbeat and not after five minutes.
    if (dockerChecked_ && now - *dockerChecked_ < kEngineCacheFor && !dockerVersion_.empty())
      return dockerVersion_;
  }
  auto version = hooks_.serverVersion(ctx);
  dockerChecked_ = clock_->now();
  if (!version || version->empty()) {
    if (!dockerWarned_) {
      std::string why = version ? "the engine reported no server version" : version.error().text();
      log_.error("docker is not usable — this worker won't take runs until it is",
                 {{"error", why}});
      dockerWarned_ = true;
    }
    std::lock_guard lock(mu_);
    dockerVersion_.clear();
    engineLost_ = true;
    return {};
  }
  std::lock_guard lock(mu_);
  if (dockerWarned_ || engineLost_) log_.info("docker is usable again", {{"version", *version}});
  // What the engine kept of runs it lost (containers, networks, volumes, and the guard rules
  // kept for them) is swept again once it answers.
  if (engineLost_) cleaned_ = false;
  dockerWarned_ = false;
  engineLost_ = false;
  dockerVersion_ = *version;
  return dockerVersion_;
}

// Several runs can hit the same outage at once: the first one in finds a version, clears it and
// logs, while the others find it empty and stay silent.
void WorkerImpl::engineUnreachable(const core::Error& err) {
  bool was;
  {
    std::lock_guard lock(mu_);
    was = !dockerVersion_.empty();
    dockerVersion_.clear();
    engineLost_ = true;
  }
  if (was)
    log_.error("the container engine cannot be reached — no runs are claimed until it answers",
               {{"error", trimNote(err)}});
}

// Called by the heartbeat and, through env_, on behalf of a job. The probe runs without mu_, so
// callers that find the cache stale together each probe, and the last to finish sets the stored
// state. A state with an empty Level is not served from the cache.
SandboxState WorkerImpl::sandboxStatus(const core::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (sbChecked_ && clock_->now() - *sbChecked_ < kSandboxCacheFor && !sbState_.Level.empty())
      return sbState_;
  }
  SandboxState st = hooks_.probe(ctx);
  std::lock_guard lock(mu_);
  sbState_ = st;
  sbChecked_ = clock_->now();
  return st;
}

void WorkerImpl::enforceStops() {
  std::lock_guard lock(mu_);
  TimePoint now = clock_->now();
  for (auto& [id, run] : running_) {
    // A stop noted at second 100 leaves the run alone up to and including second 130. A run that
    // was already stopped or timed out keeps its first reason and is not cancelled again here.
    if (!run->stopAt || run->stopped != EndReason::None || now - *run->stopAt <= kStopGrace)
      continue;
    log_.info("stopping run", {{"run", id}});
    run->stopped = EndReason::Cancelled;
    run->ctx.cancel();
  }
}

bool WorkerImpl::startClaim(const core::Context& runCtx) {
  int active, slots;
  bool allowed;
  {
    std::lock_guard lock(mu_);
    if (sweeping_ || holdClaims_) return false;
    active = static_cast<int>(running_.size());
    slots = slots_;
    allowed = !id_.empty() && enabled_ && !dockerVersion_.empty();
  }
  int free = slots - active;
  if (!allowed || free <= 0) return true;
  claimCtx_ = runCtx.withCancel();
  claimOut_ = true;
  claimer_ = std::thread([this, ctx = claimCtx_, free] {
    Claimed got;
    auto jobs = api_.claim(ctx.withTimeout(kClaimDeadline), free);
    if (hooks_.contact && !ctx.done())
      hooks_.contact("claim", jobs ? core::Status() : core::fail(jobs.error()));
    if (jobs) {
      got.jobs = std::move(*jobs);
    } else {
      if (!ctx.done()) log_.warn("claim failed", {{"error", jobs.error().text()}});
      if (const auto* asked = core::as<RetryAfter>(jobs.error())) got.pause = asked->wait;
    }
    std::lock_guard lock(mu_);
    claimed_ = std::move(got);
    wake_.cancel();
  });
  return true;
}

void WorkerImpl::start(const core::Context& runCtx, Job job) {
  // The run counts as active from here, so the next claim already sees its slot taken.
  auto run = std::make_shared<ActiveRun>();
  run->ctx = runCtx.withCancel();
  std::string workerId;
  // A run handed out again, while it runs or after it ended, is not started a second time: the
  // copy would take over the first one's staging folder, network and proxy.
  enum class Again { No, Running, Ended, Told } again = Again::No;
  {
    std::lock_guard lock(mu_);
    TimePoint now = clock_->now();
    std::erase_if(ended_, [&](const auto& e) {
      if (now - e.second.at < kRememberEnded) return false;
      std::error_code ec;
      std::filesystem::remove(endedMark(e.first), ec);
      return true;
    });
    bool* told = nullptr;
    if (auto it = running_.find(job.runId); it != running_.end()) {
      told = &it->second->handedAgain;
      again = Again::Running;
    } else if (auto e = ended_.find(job.runId); e != ended_.end()) {
      told = &e->second.handedAgain;
      again = Again::Ended;
    }
    if (told && *told) again = Again::Told;
    if (told) *told = true;
    if (again == Again::No) {
      running_[job.runId] = run;
      workerId = id_;
    }
  }
  if (again != Again::No) {
    if (again != Again::Told)
      log_.warn("a run handed out again is not started",
                {{"run", job.runId}, {"state", again == Again::Running ? "running" : "ended"}});
    return;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread t([this, runCtx, job = std::move(job), run, workerId, finished] {
    execute(runCtx, job, run, workerId);
    finished->store(true);
  });
  tasks_.push_back({std::move(t), std::move(finished)});
}

void WorkerImpl::execute(const core::Context& runCtx, const Job& job,
                         std::shared_ptr<ActiveRun> run, const std::string& workerId) {
  core::Logger log = log_.with("run", job.runId);
  log.info("run claimed", {{"image", job.image}});
  if (cfg_.OnEvent) cfg_.OnEvent({.Kind = "claimed", .RunID = job.runId, .Image = job.image});

  // The run deadline: a timer task that ends the run unless it finishes first.
  core::Context timerCtx = core::Context::detached();
  TimePoint due = clock_->now() + runDeadline(job.timeoutSeconds);
  std::thread timer([this, timerCtx, due, run] {
    if (!clock_->sleepUntil(timerCtx, due)) return;
    {
      std::lock_guard lock(mu_);
      if (run->stopped == EndReason::None) run->stopped = EndReason::Timeout;
    }
    run->ctx.cancel();
  });

  RunEnv env = env_;
  env.progress = [this, runId = job.runId](const core::Context& ctx, const std::string& message) {
    (void)api_.progress(ctx, runId, message);
  };
  // The end is reported as soon as it is known: the run's clean-up (containers, sandbox,
  // staging directory) may follow it, before the run's slot is free again.
  bool reported = false;
  auto finish = [&](DoneIn report) {
    reported = true;
    EndReason stopped;
    {
      std::lock_guard lock(mu_);
      stopped = run->stopped;
    }
    switch (stopped) {
      case EndReason::Cancelled:
        report = DoneIn{.exitCode = report.exitCode, .cancelled = true};
        break;
      case EndReason::Timeout:
        report = DoneIn{.exitCode = report.exitCode, .timedOut = true};
        break;
      case EndReason::None:
        if (runCtx.done()) report = DoneIn{.exitCode = report.exitCode, .error = kShutdownError};
        break;
    }

    // The report outlives the run's cancellation: a run ended by shutdown is still reported.
    core::Context reportCtx = core::Context().withTimeout(kDoneDeadline);
    if (auto st = api_.done(reportCtx, job.runId, report, kDoneAttempts); !st) {
      log.warn("couldn't report the run's end — the server will finalise it",
               {{"error", st.error().text()}});
    } else {
      markEnded(job.runId);
    }

    if (cfg_.OnEvent)
      cfg_.OnEvent({.Kind = "finished",
                    .RunID = job.runId,
                    .Image = job.image,
                    .ExitCode = report.exitCode,
                    .Error = report.error,
                    .TimedOut = report.timedOut,
                    .Cancelled = report.cancelled});
    log.info("run finished",
             {{"exit_code", report.exitCode ? std::to_string(*report.exitCode) : "none"},
              {"error", report.error},
              {"cancelled", boolText(report.cancelled)},
              {"timed_out", boolText(report.timedOut)}});
    reportCtx.cancel();
  };
  env.ended = [&](const DoneIn& report) {
    if (!reported) finish(report);
  };
  // A run that reaches a worker already stopping is only reported.
  env.ended(run->ctx.done() ? DoneIn{} : hooks_.runJob(env, run->ctx, job, workerId, log));

  timerCtx.cancel();
  timer.join();
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(job.runId);
    if (it != running_.end() && it->second == run) running_.erase(it);
    ended_[job.runId] = EndedRun{clock_->now()};
    slotFreed_ = true;
    wake_.cancel();
  }
  run->ctx.cancel();
}

}  // namespace

std::shared_ptr<Clock> realClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

// Takes at least 30 seconds and adds two minutes: 600 gives 720, while 0 or a negative value gives
// 150.
std::chrono::seconds runDeadline(std::int64_t timeoutSeconds) {
  return std::chrono::seconds(std::max<std::int64_t>(timeoutSeconds, 30) + 120);
}

bool plainRunId(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::optional<LeftRun> leftRunOf(std::string_view inspectOutput) {
  std::vector<std::string_view> parts;
  for (std::string_view rest = inspectOutput;;) {
    auto tab = rest.find('\t');
    parts.push_back(rest.substr(0, tab));
    if (tab == std::string_view::npos) break;
    rest = rest.substr(tab + 1);
  }
  if (parts.size() != 4 || !plainRunId(parts[0])) return std::nullopt;
  LeftRun run{.runId = std::string(parts[0])};
  std::string_view name = parts[1];
  if (name.starts_with('/')) name.remove_prefix(1);  // docker names begin with one
  // Only the test container's exit code is the run's; the egress proxy carries the label too.
  if (name == containerName(run.runId) && (parts[2] == "exited" || parts[2] == "stopped")) {
    int code = 0;
    auto [end, ec] = std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), code);
    if (ec == std::errc() && end == parts[3].data() + parts[3].size()) run.exitCode = code;
  }
  return run;
}

core::Status Config::Complete() {
  std::vector<std::string> missing;
  if (ServerURL.empty()) missing.push_back("JELBO_SERVER_URL");
  if (Token.empty()) missing.push_back("JELBO_WORKER_TOKEN");
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    return core::fail(core::wrapw(core::Error(ErrMissingConfiguration), "%w: {}", names));
  }
  while (!ServerURL.empty() && ServerURL.back() == '/') ServerURL.pop_back();
  if (CallbackURL.empty()) CallbackURL = ServerURL;
  if (Dir.empty()) Dir = core::joinPath(sys::tempDir(core::processEnv()), "jelbo-worker");
  if (Docker.empty()) Docker = "docker";
  return {};
}

core::Result<std::unique_ptr<Worker>> newWorker(Config cfg, core::Logger log, Hooks hooks) {
  std::string self = cfg.Self;
  if (self.empty()) {
    auto exe = sys::executablePath();
    if (!exe) return core::fail(core::wrapw(exe.error(), "locate own executable: %w"));
    std::error_code ec;
    auto resolved = std::filesystem::canonical(*exe, ec);
    if (ec) return core::fail(core::errorf("resolve own executable: {}", ec.message()));
    self = resolved.string();
  }
  if (cfg.AgentArgs.empty()) cfg.AgentArgs = {"run"};
  if (auto st = sys::makeDirs(cfg.Dir, 0700); !st)
    return core::fail(core::wrapw(st.error(), "create {}: %w", cfg.Dir));
  // The staging directories hold the agent that goes into containers and pull credentials: a
  // directory someone else made under a shared temporary path (or a link put there in its place)
  // must not be used.
  if (!cfg.Dir.empty() && !sys::isOwnDirectory(cfg.Dir))
    return core::fail(core::errorf("create {}: the directory belongs to another user", cfg.Dir));
  return std::unique_ptr<Worker>(std::make_unique<WorkerImpl>(std::move(cfg), std::move(log),
                                                              std::move(self), std::move(hooks)));
}

core::Result<std::unique_ptr<Worker>> New(Config cfg, core::Logger log) {
  return newWorker(std::move(cfg), std::move(log), {});
}

}  // namespace jelbo::worker
