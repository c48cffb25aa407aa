// Sandboxed runs on the real engines that scripts/engines prepared, side by side with others:
// what a run leaves when it is stopped in a hurry, and its traffic while other runs' proxies
// come and go on the network they share.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
  bool started = false;
  std::thread interrupter([&] {
    started = callback.waitFor("/start", 1, 120s);
    interrupted = std::chrono::steady_clock::now();
    env_.hurry.cancel();
    ctx.cancel();
  });
  DoneIn d =
      runContainer(env_, ctx, job(id, "echo started; sleep 300"), "e2e-sandbox", core::Logger());
  interrupter.join();
  EXPECT_TRUE(started) << d.error;
  EXPECT_NE(d.exitCode, std::optional<int>(0)) << d.error;
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 30s);
  EXPECT_EQ(leftovers(id), "");
}

// The addresses of a bridge and of its ports.
struct BridgeLook {
  std::string address;
  std::set<std::string> ports;
};
BridgeLook lookAt(const std::string& bridge) {
  auto read = [](const std::string& path) {
    return core::trimSpace(core::readFile(path).value_or(""));
  };
  BridgeLook look{read("/sys/class/net/" + bridge + "/address"), {}};
  std::error_code ec;
  for (const auto& port :
       std::filesystem::directory_iterator("/sys/class/net/" + bridge + "/brif", ec))
    look.ports.insert(read("/sys/class/net/" + port.path().filename().string() + "/address"));
  return look;
}

// The default gateway of process `pid`'s network namespace, and its hardware address as the
// namespace knows it (empty until resolved).
std::pair<std::string, std::string> gatewayOf(int pid) {
  std::string proc = "/proc/" + std::to_string(pid) + "/net/";
  std::string gateway, mac;
  std::istringstream routes(core::readFile(proc + "route").value_or(""));
  for (std::string line; std::getline(routes, line);) {
    // "Iface Destination Gateway ...", addresses in hex, in the machine's byte order.
    std::istringstream in(line);
    std::string iface, dest, gw;
    if (!(in >> iface >> dest >> gw) || dest != "00000000") continue;
    in_addr a{static_cast<in_addr_t>(std::stoul(gw, nullptr, 16))};
    char text[INET_ADDRSTRLEN];
    gateway = ::inet_ntop(AF_INET, &a, text, sizeof text);
  }
  std::istringstream arp(core::readFile(proc + "arp").value_or(""));
  for (std::string line; std::getline(arp, line);) {
    std::istringstream in(line);
    std::string ip, type, flags, hw;
    if (in >> ip >> type >> flags >> hw && ip == gateway) mac = hw;
  }
  return {gateway, mac};
}

// Connects from the network namespace of process `pid`, as a process there would; gives whether
// it connected within `limit`.
bool dialFrom(int pid, const std::string& address, int port, std::chrono::milliseconds limit) {
  bool connected = false;
  std::thread([&] {
    // Only this thread enters the namespace.
    int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
    ::close(ns);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    } else {
      connected = true;
    }
    ::close(fd);
  }).join();
  return connected;
}

// Sandboxes made side by side, removed side by side (at the latest when this goes).
class Sandboxes {
 public:
  Sandboxes(const engine::Engine& engine, const Config& cfg, const std::vector<Job>& jobs) {
    std::vector<std::future<Prepared>> making;
    for (const Job& j : jobs)
      making.push_back(std::async(std::launch::async, [&engine, &cfg, j] {
        return prepareSandbox(core::Context(), engine, cfg, j, "e2e-sandbox",
                              JELBO_TEST_AGENT_PATH);
      }));
    for (auto& m : making) made_.push_back(m.get());
  }
  ~Sandboxes() { remove(); }
  const std::vector<Prepared>& made() const { return made_; }
  void remove() {
    std::vector<std::future<void>> removing;
    for (auto& p : made_)
      if (p.sandbox)
        removing.push_back(std::async(std::launch::async, [&p] { p.sandbox->cleanup(); }));
    for (auto& r : removing) r.get();
    made_.clear();
  }

 private:
  std::vector<Prepared> made_;
};

// Runs start and end while another run's proxy talks to this machine: the bridge of the network
// the proxies reach out through may take the address of a port that then goes, and a proxy that
// resolved the gateway to it dials into nothing until its neighbour entry expires, up to a
// minute (nobody puts it right while the proxy is the one with something to send). Each round,
// two runs' proxies are on the network when a third run's proxy first dials; they leave, and
// it dials again at once. A round where the proxy had resolved the gateway to one of the
// departed ports' addresses is the one that tells (otherwise all is well by chance); the rounds
// stop there.
TEST_P(SandboxOnEngine, OtherRunsProxiesLeavingLeaveADialAlone) {
  std::string bridge = "docker0";
  if (kind_ == engine::Kind::Podman) {
    auto a = engine::networkAddresses(core::Context(), *engine_, "podman");
    ASSERT_TRUE(a) << a.error().text();
    bridge = a->bridge;
  }
  TcpService host([](int c) { TcpService::answer(c, "HOST"); });
  cfg_.CallbackURL = "http://127.0.0.1:" + std::to_string(host.port());
  constexpr int kRounds = 4;
  bool told = false;
  for (int round = 1; round <= kRounds && !told; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Sandboxes others(*engine_, cfg_,
                     {job(runId(fmt::format("a{}", round)), "true"),
                      job(runId(fmt::format("b{}", round)), "true")});
    Sandboxes dialler(*engine_, cfg_, {job(runId(fmt::format("dialler{}", round)), "true")});
    for (const auto* s : {&others, &dialler})
      for (const auto& p : s->made()) ASSERT_TRUE(p.status) << p.status.error().text();
    // The proxy's process, once the engine reports it running (a busy engine may take a while).
    const std::string& proxy = dialler.made()[0].sandbox->proxy;
    int pid = 0;
    std::string state;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         pid <= 0 && std::chrono::steady_clock::now() < until;) {
      auto got =
          engine_->output(core::Context().withTimeout(10s), std::nullopt,
                          {"inspect", "--format", "{{.State.Pid}} {{.State.Status}}", proxy});
      state = got ? *got : got.error().text();
      pid = got ? std::atoi(got->c_str()) : 0;
      if (pid <= 0) std::this_thread::sleep_for(200ms);
    }
    ASSERT_GT(pid, 0) << "the proxy " << proxy << ": " << state << "\n"
                      << engine_
                             ->output(core::Context().withTimeout(10s), std::nullopt,
                                      {"logs", proxy})
                             .value_or("");
    std::string gateway = gatewayOf(pid).first;
    ASSERT_TRUE(dialFrom(pid, gateway, host.port(), 5s)) << "the first dial to " << gateway;
    std::string known = gatewayOf(pid).second;
    std::set<std::string> ports = lookAt(bridge).ports;
    others.remove();
    BridgeLook left = lookAt(bridge);
    int slow = 0;
    for (int i = 0; i < 3; ++i) slow += !dialFrom(pid, gateway, host.port(), 1s);
    EXPECT_EQ(slow, 0) << "the proxy knows the gateway as " << known << ", the bridge is now "
                       << left.address;
    // A departure can take away only an address of one of the ports.
    told = !ports.contains(known) || !left.ports.contains(known);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SandboxOnEngine, ::testing::ValuesIn(testing::engineList()),
                         [](const auto& info) {
                           return info.param.substr(info.param.find_last_of('/') + 1);
                         });

}  // namespace
}  // namespace jelbo::worker
