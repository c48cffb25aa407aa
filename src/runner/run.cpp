/*
 * Serves from a runner directory until the context ends: it loads the saved state, finds the
 * engine, opens the log, claims the pid file and then runs the agent box, the test worker or both.
 * Status lines go through one Sayer, whose lock keeps those of the worker, the box and the stop
 * notice apart. ContactWatch follows the platform's answers and can end the run when the token
 * keeps being refused. Guards in serveFrom undo the steps in reverse, and Run adds a record of any
 * failure to the runner's log.
 */
#include "runner/run.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/fspath.hpp"
#include "core/strings.hpp"
#include "core/table.hpp"
#include "core/time.hpp"
#include "runner/agents.hpp"
#include "sys/files.hpp"
#include "worker/loop.hpp"

namespace jelbo::runner {

using core::fail;

namespace {

// Writes "HH:MM:SS  message\n" in one call, so lines of concurrent runs never mix.
class Sayer {
 public:
  Sayer(std::ostream* out, std::function<core::SysTime()> now) : out_(out), now_(std::move(now)) {}
  void operator()(const std::string& msg) const {
    if (out_ == nullptr) return;
    core::SysTime t = now_ ? now_() : std::chrono::system_clock::now();
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    // If the local time cannot be had, a default time is shown and the message still goes out.
    std::tm tm = core::localTime(tt).value_or(core::BrokenTime{}).tm;
    raw(fmt::format("{:02}:{:02}:{:02}  {}\n", tm.tm_hour, tm.tm_min, tm.tm_sec, msg));
  }
  // Writes text as it stands, under the same lock.
  void raw(const std::string& text) const {
    if (out_ == nullptr) return;
    std::lock_guard lock(mu_);
    out_->write(text.data(), static_cast<std::streamsize>(text.size()));
    out_->flush();
  }

 private:
  std::ostream* out_;
  std::function<core::SysTime()> now_;
  mutable std::mutex mu_;
};

// A stream for another writer of status lines (the agent box): each whole line goes out through
// the Sayer's lock, so it never lands inside a run's line.
class SayerLines final : public std::streambuf {
 public:
  explicit SayerLines(std::shared_ptr<Sayer> say) : say_(std::move(say)) {}

 protected:
  // Collects characters until a newline comes, so "pull" followed by "ing" and a newline goes out
  // as one line. Text without a newline waits in line_.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    line_.push_back(traits_type::to_char_type(c));
    if (line_.back() == '\n') {
      say_->raw(line_);
      line_.clear();
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
    return n;
  }

 private:
  std::shared_ptr<Sayer> say_;
  std::string line_;
};

std::string shortID(const std::string& id) {
  return id.size() > 8 ? id.substr(0, 8) : id;
}

}  // namespace

// The order of the tests decides when several fields are set: a cancelled run that also has exit
// code 137 shows as "cancelled". The exit code counts only when nothing before it explains the
// end.
std::string outcome(const worker::Event& e) {
  if (e.Cancelled) return "cancelled";
  if (e.TimedOut) return "timed out";
  if (!e.Error.empty()) return "failed to run: " + e.Error;
  if (e.ExitCode) return fmt::format("finished  exit {}", *e.ExitCode);
  return "finished";
}

// Gives empty text for a kind it does not know, which the event handler takes as nothing to say.
// Took is divided by 1000 to show seconds, so a count of 2340 appears as "2.3 s".
std::string statusLine(const worker::Event& e) {
  if (e.Kind == "claimed") return fmt::format("run {}  started   {}", shortID(e.RunID), e.Image);
  if (e.Kind == "pulling") return fmt::format("run {}  pulling   {}", shortID(e.RunID), e.Image);
  if (e.Kind == "pulled")
    return fmt::format("run {}  pulled    {} in {:.1f} s", shortID(e.RunID), e.Image,
                       static_cast<double>(e.Took.count()) / 1000.0);
  if (e.Kind == "finished") return fmt::format("run {}  {}", shortID(e.RunID), outcome(e));
  return "";
}

ContactWatch::ContactWatch(std::function<void(const std::string&)> say,
                           std::function<core::SysTime()> now)
    : say_(std::move(say)), now_(std::move(now)) {}

// A returned error means that the worker should stop for good; other failures are only tracked.
// say_ is called with mu_ held, so it must not call back into this object.
std::optional<core::Error> ContactWatch::answer(std::string_view call, const core::Status& st) {
  std::lock_guard lock(mu_);
  core::SysTime now = now_ ? now_() : std::chrono::system_clock::now();
  if (st) {
    // Said only after an outage that was reported; a shorter one ends in silence.
    if (shown_) say_("the platform answers again; claiming runs");
    failingSince_.reset();
    shown_ = false;
    rejections_ = 0;
    return std::nullopt;
  }
  bool rejected = core::is(st.error(), worker::ErrWorkerTokenRejected);
  // Counts refusals in a row. Another kind of failure sets the count back to zero, so refused,
  // refused, timed out, refused leaves it at 1 and not 3.
  rejections_ = rejected ? rejections_ + 1 : 0;
  if (rejections_ >= kRejectionsForGood)
    return core::wrapw(st.error(),
                       "%w; run `jelbo runner start` again, which renews a refused token");
  if (!failingSince_) failingSince_ = now;
  // Reported once for each outage, on the first failed call after kContactPatience has passed.
  // There is no timer, so without calls nothing is said.
  if (!shown_ && now - *failingSince_ >= kContactPatience) {
    shown_ = true;
    say_(fmt::format(
        "cannot {} for {}: {}; no runs are claimed until the platform answers",
        call == "claim" ? "claim runs" : "reach the platform",
        core::formatDuration(std::chrono::duration_cast<core::Duration>(now - *failingSince_)),
        core::escapeControls(st.error().text())));
  }
  return std::nullopt;
}

namespace {

// Says what a stop does as soon as it is asked for: the first Ctrl-C only stops claiming, so a
// person who sees nothing happen presses it again and ends every run still going.
class StopNotice {
 public:
  // The thread waits on a child of ctx, so it wakes both when ctx ends and when the destructor
  // cancels the child. watch_ must stay declared before thread_, because the thread uses it as
  // soon as it starts.
  StopNotice(const core::Context& ctx, std::shared_ptr<Sayer> say, bool terminal,
             core::Duration drain, std::function<int()> runs)
      : watch_(ctx.withCancel()) {
    thread_ = std::thread([this, ctx, say, terminal, drain, runs] {
      while (!watch_.done()) watch_.sleepFor(std::chrono::hours(1));
      // Woken by the destructor with ctx still live: no stop was asked for, so there is nothing to
      // announce.
      if (!ctx.done()) return;
      // The terminal has just echoed "^C" where the next line would start.
      if (terminal) say->raw("\n");
      if (int n = runs(); n > 0)
        (*say)(
            fmt::format("Stopping: finishing {} run(s) (up to {}); press Ctrl-C again to stop now",
                        n, core::formatDuration(drain)));
    });
  }
  ~StopNotice() {
    watch_.cancel();
    thread_.join();
  }
  StopNotice(const StopNotice&) = delete;
  StopNotice& operator=(const StopNotice&) = delete;

 private:
  core::Context watch_;
  std::thread thread_;
};

core::Status serveFrom(const core::Context& outer, const RunOptions& o) {
  // Ended by the caller, or from here when the platform will never take the worker's token.
  core::Context ctx = outer.withCancel();
  const Dir& dir = o.Directory;
  auto loaded = TRY(dir.LoadState());
  const State& st = loaded.state;
  auto engine = TRY(o.Detect.Detect(ctx, st.Engine));
  if (!st.NoTests) {
    std::error_code ec;
    if ((void)std::filesystem::status(core::fsPath(st.TestAgent), ec); ec)
      return fail(core::wrapw(core::fsError("stat", st.TestAgent, ec),
                              "the test agent {} is gone: run `jelbo runner start` again: %w",
                              st.TestAgent));
  }

  auto logFile = TRY(openLog(dir));
  std::vector<std::ostream*> sinks{logFile.get()};
  if (o.Stderr != nullptr) sinks.push_back(o.Stderr);
  core::Logger log(sinks);

  // Fails while another process holds the directory, so it comes before the box and the worker are
  // started.
  TRY(writePid(dir));
  // Declared before the box and its guard, so it runs after them and the directory stays claimed
  // until the box has been cleaned up.
  struct PidGuard {
    const Dir& d;
    ~PidGuard() { removePid(d); }
  } pidGuard{dir};

  auto say = std::make_shared<Sayer>(o.Out, o.Now);
  SayerLines boxLines(say);
  std::ostream boxOut(&boxLines);

  // The agent box runs beside the worker: watched until the context ends, removed on every
  // return from here on.
  std::unique_ptr<agentbox::Box> box;
  core::Context watchCtx = ctx.withCancel();
  std::thread watcher;
  // The order inside is fixed: cancelling tells Watch to end, joining waits until the thread has
  // let go of the box, and only then is the box cleaned up. The guard is declared after the three
  // objects it refers to, so they outlive it.
  struct BoxGuard {
    std::unique_ptr<agentbox::Box>& box;
    core::Context& watchCtx;
    std::thread& watcher;
    ~BoxGuard() {
      watchCtx.cancel();
      if (watcher.joinable()) watcher.join();
      if (box) box->Cleanup(watchCtx);
    }
  } boxGuard{box, watchCtx, watcher};
  if (st.Agents) {
    box = TRY(AgentBox(dir, st.Name, *st.Agents, std::make_shared<engine::Engine>(engine.Bin),
                       o.Out != nullptr ? &boxOut : nullptr));
    if (auto s = box->Start(ctx); !s) {
      box.reset();  // Start removed what it made
      return fail(s.error());
    }
    // The thread refers to box itself but has its own copy of the context. BoxGuard joins it
    // before box is destroyed.
    watcher = std::thread([&box, watchCtx] { box->Watch(watchCtx); });
    (*say)(fmt::format(
        "agents: runtime connecting to {} as {}; sandboxes run on an internal network with no "
        "route out",
        st.Agents->GatewayURL, core::quote(st.Agents->ClusterName)));
  }
  if (st.NoTests) {
    (*say)(fmt::format("runner {} serving agents for {} with {} {}. Ctrl-C stops it.",
                       core::quote(st.Name), st.Server, engine.Name, engine.Version));
    {
      // With a count of 0 the notice never prints its stopping line; it only moves past the echoed
      // "^C" on a terminal.
      StopNotice notice(ctx, say, o.OutTerminal, {}, [] { return 0; });
      while (!ctx.done()) ctx.sleepFor(std::chrono::hours(1));
    }
    (*say)("runner stopped");
    return {};
  }

  core::Duration drain = o.Drain.count() == 0 ? kDefaultDrain : o.Drain;
  worker::Config cfg;
  cfg.ServerURL = st.Server;
  cfg.Token = loaded.token;
  cfg.CallbackURL = st.CallbackURL;
  cfg.Dir = dir.WorkDir();
  cfg.Docker = engine.Bin;
  cfg.Network = st.Network;
  cfg.Sandbox = st.Sandbox;
  cfg.Version = o.Version;
  cfg.Self = st.TestAgent;
  cfg.AgentArgs = st.TestAgentArgs;
  cfg.Drain = drain;
  cfg.Hurry = o.Hurry;
  // Runs in progress: the event handler counts up on claimed and down on finished, while the stop
  // notice reads the number from its own thread, hence the atomic.
  auto active = std::make_shared<std::atomic<int>>(0);
  cfg.OnEvent = [say, active](const worker::Event& e) {
    if (e.Kind == "claimed") active->fetch_add(1);
    if (e.Kind == "finished") active->fetch_sub(1);
    std::string line = statusLine(e);
    if (!line.empty()) (*say)(line);
  };
  if (auto c = cfg.Complete(); !c)
    return fail(core::wrapw(c.error(), "the runner's settings are incomplete: %w"));
  auto contact = std::make_shared<ContactWatch>([say](const std::string& l) { (*say)(l); }, o.Now);
  auto endedBy = std::make_shared<std::optional<core::Error>>();
  auto endedMu = std::make_shared<std::mutex>();
  worker::Hooks hooks;
  // Keeps the first final error and cancels ctx to end the worker's Run. The error is stored
  // before the cancel, so it is already there when Run returns because of it.
  hooks.contact = [contact, endedBy, endedMu, ctx](std::string_view call,
                                                   const core::Status& answer) {
    auto end = contact->answer(call, answer);
    if (!end) return;
    {
      std::lock_guard lock(*endedMu);
      if (!*endedBy) *endedBy = std::move(*end);
    }
    ctx.cancel();
  };
  auto made = o.NewWorker ? o.NewWorker(cfg, log) : worker::newWorker(cfg, log, hooks);
  if (!made) return fail(core::wrapw(made.error(), "start the worker: %w"));

  (*say)(fmt::format(
      "runner {} serving {} with {} {}, {} slot(s). Ctrl-C stops claiming and lets current runs "
      "finish (up to {}).",
      core::quote(st.Name), st.Server, engine.Name, engine.Version, st.Slots,
      core::formatDuration(drain)));
  core::Status served;
  {
    // Watches outer and not ctx, so a stop caused by a refused token is not announced as one the
    // user asked for.
    StopNotice notice(outer, say, o.OutTerminal, drain, [active] { return active->load(); });
    served = (*made)->Run(ctx);
  }
  if (!served) return fail(core::wrapw(served.error(), "the runner stopped: %w"));
  {
    // Run may return without an error after the hook has cancelled ctx, so the stored error is
    // what turns a refused token into a failure.
    std::lock_guard lock(*endedMu);
    if (*endedBy) return fail(core::wrapw(**endedBy, "the runner stopped: %w"));
  }
  (*say)("runner stopped");
  return {};
}

// A service's standard error reaches a journal at best (and nothing under the Windows service
// manager), so why a runner stopped goes to its log too, even when the log was not open yet. Only
// a runner's own directory gets a log: a mistyped one is left alone.
void logFailure(const Dir& dir, const core::Error& err) {
  std::error_code ec;
  if (!std::filesystem::exists(core::fsPath(dir.statePath()), ec)) return;
  // Made with the log's own mode if missing.
  auto fd = sys::openFile(dir.LogPath(), sys::OpenFor::Append, 0600);
  if (!fd) return;
  // Formatted in memory first, so that the finished record goes to the file through one writeAll
  // call.
  std::ostringstream record;
  core::Logger(std::vector<std::ostream*>{&record})
      .error("the runner stopped", {{"error", err.text()}});
  (void)sys::writeAll(*fd, record.str(), dir.LogPath());
  sys::closeQuietly(*fd);
}

}  // namespace

// Logs only after serveFrom has returned, when its guards have run and its own log stream is gone.
// The status is passed on unchanged.
core::Status Run(const core::Context& ctx, const RunOptions& o) {
  core::Status st = serveFrom(ctx, o);
  if (!st) logFailure(o.Directory, st.error());
  return st;
}

}  // namespace jelbo::runner
