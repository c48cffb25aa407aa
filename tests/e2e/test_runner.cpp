// A whole test run on this machine: the platform double queues runs, `jelbo runner start` claims
// them and runs each in a real container (podman, then docker, as scripts/engines prepared
// them), and `jelbo test run --wait` follows the run to its end.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/files.hpp"
#include "core/strings.hpp"
#include "emulation/emulation.hpp"
#include "engine/engines_env.hpp"
#include "fakes/fakes.hpp"
#include "platform/platform_double.hpp"
#include "sys/process.hpp"
#include "terminal.hpp"

namespace jelbo {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using testing::engineList;
using testing::enginesEnv;
using testing::waitUntil;

// Whether the executable needs a program interpreter (sanitizer builds do).
bool dynamicallyLinked(const std::string& path) {
  auto r = sys::runCapture({"/usr/bin/readelf", "-l", path});
  return r && r->out.find("INTERP") != std::string::npos;
}

// Every process's command line, as the kernel shows it to anyone on the machine.
std::vector<std::string> commandLines() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process may end while it is read: plain reads, which simply fail then.
    int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (!s.empty()) out.push_back(s);
  }
  ::closedir(d);
  return out;
}

// A started jelbo process whose standard output and error are collected as they come.
class Running {
 public:
  Running(std::vector<std::string> argv, std::vector<std::string> env) {
    sys::ProcessSpec spec;
    spec.argv = std::move(argv);
    spec.env = std::move(env);
    spec.stdoutMode = sys::OutputMode::Pipe;
    spec.stderrMode = sys::OutputMode::Pipe;
    auto p = sys::newProcessRunner()->start(spec);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    if (!p) return;
    proc_ = std::move(*p);
    for (auto s : {sys::StdStream::Out, sys::StdStream::Err}) {
      pumps_.emplace_back([this, s] {
        char buf[4096];
        while (true) {
          auto n = proc_->read(s, buf);
          if (!n || *n == 0) {
            ++drained_;
            return;
          }
          std::lock_guard lock(mu_);
          (s == sys::StdStream::Out ? out_ : err_).append(buf, *n);
        }
      });
    }
  }
  ~Running() {
    if (proc_ && !status_) {
      (void)proc_->kill();
      (void)proc_->wait();
    }
    for (auto& t : pumps_) t.join();
  }
  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  int pid() const { return proc_ ? proc_->pid() : -1; }
  void signal(int sig) const {
    if (proc_) (void)proc_->signal(sig);
  }
  // The exit status, or nothing when it has not ended within `limit`.
  std::optional<sys::ExitStatus> wait(std::chrono::milliseconds limit) {
    if (!proc_) return std::nullopt;
    auto st = proc_->wait(limit);
    if (!st) return std::nullopt;
    status_ = *st;
    // What it wrote last is read a moment later; something it started may hold the pipes.
    (void)drain(3s);
    return status_;
  }
  // Waits until both streams have been read to their end (the process has ended, and nothing
  // it started holds them); false when that takes longer than `limit`.
  bool drain(std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (drained_.load() < 2) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::unique_ptr<sys::Process> proc_;
  std::optional<sys::ExitStatus> status_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::vector<std::thread> pumps_;
  std::atomic<int> drained_{0};
};

class RunnerOnEngine : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    engine = GetParam();
    if (engine == "none")
      GTEST_SKIP() << "no container engine could be started here (scripts/engines says why)";
    if (dynamicallyLinked(JELBO_BIN))
      GTEST_SKIP() << "this build of jelbo is dynamically linked (sanitizers); containers need "
                      "the static build";
    auto env = enginesEnv();
    image = env["JELBO_TEST_REGISTRY"] + "/jelbo/busybox:test";
    // Worker ids label everything a runner makes, and a runner removes whatever carries its
    // label when it connects: the doubles of tests running side by side must not share ids.
    platform.withState(
        [](testing::PlatformState& st) { st.nextId = 1 + (::getpid() % 100000) * 1000; });
    platform.seedDemo();
    platform.start();
    platform.dispatchRunsToWorkers(job("echo hello"));
  }
  void TearDown() override {
    if (engine == "none" || image.empty()) return;
    // Whatever a killed runner left behind carries its worker's label.
    for (const auto& w : platform.state().workers) {
      std::string label = "label=space.jelbo.worker=" + w.value("id", std::string());
      auto ids = sys::runCapture({engine, "ps", "-aq", "--filter", label});
      if (ids && !core::trimSpace(ids->out).empty()) {
        std::vector<std::string> rm{engine, "rm", "-f"};
        std::istringstream in(ids->out);
        for (std::string id; in >> id;) rm.push_back(id);
        (void)sys::runCapture(rm);
      }
    }
    platform.stop();
  }

  Json job(const std::string& command, int timeoutSeconds = 120) {
    return {{"image", image},
            {"command", command},
            {"shell", true},
            {"env", Json::array({{{"name", "GREETING"}, {"value", secret}}})},
            {"secretEnvNames", Json::array({"GREETING"})},
            {"timeoutSeconds", timeoutSeconds},
            {"sandbox", "reduced"}};
  }

  std::vector<std::string> env() const {
    return {"JELBO_API_URL=" + platform.url(),
            "JELBO_TOKEN=" + std::string(testing::kDefaultToken),
            "JELBO_RUNNER_DIR=" + runnerDir(),
            "JELBO_CONFIG_DIR=" + home.path() + "/config",
            "JELBO_NO_KEYRING=1",
            "HOME=" + home.path(),
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  }
  std::string runnerDir() const { return home.path() + "/runner"; }

  std::unique_ptr<Running> jelbo(std::vector<std::string> args) const {
    args.insert(args.begin(), JELBO_BIN);
    return std::make_unique<Running>(std::move(args), env());
  }
  // Runs jelbo to its end.
  std::pair<int, std::string> jelboRun(std::vector<std::string> args) const {
    auto p = jelbo(std::move(args));
    auto st = p->wait(120s);
    EXPECT_TRUE(st) << "jelbo did not end";
    // The process may end before its last words have been read from the pipes.
    EXPECT_TRUE(!st || p->drain(30s)) << "jelbo's output did not end";
    return {st ? st->code : -1, p->out() + p->err()};
  }

  std::unique_ptr<Running> startRunner(std::vector<std::string> extra = {}) {
    // The double listens on loopback only, which a sandbox's proxy cannot reach: these runs
    // share the host's network instead.
    std::vector<std::string> args{"runner", "start",   "--engine", engine,      "--name",
                                  "e2e",    "--drain", "1m",       "--sandbox", "off"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = jelbo(args);
    EXPECT_TRUE(waitUntil([&] { return r->out().find("serving") != std::string::npos; }, 60s))
        << r->out() << r->err();
    return r;
  }

  // The ids of runs the platform has, newest last.
  std::vector<std::string> runIds() const {
    std::vector<std::string> ids;
    for (const auto& r : platform.state().runs) ids.push_back(r.run.value("id", std::string()));
    return ids;
  }
  std::optional<testing::RunState> run(const std::string& id) const { return platform.run(id); }
  std::string containersOf(const std::string& label) const {
    auto r = sys::runCapture({engine, "ps", "-aq", "--filter", "label=" + label});
    return r ? core::trimSpace(r->out) : "";
  }

  std::string engine;
  std::string image;
  std::string secret = "s3cret-greeting-7f1c";
  testing::PlatformDouble platform;
  testing::TempDir home;
};

TEST_P(RunnerOnEngine, QueuedRunsPassFailAndTimeOutInRealContainers) {
  // The runner puts itself into the containers, which needs an engine of its own architecture.
  if (testing::emulated())
    GTEST_SKIP() << "under emulation this runner is an arm64 program while the engines run amd64 "
                    "containers, so it rightly asks for the amd64 build instead of itself";
  // Every secret stays off every command line while runs are in flight.
  struct Sampler {
    std::atomic<bool> on{true};
    std::mutex mu;
    std::vector<std::string> secrets;
    std::set<std::string> leaked;
    std::thread thread;
    void add(std::string s) {
      std::lock_guard lock(mu);
      secrets.push_back(std::move(s));
    }
    void stop() {
      on = false;
      if (thread.joinable()) thread.join();
    }
    ~Sampler() { stop(); }
  } sampler;
  sampler.add(secret);
  sampler.thread = std::thread([&sampler] {
    while (sampler.on) {
      std::vector<std::string> watch;
      {
        std::lock_guard lock(sampler.mu);
        watch = sampler.secrets;
      }
      for (const auto& line : commandLines())
        for (const auto& s : watch)
          if (line.find(s) != std::string::npos) {
            std::lock_guard lock(sampler.mu);
            sampler.leaked.insert(s);
          }
      std::this_thread::sleep_for(10ms);
    }
  });

  auto runner = startRunner();
  ASSERT_NE(runner->out().find("Registered as \"e2e\""), std::string::npos) << runner->out();
  std::string workerToken =
      core::trimSpace(core::readFile(runnerDir() + "/worker-token").value_or(""));
  ASSERT_FALSE(workerToken.empty());
  sampler.add(workerToken);

  struct Case {
    std::string command;
    int timeoutSeconds;
    int wantWaitExit;
    int wantExitCode;
    std::string wantLine;
  };
  const Case cases[] = {
      {"echo \"hello $GREETING\"", 120, 0, 0, "finished  exit 0"},
      {"echo failing; exit 3", 120, 1, 3, "finished  exit 3"},
      {"sleep 30", 2, 1, 124, "finished  exit 124"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    platform.dispatchRunsToWorkers(job(c.command, c.timeoutSeconds));
    auto [code, text] =
        jelboRun({"test", "run", "smoke", "--on", "shop-api", "--wait", "--poll", "1s"});
    EXPECT_EQ(code, c.wantWaitExit) << text;
    ASSERT_FALSE(runIds().empty());
    std::string id = runIds().back();
    if (auto r = run(id); r && r->job) sampler.add((*r->job)["token"].get<std::string>());
    ASSERT_TRUE(waitUntil([&] { return run(id) && run(id)->done; }, 30s));
    auto r = *run(id);
    EXPECT_EQ((*r.done)["exitCode"], c.wantExitCode) << r.done->dump();
    EXPECT_NE(runner->out().find("run " + id.substr(0, 8) + "  started   " + image),
              std::string::npos)
        << runner->out();
    EXPECT_TRUE(waitUntil(
        [&] {
          return runner->out().find("run " + id.substr(0, 8) + "  " + c.wantLine) !=
                 std::string::npos;
        },
        10s))
        << runner->out();
    std::string log;
    for (const auto& chunk : r.logChunks) log += chunk.value("text", std::string());
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    if (c.wantExitCode == 0) {
      EXPECT_NE(log.find("hello "), std::string::npos) << log;
    }
    // The container goes right after the end is reported.
    EXPECT_TRUE(waitUntil([&] { return containersOf("space.jelbo.run=" + id).empty(); }, 30s))
        << containersOf("space.jelbo.run=" + id);
  }
  sampler.stop();
  EXPECT_TRUE(sampler.leaked.empty())
      << "a secret was on a command line: " << *sampler.leaked.begin();

  // Ctrl-C: no new claims, the run in progress finishes, the runner ends and frees its
  // directory.
  platform.dispatchRunsToWorkers(job("sleep 4; echo drained"));
  auto [code, text] = jelboRun({"test", "run", "smoke", "--on", "shop-api"});
  ASSERT_EQ(code, 0) << text;
  std::string id = runIds().back();
  ASSERT_TRUE(waitUntil(
      [&] {
        return runner->out().find("run " + id.substr(0, 8) + "  started") != std::string::npos;
      },
      30s));
  runner->signal(SIGINT);
  auto st = runner->wait(60s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << runner->err();
  EXPECT_NE(runner->out().find("run " + id.substr(0, 8) + "  finished  exit 0"), std::string::npos)
      << runner->out();
  EXPECT_TRUE(runner->out().ends_with("runner stopped\n")) << runner->out();
  EXPECT_FALSE(std::filesystem::exists(runnerDir() + "/runner.pid"));
}

// In a terminal, as a person runs it: the first Ctrl-C says at once what the runner waits for,
// the run in progress finishes, and "runner stopped" has a line of its own after the "^C"; a
// second Ctrl-C ends what is still going.
TEST_P(RunnerOnEngine, CtrlCInATerminalSaysWhatItWaitsFor) {
  std::map<std::string, std::string> env;
  for (const std::string& kv : this->env())
    env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  auto serving = [](OnTerminal& t) {
    return waitUntil([&] { return t.output().find("serving") != std::string::npos; }, 60s);
  };
  // The terminal's own "\r\n" read as "\n".
  auto text = [](OnTerminal& t) {
    std::string out = t.output();
    std::erase(out, '\r');
    return out;
  };
  std::vector<std::string> args{"runner", "start",   "--engine", engine,      "--name",
                                "e2e",    "--drain", "1m",       "--sandbox", "off"};
  struct Case {
    std::string command;
    int interrupts;
    int code;
  } cases[] = {{"sleep 3; echo drained", 1, 0}, {"sleep 120", 2, 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    OnTerminal term(args, env);
    ASSERT_TRUE(serving(term)) << text(term);
    platform.dispatchRunsToWorkers(job(c.command));
    auto [code, out] = jelboRun({"test", "run", "smoke", "--on", "shop-api"});
    ASSERT_EQ(code, 0) << out;
    std::string id = runIds().back().substr(0, 8);
    ASSERT_TRUE(waitUntil(
        [&] { return text(term).find("run " + id + "  pulled    ") != std::string::npos; }, 30s))
        << text(term);
    term.type("\x03");
    ASSERT_TRUE(waitUntil(
        [&] {
          return text(term).find("^C\n") != std::string::npos &&
                 text(term).find(
                     "  Stopping: finishing 1 run(s) (up to 1m0s); press Ctrl-C again "
                     "to stop now\n") != std::string::npos;
        },
        5s))
        << text(term);
    if (c.interrupts == 2) {
      term.type("\x03");
      ASSERT_TRUE(waitUntil(
          [&] {
            return text(term).find("^C\nStopping now: runs still going are ended.\n") !=
                   std::string::npos;
          },
          5s))
          << text(term);
    }
    auto st = term.waitFor(60s);
    ASSERT_TRUE(st) << text(term);
    EXPECT_EQ(*st, c.code) << text(term);
    std::string all = text(term);
    // The pull shows as it starts and ends.
    EXPECT_NE(all.find("run " + id + "  pulling   " + image + "\n"), std::string::npos) << all;
    EXPECT_NE(all.find("run " + id + "  pulled    " + image + " in "), std::string::npos) << all;
    if (c.code == 0) {
      EXPECT_NE(all.find("run " + id + "  finished  exit 0"), std::string::npos) << all;
      EXPECT_TRUE(all.ends_with("  runner stopped\n")) << all;
    }
    std::string before = all.substr(0, all.find("^C"));
    EXPECT_TRUE(before.ends_with("\n")) << all;
  }
}

// A worker token the platform refuses for good (rotated elsewhere) ends the runner with what to
// do, and `runner status` says so afterwards.
TEST_P(RunnerOnEngine, ARefusedWorkerTokenEndsServingAndStatusSaysWhy) {
  auto runner = startRunner({"--test-agent-binary", JELBO_TEST_AGENT});
  platform.withState([](testing::PlatformState& st) {
    for (auto& [id, token] : st.workerTokens) token = "rotated-elsewhere";
  });
  auto st = runner->wait(60s);
  ASSERT_TRUE(st) << runner->out() << runner->err();
  EXPECT_EQ(st->code, 1);
  EXPECT_TRUE(runner->err().ends_with(
      "the server rejected the worker token — check JELBO_WORKER_TOKEN, or rotate it on the "
      "Workers page; run `jelbo runner start` again, which renews a refused token\n"))
      << runner->err();
  auto [code, status] = jelboRun({"runner", "status"});
  EXPECT_EQ(code, 0) << status;
  EXPECT_NE(status.find("Process:   not running; it stopped on: "), std::string::npos) << status;
  EXPECT_NE(status.find("the server rejected the worker token"), std::string::npos) << status;
}

TEST_P(RunnerOnEngine, LeftoversCancelAndTheSecondInterrupt) {
  auto first = startRunner({"--test-agent-binary", JELBO_TEST_AGENT});
  std::string workerId = platform.state().workers.at(0).value("id", std::string());
  std::string workerLabel = "space.jelbo.worker=" + workerId;

  // A runner killed while a run goes on leaves its container; the next one removes it.
  platform.dispatchRunsToWorkers(job("sleep 120"));
  ASSERT_EQ(jelboRun({"test", "run", "smoke", "--on", "shop-api"}).first, 0);
  std::string orphan = runIds().back();
  ASSERT_TRUE(waitUntil(
      [&] {
        return first->out().find("run " + orphan.substr(0, 8) + "  started") != std::string::npos;
      },
      30s));
  ASSERT_TRUE(waitUntil([&] { return !containersOf("space.jelbo.run=" + orphan).empty(); }, 30s));
  first->signal(SIGKILL);
  first->wait(10s);
  EXPECT_NE(containersOf("space.jelbo.run=" + orphan), "");
  std::string staging = runnerDir() + "/work/runs/" + orphan;
  EXPECT_TRUE(std::filesystem::exists(staging));
  // By the time it starts again its pid file may name an unrelated live process (here: this
  // test); that must not keep it from serving.
  {
    std::ofstream pidFile(runnerDir() + "/runner.pid", std::ios::trunc);
    pidFile << ::getpid() << "\n";
  }

  auto second = jelbo({"runner", "run", "--drain", "1m"});
  ASSERT_TRUE(waitUntil([&] { return second->out().find("serving") != std::string::npos; }, 60s))
      << second->out() << second->err();
  EXPECT_TRUE(waitUntil([&] { return containersOf("space.jelbo.run=" + orphan).empty(); }, 30s));
  EXPECT_FALSE(std::filesystem::exists(staging));

  // One runner per directory.
  auto [code, text] = jelboRun({"runner", "run"});
  EXPECT_EQ(code, 1);
  EXPECT_NE(text.find("a runner is already running from this directory"), std::string::npos)
      << text;

  // A run cancelled on the platform ends early.
  platform.dispatchRunsToWorkers(job("sleep 120"));
  ASSERT_EQ(jelboRun({"test", "run", "smoke", "--on", "shop-api"}).first, 0);
  std::string cancelled = runIds().back();
  ASSERT_TRUE(waitUntil(
      [&] {
        return second->out().find("run " + cancelled.substr(0, 8) + "  started") !=
               std::string::npos;
      },
      30s));
  ASSERT_TRUE(platform.cancelRun(cancelled));
  ASSERT_TRUE(waitUntil([&] { return run(cancelled) && run(cancelled)->done; }, 60s));
  // The agent sees the request at its next poll and ends the command; its run ends long
  // before the sleep would have.
  std::string line = "run " + cancelled.substr(0, 8) + "  ";
  EXPECT_TRUE(waitUntil(
      [&] {
        std::string out = second->out();
        auto first = out.find(line);
        return first != std::string::npos && out.find(line, first + 1) != std::string::npos;
      },
      10s))
      << second->out();
  EXPECT_EQ((*run(cancelled)->done)["exitCode"], 128) << run(cancelled)->done->dump();

  // A second interrupt while a run drains ends the runner at once with 130.
  platform.dispatchRunsToWorkers(job("sleep 120"));
  ASSERT_EQ(jelboRun({"test", "run", "smoke", "--on", "shop-api"}).first, 0);
  std::string busy = runIds().back();
  ASSERT_TRUE(waitUntil(
      [&] {
        return second->out().find("run " + busy.substr(0, 8) + "  started") != std::string::npos;
      },
      30s));
  second->signal(SIGINT);
  std::this_thread::sleep_for(1s);
  second->signal(SIGINT);
  auto st = second->wait(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 130);
  // The process has ended, but its last words may still be on their way through the pipe.
  EXPECT_TRUE(waitUntil(
      [&] {
        return second->err().find("Stopping now: runs still going are ended.") != std::string::npos;
      },
      5s))
      << second->err();
  // It removed the run's container and staging folder before it went.
  EXPECT_EQ(containersOf("space.jelbo.run=" + busy), "");
  EXPECT_FALSE(std::filesystem::exists(runnerDir() + "/work/runs/" + busy));
  (void)workerLabel;
}

INSTANTIATE_TEST_SUITE_P(Engines, RunnerOnEngine, ::testing::ValuesIn(engineList()),
                         [](const auto& info) {
                           std::string n = info.param.substr(info.param.rfind('/') + 1);
                           return n;
                         });

}  // namespace
}  // namespace jelbo
