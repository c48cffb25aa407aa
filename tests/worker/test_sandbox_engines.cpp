// Sandboxed runs on the real engines that scripts/engines prepared: what a run leaves when it is
// stopped in a hurry.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "callback/callback_double.hpp"
#include "core/files.hpp"
#include "core/strings.hpp"
#include "elf/elf.hpp"
#include "engine/engines_env.hpp"
#include "engine/host.hpp"
#include "engine/tcp_service.hpp"
#include "sys/process.hpp"
#include "worker/exec.hpp"
#include "worker/exec_internal.hpp"

namespace jelbo::worker {
namespace {

using namespace std::chrono_literals;
using testing::CallbackDouble;
using testing::TcpService;

class SandboxOnEngine : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "none")
      GTEST_SKIP() << "no container engine could be started here (scripts/engines says so in "
                      "/run/jelbo-engines.env; it needs root)";
    // The proxy runs the agent alone in an image of its own: only a static agent runs there.
    if (!testing::isStatic(JELBO_TEST_AGENT_PATH))
      GTEST_SKIP() << JELBO_TEST_AGENT_PATH
                   << " is not linked statically (the dev build runs this)";
    vars_ = testing::enginesEnv();
    engine_.emplace(GetParam());
    kind_ = engine_->kind(core::Context());
    char tmpl[] = "/tmp/jelbo-e2e-sandbox-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    cfg_.Dir = dir_;
    cfg_.Docker = GetParam();
    cfg_.AgentArgs = {"run"};
    env_.cfg = &cfg_;
    env_.engine = &*engine_;
    env_.self = JELBO_TEST_AGENT_PATH;
    SandboxState st = probeSandbox(core::Context(), cfg_, *engine_, JELBO_TEST_AGENT_PATH);
    ASSERT_EQ(st.Level, "hardened") << st.Note;
    env_.sandboxStatus = [st](const core::Context&) { return st; };
  }
  void TearDown() override {
    for (const std::string& id : runs_) EXPECT_EQ(leftovers(id), "") << id;
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // A run id of this test's own; `part` tells the runs of one test apart.
  std::string runId(const std::string& part) {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string engine = GetParam().substr(GetParam().find_last_of('/') + 1);
    std::string id =
        core::toLower("sbx-" + engine + "-" + std::to_string(::getpid()) + "-" +
                      name.substr(0, std::min<size_t>(name.find('/'), 12)) + "-" + part);
    if (std::find(runs_.begin(), runs_.end(), id) == runs_.end()) runs_.push_back(id);
    return id;
  }
  // A sandboxed job; its agent reports to a callback double through the relay given to
  // reportTo (on every interface: containers reach this machine through the engine's gateway).
  Job job(const std::string& id, const std::string& command) const {
    Job j;
    j.runId = id;
    j.token = "run-token-" + id;
    j.image = vars_.at("JELBO_TEST_REGISTRY") + "/jelbo/busybox:test";
    j.shell = true;
    j.command = command;
    return j;
  }
  void reportTo(const TcpService& relay) {
    cfg_.CallbackURL = "http://127.0.0.1:" + std::to_string(relay.port());
  }

  // What is left of a run: containers, networks and volumes with its label, and the guard rules
  // of its network.
  std::string leftovers(const std::string& id) const {
    std::string label = "label=space.jelbo.run=" + id, out;
    for (auto what : {std::vector<std::string>{"ps", "-aq", "--filter", label},
                      std::vector<std::string>{"network", "ls", "-q", "--filter", label},
                      std::vector<std::string>{"volume", "ls", "-q", "--filter", label}}) {
      std::string found = engine_->output(core::Context(), std::nullopt, what).value_or("?");
      if (!found.empty()) out += what[0] + ": " + found + "\n";
    }
    auto rules = sys::runCapture({"iptables", "-w", "-S"});
    if (rules && rules->out.find(engine::guardComment(
                     engine::kindName(kind_), "jelbo-run-" + id + "-net")) != std::string::npos)
      out += "guard rules\n";
    return out;
  }

  std::map<std::string, std::string> vars_;
  std::optional<engine::Engine> engine_;
  engine::Kind kind_ = engine::Kind::Docker;
  std::string dir_;
  Config cfg_;
  RunEnv env_;
  std::vector<std::string> runs_;
};

int portOf(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// A second Ctrl-C removes the test container at once; the rest of the sandbox still goes,
// although one of the containers it removes is gone by then.
TEST_P(SandboxOnEngine, AHurriedStopLeavesNothingBehind) {
  std::string id = runId("hurried");
  CallbackDouble callback(id, "run-token-" + id);
  TcpService relay([port = portOf(callback.url())](int c) { TcpService::relay(c, port); });
  reportTo(relay);
  core::Context ctx = core::Context::detached();
  env_.hurry = core::Context::detached();
  std::chrono::steady_clock::time_point interrupted;
  std::thread interrupter([&] {
    callback.waitFor("/start", 1, 120s);
    interrupted = std::chrono::steady_clock::now();
    env_.hurry.cancel();
    ctx.cancel();
  });
  DoneIn d =
      runContainer(env_, ctx, job(id, "echo started; sleep 300"), "e2e-sandbox", core::Logger());
  interrupter.join();
  EXPECT_NE(d.exitCode, std::optional<int>(0)) << d.error;
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 30s);
  EXPECT_EQ(leftovers(id), "");
}

INSTANTIATE_TEST_SUITE_P(Engines, SandboxOnEngine, ::testing::ValuesIn(testing::engineList()),
                         [](const auto& info) {
                           return info.param.substr(info.param.find_last_of('/') + 1);
                         });

}  // namespace
}  // namespace jelbo::worker
