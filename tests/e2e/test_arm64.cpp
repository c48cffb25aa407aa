// The arm64 build where runners meet it: its test agent runs a real test run in an arm64
// container on each engine (under emulation here) and reports to the platform double; and a
// runner whose engine runs arm64 containers downloads the arm64 build from a dist/ that
// scripts/package made, checks it against the checksum list and caches it.
//
// They need the release-arm64 build, the arm64 test image and binfmt_misc for aarch64, which
// scripts/arm64-test prepares; it sets JELBO_REQUIRE_ARM64, under which a missing piece fails
// instead of skipping.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/files.hpp"
#include "core/strings.hpp"
#include "elf/elf.hpp"
#include "engine/engines_env.hpp"
#include "engine/fake_engine.hpp"
#include "fakes/fakes.hpp"
#include "fakes/served_dir.hpp"
#include "platform/platform_double.hpp"
#include "sys/process.hpp"

namespace jelbo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;
using testing::waitUntil;

std::string arm64BinDir() {
  const char* d = ::getenv("JELBO_ARM64_BIN_DIR");
  return d ? d : JELBO_ARM64_BIN_DIR;
}

// Skips, or fails under scripts/arm64-test, when `missing` names something that is not here.
#define NEED(cond, missing)                                             \
  do {                                                                  \
    if (!(cond)) {                                                      \
      if (::getenv("JELBO_REQUIRE_ARM64")) FAIL() << (missing);         \
      GTEST_SKIP() << (missing) << " (scripts/arm64-test prepares it)"; \
    }                                                                   \
  } while (0)

bool binfmtEnabled() {
  auto text = core::readFile("/proc/sys/fs/binfmt_misc/qemu-aarch64");
  return text && text->starts_with("enabled");
}

// `jelbo runner start` in the background, its output going to a file that is read as it grows.
class Runner {
 public:
  Runner(const std::vector<std::string>& args, const std::vector<std::string>& env,
         const std::string& log)
      : log_(log) {
    sys::ProcessSpec spec;
    spec.argv = {"/bin/sh", "-c", "exec \"$@\" >\"$0\" 2>&1", log};
    spec.argv.push_back(JELBO_BIN);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = env;
    spec.stdoutMode = sys::OutputMode::Null;
    spec.stderrMode = sys::OutputMode::Null;
    auto p = sys::newProcessRunner()->start(spec);
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    if (p) proc_ = std::move(*p);
  }
  ~Runner() { stop(); }
  std::string out() const { return core::readFile(log_).value_or(""); }
  bool serving() const {
    return waitUntil([&] { return out().find("serving") != std::string::npos; }, 60s);
  }
  // Interrupts it and waits for its end; gives its exit code, -1 when it did not end.
  int stop() {
    if (!proc_) return -1;
    (void)proc_->signal(SIGINT);
    auto st = proc_->wait(60s);
    if (!st) {
      (void)proc_->kill();
      (void)proc_->wait();
    }
    proc_.reset();
    return st ? st->code : -1;
  }

 private:
  std::string log_;
  std::unique_ptr<sys::Process> proc_;
};

class Arm64 : public ::testing::Test {
 protected:
  void SetUp() override {
    // Worker ids label what a runner makes; runs of other tests must not share them.
    platform.withState(
        [](testing::PlatformState& st) { st.nextId = 7 + (::getpid() % 100000) * 1000; });
    platform.seedDemo();
    platform.start();
  }
  void TearDown() override { platform.stop(); }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e{"JELBO_API_URL=" + platform.url(),
                               "JELBO_TOKEN=" + std::string(testing::kDefaultToken),
                               "JELBO_RUNNER_DIR=" + home.path() + "/runner",
                               "JELBO_CONFIG_DIR=" + home.path() + "/config",
                               "JELBO_NO_KEYRING=1",
                               "HOME=" + home.path(),
                               "XDG_CACHE_HOME=" + home.path() + "/cache",
                               "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  std::unique_ptr<Runner> runner(const std::vector<std::string>& args,
                                 std::vector<std::string> extraEnv = {}) {
    return std::make_unique<Runner>(args, env(std::move(extraEnv)),
                                    home.path() + "/runner-" + std::to_string(++runners_) + ".log");
  }
  // Queues a run of `job` through the client; gives the run's id.
  std::string queue(const testing::Json& job) {
    platform.dispatchRunsToWorkers(job);
    auto r = sys::runCapture({JELBO_BIN, "test", "run", "smoke", "--on", "shop-api"}, {}, env());
    EXPECT_TRUE(r && r->status.success()) << (r ? r->out + r->err : r.error().text());
    const auto& runs = platform.state().runs;
    return runs.empty() ? "" : runs.back().run.value("id", std::string());
  }

  testing::PlatformDouble platform;
  TempDir home;
  int runners_ = 0;
};

// Each arm64 agent (the dedicated one and the whole program) runs a test in an arm64 container.
class Arm64AgentOnEngine : public Arm64, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    engine = GetParam();
    NEED(engine != "none", "no container engine here (scripts/engines)");
    NEED(fs::exists(arm64BinDir() + "/jelbo-test-agent"), "no arm64 build in " + arm64BinDir());
    NEED(binfmtEnabled(), "binfmt_misc does not run aarch64 programs");
    const char* arm64Image = ::getenv("JELBO_TEST_ARM64_IMAGE");
    NEED(arm64Image && *arm64Image, "no arm64 test image (JELBO_TEST_ARM64_IMAGE)");
    image = arm64Image;
    Arm64::SetUp();
  }
  void TearDown() override {
    if (image.empty()) return;
    for (const auto& w : platform.state().workers) {
      auto ids = sys::runCapture(
          {engine, "ps", "-aq", "--filter", "label=space.jelbo.worker=" + w.value("id", "")});
      std::istringstream in(ids ? ids->out : "");
      for (std::string id; in >> id;) (void)sys::runCapture({engine, "rm", "-f", id});
    }
    Arm64::TearDown();
  }
  std::string engine, image;
};

TEST_P(Arm64AgentOnEngine, RunsATestInAnArm64Container) {
  for (const char* agent : {"jelbo-test-agent", "jelbo"}) {
    SCOPED_TRACE(agent);
    std::string binary = arm64BinDir() + "/" + agent;
    ASSERT_EQ(testing::elfMachine(binary), EM_AARCH64);
    auto r = runner({"runner", "start", "--engine", engine, "--name", "arm64-e2e", "--sandbox",
                     "off", "--drain", "1m", "--test-agent-binary", binary});
    ASSERT_TRUE(r->serving()) << r->out();
    EXPECT_NE(r->out().find("Test agent: " + binary + " (the file you named)"), std::string::npos)
        << r->out();

    std::string id = queue({{"image", image},
                            {"command", "echo \"machine $(uname -m)\"; echo passed"},
                            {"shell", true},
                            {"timeoutSeconds", 120},
                            {"sandbox", "reduced"}});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(waitUntil([&] { return platform.run(id) && platform.run(id)->done; }, 120s))
        << r->out();
    auto run = *platform.run(id);
    EXPECT_EQ((*run.done)["exitCode"], 0) << run.done->dump() << r->out();
    // The agent reported the start and shipped the command's output itself.
    std::string log;
    for (const auto& chunk : run.logChunks) log += chunk.value("text", std::string());
    EXPECT_NE(log.find("machine aarch64\n"), std::string::npos) << log;
    EXPECT_NE(log.find("passed\n"), std::string::npos) << log;
    EXPECT_EQ(r->stop(), 0) << r->out();
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Arm64AgentOnEngine, ::testing::ValuesIn(testing::engineList()),
                         [](const auto& info) {
                           return info.param.substr(info.param.rfind('/') + 1);
                         });

// The runner of this machine with an engine whose containers are arm64: it takes the arm64
// build from the download endpoint, not itself, checks it and keeps it for the next start.
TEST_F(Arm64, RunnerOfAnArm64EngineDownloadsVerifiesAndCachesTheArm64Build) {
  NEED(fs::exists(arm64BinDir() + "/jelbo"), "no arm64 build in " + arm64BinDir());
  TempDir dist;
  auto packaged =
      sys::runCapture({"env", "SOURCE_DATE_EPOCH=1700000000", JELBO_PACKAGE_SCRIPT, "--bin-dir",
                       fs::path(JELBO_BIN).parent_path().string(), "--bin-dir", arm64BinDir(),
                       "--out", dist.path(), "--no-lintian", "--no-rpm"});
  ASSERT_TRUE(packaged && packaged->status.success())
      << (packaged ? packaged->err : packaged.error().text());
  const std::string version = JELBO_VERSION;
  const std::string archive =
      dist.path() + "/" + version + "/jelbo_" + version + "_linux_arm64.tar.gz";
  ASSERT_TRUE(fs::exists(archive));
  testing::ServedDir served(dist.path());

  testing::FakeEngine fake;  // puts its podman first on this process's PATH
  fake.answer("version", 0, "5.0.1|linux/arm64\n");
  std::vector<std::string> extra{"JELBO_CLI_DOWNLOAD_URL=" + served.url(),
                                 "PATH=" + fake.dir().string() + "/bin:/usr/sbin:/usr/bin:/bin",
                                 "DOCKER_FAKE_DIR=" + fake.dir().string()};
  const std::vector<std::string> start{"runner", "start",          "--engine",  "podman",
                                       "--name", "arm64-download", "--sandbox", "off"};
  const std::string cached =
      home.path() + "/cache/jelbo/test-agent/" + version + "/linux_arm64/jelbo";

  auto first = runner(start, extra);
  ASSERT_TRUE(first->serving()) << first->out();
  EXPECT_NE(first->out().find("(arm64 containers)"), std::string::npos) << first->out();
  EXPECT_NE(first->out().find("Test agent: " + cached + " (downloaded from " + served.url() + "/" +
                              version + ")"),
            std::string::npos)
      << first->out();
  EXPECT_EQ(served.requests, 2) << "the checksum list and the archive";
  EXPECT_EQ(first->stop(), 0) << first->out();

  // What is cached is the archive's jelbo, for arm64, and it runs (under emulation here).
  TempDir x;
  auto untar = sys::runCapture({"tar", "-xzf", archive, "-C", x.path(), "jelbo"});
  ASSERT_TRUE(untar && untar->status.success());
  EXPECT_TRUE(core::readFile(cached).value_or("") == core::readFile(x.path() + "/jelbo").value())
      << "the cached executable is not the published one";
  EXPECT_EQ(testing::elfMachine(cached), EM_AARCH64);
  auto ran = sys::runCapture({"qemu-aarch64-static", cached, "--version"});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out, "jelbo version " + version + "\n");

  // The next start takes the cached build and asks the endpoint nothing.
  auto second = runner(start, extra);
  ASSERT_TRUE(second->serving()) << second->out();
  EXPECT_NE(second->out().find("Test agent: " + cached + " (the downloaded " + version + " build)"),
            std::string::npos)
      << second->out();
  EXPECT_EQ(served.requests, 2);
  EXPECT_EQ(second->stop(), 0) << second->out();
}

}  // namespace
}  // namespace jelbo
