#include "testagent/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/duration.hpp"
#include "testagent/files.hpp"

namespace jelbo::testagent {

namespace {

using Clock = std::chrono::steady_clock;

// The terminate and interrupt signals, turned into calls of a function on a thread of its
// own for as long as the watch lives (a handler may only write to a pipe).
std::atomic<int> gSignalPipe{-1};

extern "C" void onStopSignal(int) {
  int saved = errno;
  int fd = gSignalPipe.load();
  if (fd >= 0) {
    char b = 's';
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

class SignalWatch {
 public:
  explicit SignalWatch(std::function<void()> onSignal) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    rd_ = fds[0];
    wr_ = fds[1];
    gSignalPipe.store(wr_);
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    ::sigaction(SIGINT, &sa, &oldInt_);
    thread_ = std::thread([this, onSignal = std::move(onSignal)] {
      char b;
      for (;;) {
        ssize_t n = ::read(rd_, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 'q') return;
        onSignal();
      }
    });
  }
  ~SignalWatch() {
    if (rd_ < 0) return;
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGINT, &oldInt_, nullptr);
    gSignalPipe.store(-1);
    char q = 'q';
    [[maybe_unused]] auto n = ::write(wr_, &q, 1);
    thread_.join();
    ::close(rd_);
    ::close(wr_);
  }

 private:
  int rd_ = -1, wr_ = -1;
  struct sigaction oldTerm_ {
  }, oldInt_{};
  std::thread thread_;
};

// Writes echoed log text to the agent's own streams, one text at a time.
class Echoer {
 public:
  Echoer(std::ostream* out, std::ostream* err) : out_(out), err_(err) {}
  void operator()(const std::string& stream, std::string_view text) {
    std::ostream* o = stream == "stderr" ? err_ : out_;
    if (!o) return;
    std::lock_guard lock(mu_);
    o->write(text.data(), static_cast<std::streamsize>(text.size()));
    o->flush();
  }

 private:
  std::ostream* out_;
  std::ostream* err_;
  std::mutex mu_;
};

// How often orphans that ended are reaped while the command runs.
constexpr auto kReapEvery = std::chrono::seconds(1);

// The command's process group and every process it started, wherever they went: below the
// command while it lives, and adopted by this process once their parents have ended.
class Leftovers {
 public:
  explicit Leftovers(std::shared_ptr<sys::Process> proc) : proc_(std::move(proc)) {}

  void signal(int sig) {
    std::lock_guard lock(mu_);
    (void)proc_->signalGroup(sig);
    for (int pid : find()) ::kill(pid, sig);
  }

  // Kills all, round after round, until none is left (processes may start more while they
  // are found), and reaps them.
  void kill() {
    std::lock_guard lock(mu_);
    (void)proc_->kill();
    for (int round = 0; round < 200; ++round) {
      auto pids = find();
      if (pids.empty()) break;
      for (int pid : pids) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      sys::reapAdopted();
    }
    sys::reapAdopted();
  }

  // Asks all to end, and kills what is left after `grace`.
  void end(std::chrono::milliseconds grace) {
    {
      std::lock_guard lock(mu_);
      if (find().empty()) {
        sys::reapAdopted();
        return;
      }
    }
    signal(SIGTERM);
    auto until = Clock::now() + grace;
    while (Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard lock(mu_);
      sys::reapAdopted();
      if (find().empty()) return;
    }
    kill();
  }

 private:
  // The live processes: below the command (itself included while it runs) and below the
  // adopted orphans.
  std::vector<int> find() {
    std::vector<int> roots = sys::adoptedChildren();
    // Once reaped, the command's pid may come to another process.
    const bool commandLives = !proc_->wait(std::chrono::milliseconds(0));
    if (commandLives) roots.push_back(proc_->pid());
    std::vector<int> out = sys::descendantsOf(roots);
    out.insert(out.end(), roots.begin(), roots.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    // Adopted children that have ended are for reaping, not for signals.
    std::erase_if(out, [](int pid) { return !running(pid); });
    return out;
  }

  static bool running(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }

  std::shared_ptr<sys::Process> proc_;
  std::mutex mu_;
};

// Why a working directory cannot be used, or nothing when it can.
std::optional<core::Error> checkWorkingDir(const std::string& dir) {
  struct stat sb;
  if (::stat(dir.c_str(), &sb) != 0) {
    if (errno == ENOENT) return core::errorf("working directory {} does not exist", dir);
    std::string why = std::strerror(errno);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return core::errorf("working directory {}: {}", dir, why);
  }
  if (!S_ISDIR(sb.st_mode)) return core::errorf("working directory {} is not a directory", dir);
  return std::nullopt;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string startHint(const core::Error& err, bool shell) {
  if (!core::is(err, sys::ErrExecutableNotFound) && !core::is(err, sys::ErrNoSuchFile)) return {};
  if (shell) return " \u2014 the image may not have /bin/sh; turn on \"Run without shell\"";
  return " \u2014 check that the command exists in this image (production images often leave "
         "test tools out)";
}

// How much more output may wait for the platform once the command has ended: more than its
// pipes can hold.
constexpr std::size_t kRoomAfterTheEnd = 4 << 20;

// How long the reading of a command's output waits after a read that emptied the pipe.
constexpr auto kRefillPause = std::chrono::microseconds(200);

}  // namespace

void pumpOutput(const ReadOutput& read, const std::string& stream, Logs& logs,
                GoCollector* collector) {
  // Read piece by piece; a line longer than a piece goes to the log in parts, cut where no
  // secret can lie across the cut. For the collector a line grows the buffer up to the
  // largest event it reads; longer lines are shown as they are.
  constexpr std::size_t kPiece = 256 * 1024;
  constexpr std::size_t kMaxEvent = 16 << 20;
  // A piece holds a clean cut in its second half even beside the longest secret value.
  std::vector<char> buf(std::max(kPiece, 2 * logs.cutRoom()));
  std::size_t have = 0;  // an unfinished line kept at the front of buf
  // The unfinished line is too long for the collector: it is shown as it is.
  bool showing = false;
  auto feed = [&](std::string_view line) {
    if (line.empty()) return;
    if (showing) {
      logs.Write(stream, line);
      showing = false;
      return;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::string shown = collector->Feed(line);
    if (!shown.empty()) logs.Write(stream, shown);
  };
  // Whole lines (the last one may end without a line feed at the end of the output).
  auto emit = [&](std::string_view text) {
    if (!collector) {
      logs.Write(stream, text);
      return;
    }
    while (!text.empty()) {
      auto nl = text.find('\n');
      std::size_t n = nl == text.npos ? text.size() : nl + 1;
      feed(text.substr(0, n));
      text.remove_prefix(n);
    }
  };
  // The buffer holds part of one line: write what can go now and keep the rest. A part too
  // short to cut (a secret value longer than it) grows until it can be cut.
  auto emitPart = [&] {
    std::string_view part(buf.data(), have);
    Masker::Cut cut = logs.cutBeforeMore(part);
    if (cut.keep == 0) {
      buf.resize(buf.size() * 2);
      return;
    }
    logs.Write(stream, part.substr(0, cut.blank));
    if (cut.blank < cut.keep) logs.Write(stream, "\u2022\u2022\u2022\u2022");
    std::memmove(buf.data(), buf.data() + cut.keep, have - cut.keep);
    have -= cut.keep;
  };
  for (;;) {
    if (have == buf.size()) {
      if (collector && !showing && buf.size() < kMaxEvent) {
        buf.resize(std::min(buf.size() * 2, kMaxEvent));
      } else {
        if (collector && !showing) {
          collector->Unread();
          showing = true;
        }
        emitPart();
      }
    }
    // While the platform has not taken enough of what came before, the pipe is left as it is:
    // the command waits on its full pipe, and the agent's memory stays bounded.
    logs.awaitRoom();
    const std::size_t room = buf.size() - have;
    auto n = read(std::span<char>(buf.data() + have, room));
    if (!n || *n == 0) break;
    // A read that found less than it had room for emptied the pipe. A short pause lets the
    // command fill it again: otherwise each of its writes wakes this thread, and a command
    // that prints much spends a good part of its own time on those wake-ups.
    if (*n < room) std::this_thread::sleep_for(kRefillPause);
    std::string_view got(buf.data() + have, *n);
    std::size_t end = have + *n;
    auto lastNl = got.rfind('\n');
    if (lastNl == got.npos) {
      have = end;
      continue;
    }
    std::size_t lines = have + lastNl + 1;
    emit(std::string_view(buf.data(), lines));
    std::memmove(buf.data(), buf.data() + lines, end - lines);
    have = end - lines;
  }
  if (have > 0) emit(std::string_view(buf.data(), have));
}

int exitCodeOf(const core::Result<sys::ExitStatus>& r) {
  if (!r) return 127;
  if (r->signaled || r->code < 0) return 128;
  return r->code;
}

RunOptions defaultRunOptions() {
  RunOptions o;
  o.runner = sys::newProcessRunner();
  o.env = processEnv();
  o.out = &std::cout;
  o.err = &std::cerr;
  return o;
}

ExecResult execute(const core::Context& ctx, const Config& cfg, Client& client, Logs& logs,
                   GoCollector* collector, const RunOptions& opts) {
  ExecResult res;
  if (trimSpace(cfg.Command).empty()) {
    res.startErr = core::Error(ErrEmptyCommand);
    return res;
  }
  sys::ProcessSpec spec;
  // The command's words are expanded as its own shell would: from its environment.
  spec.env = commandEnvironment(sys::environment(), cfg);
  if (cfg.Shell) {
    spec.argv = {"/bin/sh", "-c", cfg.Command};
  } else {
    auto words = SplitArgs(cfg.Command, listEnv(*spec.env));
    if (!words) {
      res.startErr = words.error();
      return res;
    }
    if (words->empty()) {
      res.startErr = core::Error(ErrEmptyCommand);
      return res;
    }
    spec.argv = std::move(*words);
  }
  spec.dir = cfg.Dir;
  // An input that ends at once, without needing /dev/null in the image.
  spec.stdinMode = sys::InputMode::Data;
  spec.stdoutMode = sys::OutputMode::Pipe;
  spec.stderrMode = sys::OutputMode::Pipe;
  spec.group = sys::ProcessGroup::New;
  std::mutex mu;
  std::condition_variable cv;
  int pumpsDone = 0;
  std::optional<core::Result<sys::ExitStatus>> result;
  int signals = 0;
  // Watching starts before the command does, so that no stop signal falls in between.
  std::optional<SignalWatch> watch;
  if (opts.handleSignals) {
    watch.emplace([&] {
      std::lock_guard lock(mu);
      ++signals;
      cv.notify_all();
    });
  }

  // Orphans among the command's processes come to this process instead of the system's
  // first one, so that they can be found and ended with the run. Without it (an old kernel)
  // they are still found while the command lives.
  (void)sys::becomeChildSubreaper();
  auto started = opts.runner->start(spec);
  if (!started) {
    // A working directory that cannot be entered fails the start like a missing program:
    // name the directory instead.
    res.startErr = started.error();
    if (!cfg.Dir.empty())
      if (auto dirErr = checkWorkingDir(cfg.Dir)) res.startErr = std::move(dirErr);
    return res;
  }
  std::shared_ptr<sys::Process> proc = std::move(*started);
  Leftovers leftovers(proc);

  auto startPump = [&](sys::StdStream s, const char* stream, GoCollector* col) {
    return std::thread([&, s, stream, col] {
      pumpOutput([&](std::span<char> b) { return proc->read(s, b); }, stream, logs, col);
      std::lock_guard lock(mu);
      ++pumpsDone;
      cv.notify_all();
    });
  };
  std::thread outPump = startPump(sys::StdStream::Out, "stdout", collector);
  std::thread errPump = startPump(sys::StdStream::Err, "stderr", nullptr);
  std::thread waiter([&] {
    auto st = proc->wait();
    // What the command left in its pipes is read at once, however slowly the platform takes
    // what came before: its last lines are not output held open. What it left running may add
    // as much again, no more.
    logs.setMaxUnshipped(opts.maxUnshipped + kRoomAfterTheEnd);
    // Whatever the command left running may hold its output open. Once the command has
    // ended, that output gets a grace period; then what is left is ended, and output still
    // held open after that (by processes out of reach) is given up.
    auto drained = [&](std::chrono::milliseconds limit) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, limit, [&] { return pumpsDone == 2; });
    };
    if (!drained(opts.drainGrace)) {
      leftovers.end(opts.leftoverGrace);
      if (!drained(opts.drainGrace)) {
        proc->stopReading();
        logs.release();
      }
    }
    outPump.join();
    errPump.join();
    std::lock_guard lock(mu);
    result = std::move(st);
    cv.notify_all();
  });

  bool stopped = false;
  core::Context killCtx = core::Context::detached();
  std::thread killer;
  auto stop = [&](const std::string& reason) {
    stopped = true;
    logs.Write("agent", "jelbo: " + reason + " \u2014 stopping the test command\n");
    (void)proc->signalGroup(SIGTERM);
    leftovers.signal(SIGTERM);
    killer = std::thread([&, proc] {
      if (killCtx.sleepFor(opts.killAfter)) leftovers.kill();
    });
  };

  auto now = Clock::now();
  // The time limit, when there is one and it has not fired yet.
  bool timerArmed = false;
  Clock::time_point timerAt = Clock::time_point::max();
  if (cfg.Timeout && cfg.Timeout->count() > 0) {
    // Limits beyond ten years are as good as none and would overflow the clock.
    auto limit = std::min<Clock::duration>(*cfg.Timeout, std::chrono::hours(24 * 3650));
    timerAt = now + limit;
    timerArmed = true;
  }
  auto nextTick = now + opts.heartbeatEvery;
  auto nextReap = now + kReapEvery;
  int handledSignals = 0;
  for (;;) {
    std::unique_lock lock(mu);
    auto wakeAt = std::min(timerArmed ? std::min(timerAt, nextTick) : nextTick, nextReap);
    cv.wait_until(lock, wakeAt, [&] { return result.has_value() || signals > handledSignals; });
    if (result) break;
    if (signals > handledSignals) {
      handledSignals = signals;
      lock.unlock();
      if (!stopped) {
        stop("the pod is being stopped");
        res.cancelled = true;
      }
      continue;
    }
    lock.unlock();
    now = Clock::now();
    if (now >= nextReap) {
      // Orphans that end while the command runs are this process's to reap.
      sys::reapAdopted();
      nextReap = now + kReapEvery;
    }
    if (timerArmed && now >= timerAt) {
      timerArmed = false;
      if (!stopped) {
        stop("timed out after " + core::formatDuration(*cfg.Timeout));
        res.timedOut = true;
      }
    }
    if (now >= nextTick) {
      nextTick = now + opts.heartbeatEvery;
      auto hbCtx = ctx.withTimeout(opts.heartbeatTimeout);
      auto cancel = client.Heartbeat(hbCtx);
      if (cancel && *cancel && !stopped) {
        stop("cancelled from jelbo");
        res.cancelled = true;
      }
    }
  }
  watch.reset();
  waiter.join();
  killCtx.cancel();
  if (killer.joinable()) killer.join();
  // Nothing the command started outlives it: a stopped command's leftovers have had their
  // request to end already.
  if (stopped)
    leftovers.kill();
  else
    leftovers.end(opts.leftoverGrace);
  res.exitCode = res.timedOut ? 124 : exitCodeOf(*result);
  return res;
}

int Run(const core::Context& ctx, Config cfg, const RunOptions& opts) {
  std::string base = cfg.CallbackURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += "/api/v1/test-agent/runs/" + cfg.RunID;
  Client client(base, cfg.Token, opts.http, opts.client);
  std::ostream& err = opts.err ? *opts.err : std::cerr;

  std::shared_ptr<const Masker> masker = secretMasker(cfg.SecretNames, opts.env, {cfg.Token});
  Mask mask = [masker](std::string_view t) { return masker ? (*masker)(t) : std::string(t); };
  auto echo = std::make_shared<Echoer>(opts.out, opts.err);
  Logs logs(ctx, client, masker, opts.shipEvery);
  logs.setMaxUnshipped(opts.maxUnshipped);
  logs.Echo = [echo](const std::string& s, std::string_view t) { (*echo)(s, t); };
  auto agentLine = [&](const std::string& text) { logs.Write("agent", "jelbo: " + text + "\n"); };

  StartInfo info;
  if (auto started = client.Start(ctx, cfg.Version, hostName()); started) {
    info = std::move(*started);
  } else {
    err << "jelbo-test-agent: start report failed: " << mask(started.error().text()) << "\n";
    agentLine("couldn't reach the server at start; test files (if any) weren't written");
  }

  std::error_code ec;
  std::filesystem::create_directories(cfg.ResultsDir, ec);
  if (ec) agentLine(fmt::format("can't create results dir {}: {}", cfg.ResultsDir, ec.message()));

  if (!info.files.empty()) {
    if (auto st = WriteFiles(cfg.TestsDir, info.files); !st)
      agentLine(fmt::format("can't write test files: {}", st.error().text()));
    else
      agentLine(fmt::format("wrote {} test file(s) to {}", info.files.size(), cfg.TestsDir));
  }
  if (info.runInTestsDir) cfg.Dir = cfg.TestsDir;

  agentLine(fmt::format("running {}", cfg.Command));

  std::optional<GoCollector> collector;
  if (cfg.Format == "go-json") collector.emplace();

  ExecResult ex = execute(ctx, cfg, client, logs, collector ? &*collector : nullptr, opts);

  Finish fin;
  fin.timedOut = ex.timedOut;
  fin.cancelled = ex.cancelled;
  int code = ex.exitCode;
  if (ex.startErr) {
    fin.error = "Couldn't start the test command: " + ex.startErr->text() +
                startHint(*ex.startErr, cfg.Shell);
    agentLine(fin.error);
    code = 127;
  } else {
    fin.exitCode = code;
    agentLine(fmt::format("command exited with code {}", code));
  }

  std::string baseDir = cfg.Dir;
  if (baseDir.empty()) baseDir = std::filesystem::current_path(ec).string();
  std::vector<Case> cases;
  std::vector<std::string> notes;
  if (cfg.Format == "junit" || cfg.Format == "trx") {
    auto got = CollectFiles(cfg.Format, cfg.ResultsDir, cfg.ResultsPath, baseDir);
    cases = std::move(got.cases);
    notes = std::move(got.notes);
    if (cases.empty() && !ex.startErr)
      notes.push_back("No test report was found \u2014 the result comes from the exit code");
  } else if (collector) {
    cases = collector->Cases();
    if (collector->unread() > 0)
      notes.push_back(fmt::format(
          "{} output line(s) longer than 16 MiB were shown as they are, not read as test events",
          collector->unread()));
  }
  for (Case& c : cases) {
    c.failure = mask(c.failure);
    c.message = mask(c.message);
  }
  std::string joined;
  for (const auto& n : notes) {
    agentLine(n);
    if (!joined.empty()) joined += "; ";
    joined += n;
  }
  fin.note = mask(joined);
  fin.error = mask(fin.error);

  // The reports get time of their own, whatever happened to the run's context.
  core::Context final = core::Context().withTimeout(opts.reportTimeout);
  if (!cfg.ArtifactPaths.empty()) KeepArtifacts(final, client, logs, cfg.Dir, cfg.ArtifactPaths);
  logs.Close(final);
  if (!cases.empty())
    if (auto st = client.Results(final, cases); !st)
      err << "jelbo-test-agent: results upload failed: " << mask(st.error().text()) << "\n";
  if (auto st = client.SendFinish(final, fin); !st)
    err << "jelbo-test-agent: finish report failed: " << mask(st.error().text()) << "\n";
  err.flush();
  return code;
}

}  // namespace jelbo::testagent
