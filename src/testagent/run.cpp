#include "testagent/run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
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

// Copies one output stream of the command into the log: whole lines at a time (at most 256 KiB
// per piece), each line through the collector when there is one.
void pump(sys::Process& proc, sys::StdStream s, const std::string& stream, Logs& logs,
          GoCollector* collector) {
  constexpr std::size_t kPiece = 256 * 1024;
  std::vector<char> buf(kPiece);
  std::size_t have = 0;  // an unfinished line kept at the front of buf
  auto emitLine = [&](std::string_view line) {
    if (line.empty()) return;
    if (!collector) {
      logs.Write(stream, line);
      return;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::string shown = collector->Feed(line);
    if (!shown.empty()) logs.Write(stream, shown);
  };
  auto emit = [&](std::string_view text) {
    if (!collector) {
      logs.Write(stream, text);
      return;
    }
    while (!text.empty()) {
      auto nl = text.find('\n');
      std::size_t n = nl == text.npos ? text.size() : nl + 1;
      emitLine(text.substr(0, n));
      text.remove_prefix(n);
    }
  };
  for (;;) {
    auto n = proc.read(s, std::span<char>(buf.data() + have, kPiece - have));
    if (!n || *n == 0) break;
    std::string_view got(buf.data() + have, *n);
    std::size_t end = have + *n;
    auto lastNl = got.rfind('\n');
    if (lastNl == got.npos) {
      have = end;
      if (have == kPiece) {
        emit(std::string_view(buf.data(), have));
        have = 0;
      }
      continue;
    }
    std::size_t lines = have + lastNl + 1;
    emit(std::string_view(buf.data(), lines));
    std::memmove(buf.data(), buf.data() + lines, end - lines);
    have = end - lines;
  }
  if (have > 0) emit(std::string_view(buf.data(), have));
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

}  // namespace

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
  if (cfg.Shell) {
    spec.argv = {"/bin/sh", "-c", cfg.Command};
  } else {
    auto words = SplitArgs(cfg.Command, opts.env);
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
  spec.envOverrides = {"JELBO_TESTS_DIR=" + cfg.TestsDir};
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

  auto started = opts.runner->start(spec);
  if (!started) {
    res.startErr = started.error();
    return res;
  }
  std::shared_ptr<sys::Process> proc = std::move(*started);

  auto startPump = [&](sys::StdStream s, const char* stream, GoCollector* col) {
    return std::thread([&, s, stream, col] {
      pump(*proc, s, stream, logs, col);
      std::lock_guard lock(mu);
      ++pumpsDone;
      cv.notify_all();
    });
  };
  std::thread outPump = startPump(sys::StdStream::Out, "stdout", collector);
  std::thread errPump = startPump(sys::StdStream::Err, "stderr", nullptr);
  std::thread waiter([&] {
    auto st = proc->wait();
    // Whatever the command left running may hold its output open; once the command has
    // ended, that output gets a grace period before the rest of its group is killed.
    bool drained;
    {
      std::unique_lock lock(mu);
      drained = cv.wait_for(lock, opts.drainGrace, [&] { return pumpsDone == 2; });
    }
    if (!drained) (void)proc->kill();
    outPump.join();
    errPump.join();
    std::lock_guard lock(mu);
    result = std::move(st);
    cv.notify_all();
  });

  bool stopped = false;
  core::Context killCtx = core::Context().withCancel();
  std::thread killer;
  auto stop = [&](const std::string& reason) {
    stopped = true;
    logs.Write("agent", "jelbo: " + reason + " \u2014 stopping the test command\n");
    (void)proc->signalGroup(SIGTERM);
    killer = std::thread([&, proc] {
      if (killCtx.sleepFor(opts.killAfter)) (void)proc->kill();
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
  int handledSignals = 0;
  for (;;) {
    std::unique_lock lock(mu);
    auto wakeAt = timerArmed ? std::min(timerAt, nextTick) : nextTick;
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
  // A stopped command's leftovers get no more time once it has ended.
  if (stopped) (void)proc->kill();
  res.exitCode = res.timedOut ? 124 : exitCodeOf(*result);
  return res;
}

int Run(const core::Context& ctx, Config cfg, const RunOptions& opts) {
  std::string base = cfg.CallbackURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += "/api/v1/test-agent/runs/" + cfg.RunID;
  Client client(base, cfg.Token, opts.http, opts.client);
  std::ostream& err = opts.err ? *opts.err : std::cerr;

  std::shared_ptr<const Masker> masker = secretMasker(cfg.SecretNames, opts.env);
  Mask mask = [masker](std::string_view t) { return masker ? (*masker)(t) : std::string(t); };
  auto echo = std::make_shared<Echoer>(opts.out, opts.err);
  Logs logs(ctx, client, masker, opts.shipEvery);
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
