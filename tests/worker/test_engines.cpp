// Runs through the real container engines that scripts/engines prepared (podman and Debian's
// docker): the agent in a busybox image reports to a callback double on this machine.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/ranges.h>
#include "callback/callback_double.hpp"

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/strings.hpp"
#include "elf/elf.hpp"
#include "engine/engines_env.hpp"
#include "engine/tcp_service.hpp"
#include "sys/process.hpp"
#include "worker/exec.hpp"
#include "worker/exec_internal.hpp"

namespace jelbo::worker {
namespace {

using namespace std::chrono_literals;

// What scripts/engines found: the engine commands that run containers, and the test registries.
using testing::engineList;
using testing::enginesEnv;
using testing::TcpService;

std::string base64(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned n =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s : {18, 12, 6, 0}) out += tbl[(n >> s) & 63];
  }
  if (i < in.size()) {
    unsigned n = (unsigned char)in[i] << 16;
    if (i + 1 < in.size()) n |= (unsigned char)in[i + 1] << 8;
    out += tbl[(n >> 18) & 63];
    out += tbl[(n >> 12) & 63];
    out += i + 1 < in.size() ? tbl[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Reads every process's command line over and over while runs are in flight and remembers
// the ones that hold any of the secrets.
class CmdlineSampler {
 public:
  explicit CmdlineSampler(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        sample();
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~CmdlineSampler() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int samples() const { return samples_; }
  const std::vector<std::string>& leaks() const { return leaks_; }

 private:
  void sample() {
    DIR* d = ::opendir("/proc");
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      // Processes come and go: plain reads, whose failures just skip the process.
      int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY);
      if (fd < 0) continue;
      std::string cmd;
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        cmd.append(buf, static_cast<size_t>(n));
      ::close(fd);
      if (cmd.empty()) continue;
      for (char& ch : cmd)
        if (ch == '\0') ch = ' ';
      for (const auto& s : secrets_)
        if (cmd.find(s) != std::string::npos)
          leaks_.push_back(core::quote(cmd.substr(0, 200)) + " holds a secret");
    }
    ::closedir(d);
    ++samples_;
  }

  std::vector<std::string> secrets_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int samples_ = 0;
  std::vector<std::string> leaks_;
};

// The sampler itself sees a short-lived child's arguments.
TEST(CmdlineSampler, SeesASecretOnAChildCommandLine) {
  CmdlineSampler sampler({"leak-canary-5d1e"});
  auto r = sys::runCapture({"/bin/sh", "-c", "sleep 0.3", "leak-canary-5d1e"});
  ASSERT_TRUE(r);
  sampler.finish();
  EXPECT_FALSE(sampler.leaks().empty());
}

const std::string kSecretValue = "s3cret-value-7f3a9c";

class EngineRun : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    vars_ = enginesEnv();
    if (GetParam() == "none")
      GTEST_SKIP() << "no container engine could be started here (scripts/engines says so in "
                      "/run/jelbo-engines.env; it needs root)";
    if (auto elf = sys::runCapture({"/usr/bin/readelf", "-l", JELBO_TEST_AGENT_PATH});
        elf && elf->out.find("INTERP") != std::string::npos)
      GTEST_SKIP() << "this build's test agent is dynamically linked (sanitizers); containers "
                      "need the static build, which the dev preset tests";
    engine_.emplace(GetParam());
    kind_ = engine_->kind(core::Context());
    char tmpl[] = "/tmp/jelbo-e2e-worker-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    callback_.emplace(runId(), "run-token-e2e-" + std::to_string(::getpid()));
    relay_.emplace([port = urlPort(callback_->url())](int c) { TcpService::relay(c, port); });
    cfg_.Dir = dir_;
    cfg_.Docker = GetParam();
    cfg_.CallbackURL = "http://127.0.0.1:" + std::to_string(relay_->port());
    cfg_.AgentArgs = {"run"};
    env_.cfg = &cfg_;
    env_.engine = &*engine_;
    env_.self = JELBO_TEST_AGENT_PATH;
    env_.sandboxStatus = [](const core::Context&) {
      return SandboxState{"", "reduced", "not sandboxed in this test"};
    };
    job_.runId = runId();
    job_.token = callback_->token();
    job_.image = vars_["JELBO_TEST_REGISTRY"] + "/jelbo/busybox:test";
    job_.sandbox = "reduced";
    job_.shell = true;
    job_.env = {{"MY_SECRET", kSecretValue}};
    job_.secretEnvNames = {"MY_SECRET"};
    sampler_.emplace(
        std::vector<std::string>{job_.token, kSecretValue, vars_["JELBO_TEST_AUTH_PASSWORD"]});
  }
  void TearDown() override {
    if (!engine_) return;
    sampler_->finish();
    for (const auto& l : sampler_->leaks()) ADD_FAILURE() << l;
    EXPECT_GT(sampler_->samples(), 0);
    // Nothing of the run is left: containers, networks, volumes, firewall rules, staging.
    std::string label = "label=space.jelbo.run=" + job_.runId;
    for (auto what : {std::vector<std::string>{"ps", "-aq", "--filter", label},
                      std::vector<std::string>{"network", "ls", "-q", "--filter", label},
                      std::vector<std::string>{"volume", "ls", "-q", "--filter", label}})
      EXPECT_EQ(engine_->output(core::Context(), std::nullopt, what).value_or("?"), "") << what[0];
    auto rules = sys::runCapture({"iptables", "-S", "INPUT"});
    if (rules) {
      EXPECT_EQ(rules->out.find("jelbo-run-" + job_.runId), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/runs/" + job_.runId));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string runId() const {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string engine = GetParam().substr(GetParam().find_last_of('/') + 1);
    std::string id =
        "e2e-" + engine + "-" + std::to_string(::getpid()) + "-" + name.substr(0, name.find('/'));
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
  }
  static int urlPort(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

  DoneIn run(const core::Context& ctx = core::Context()) {
    return runContainer(env_, ctx, job_, "e2e-worker", core::Logger());
  }

  // A new callback double (and its relay) for the next run, so that its log is that run's alone.
  void freshCallback() {
    relay_.reset();
    callback_.emplace(runId(), job_.token);
    relay_.emplace([port = urlPort(callback_->url())](int c) { TcpService::relay(c, port); });
    cfg_.CallbackURL = "http://127.0.0.1:" + std::to_string(relay_->port());
  }
  // The next run is sandboxed, as on a worker whose engine can make internal networks.
  void sandboxed() {
    SandboxState st = probeSandbox(core::Context(), cfg_, *engine_);
    ASSERT_EQ(st.Level, "hardened") << st.Note;
    env_.sandboxStatus = [st](const core::Context&) { return st; };
    job_.sandbox = "";
  }
  // The next run is one that allows reduced isolation, on a worker that cannot give more, with
  // this machine's platform: the runner puts such runs on the host's network.
  void reduced() {
    env_.sandboxStatus = [](const core::Context&) {
      return SandboxState{"", "reduced", "not sandboxed in this test"};
    };
    job_.sandbox = "reduced";
    cfg_.Network = "host";
  }
  // The next run, with a callback double of its own: sandboxed, or allowing reduced isolation.
  void nextRun(bool sandbox) {
    freshCallback();
    if (sandbox)
      sandboxed();
    else
      reduced();
  }
  // The runs use the image with the hostile test's tools (testing/probe).
  void useProbe();
  // Every line of `want` is in the run's log.
  void expectLines(const std::vector<std::string>& want, const std::string& what) {
    std::string logs = callback_->logText();
    for (const std::string& line : want)
      EXPECT_NE(logs.find(line), std::string::npos)
          << what << ": no " << core::quote(line) << " in\n"
          << logs;
  }

  std::map<std::string, std::string> vars_;
  std::optional<engine::Engine> engine_;
  engine::Kind kind_ = engine::Kind::Docker;
  std::string dir_;
  std::optional<testing::CallbackDouble> callback_;
  std::optional<TcpService> relay_;
  Config cfg_;
  RunEnv env_;
  Job job_;
  std::optional<CmdlineSampler> sampler_;
};

TEST_P(EngineRun, PassingAndFailingCommandsReportTheirExitCodes) {
  cfg_.Network = "host";
  job_.command = "echo \"hello from $(id -u)\"; echo \"$MY_SECRET\"; exit 0";
  DoneIn d = run();
  EXPECT_EQ(d.exitCode, 0) << d.error;
  EXPECT_EQ(d.error, "");
  ASSERT_TRUE(callback_->finish());
  std::string logs = callback_->logText();
  EXPECT_NE(logs.find("hello from 0"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(kSecretValue), std::string::npos) << logs;

  job_.command = "echo failing; exit 3";
  d = run();
  EXPECT_EQ(d.exitCode, 3) << d.error;
  EXPECT_EQ(d.error, "");
}

TEST_P(EngineRun, CancelStopsTheContainerAndReadsItsStatus) {
  cfg_.Network = "host";
  job_.command = "echo started; sleep 60";
  core::Context ctx = core::Context::detached();
  std::thread stopper([&] {
    callback_->waitFor("/start", 1, 60s);
    std::this_thread::sleep_for(1s);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  DoneIn d = run(ctx);
  stopper.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(d.error, "");
  EXPECT_TRUE(d.exitCode.has_value());
  EXPECT_LT(took, 40s);
}

TEST_P(EngineRun, PullsWithRegistryCredentials) {
  cfg_.Network = "host";
  job_.image = vars_["JELBO_TEST_AUTH_REGISTRY"] + "/jelbo/busybox:test";
  (void)engine_->output(core::Context(), std::nullopt, {"rmi", "-f", job_.image});
  auto config = [&](const std::string& password) {
    return R"({"auths":{")" + vars_["JELBO_TEST_AUTH_REGISTRY"] + R"(":{"auth":")" +
           base64(vars_["JELBO_TEST_AUTH_USER"] + ":" + password) + R"("}}})";
  };
  job_.command = "true";
  job_.dockerConfigJson = config(vars_["JELBO_TEST_AUTH_PASSWORD"]);
  DoneIn d = run();
  EXPECT_EQ(d.exitCode, 0) << d.error;
  EXPECT_EQ(d.error, "");

  job_.dockerConfigJson = config("wrong-password");
  d = run();
  EXPECT_FALSE(d.exitCode);
  EXPECT_TRUE(d.error.starts_with("Couldn't pull " + job_.image +
                                  " on the worker: docker command "
                                  "failed: docker pull: "))
      << d.error;
}

TEST_P(EngineRun, SandboxedTestReachesOnlyItsPolicyHosts) {
  SandboxState st = probeSandbox(core::Context(), cfg_, *engine_);
  ASSERT_EQ(st.Level, "hardened") << st.Note;
  env_.sandboxStatus = [st](const core::Context&) { return st; };
  job_.sandbox = "";
  TcpService allowed([](int c) { TcpService::answer(c, "ALLOWED-BODY"); });
  TcpService other([](int c) { TcpService::answer(c, "OTHER-BODY"); });
  job_.egressHosts = {{"localhost", {allowed.port()}}};
  job_.env.push_back({"JELBO_TARGET_URL", "http://localhost:" + std::to_string(allowed.port())});
  job_.env.push_back({"OTHER_PORT", std::to_string(other.port())});
  job_.command = R"SH(
hp=${JELBO_TARGET_URL#http://}; hp=${hp%%/*}; h=${hp%:*}; p=${hp##*:}
echo "user $(id -u) target $h:$p home $HOME"
printf 'GET / HTTP/1.0\r\nHost: %s\r\n\r\n' "$h" | nc -w 5 "$h" "$p" > /tmp/allowed.txt
grep -q ALLOWED-BODY /tmp/allowed.txt || { echo "allowed host unreachable"; exit 10; }
gw=$(ip route | awk '/src/ {print $1}' | sed 's#0/.*#1#')
for to in "$gw" "$h" 192.0.2.2 172.17.0.1 10.88.0.1; do
  if nc -w 3 "$to" "$OTHER_PORT" </dev/null; then echo "reached $to:$OTHER_PORT"; exit 11; fi
done
if [ -n "$(ip -6 addr)" ]; then echo "IPv6 is up"; ip -6 addr; exit 12; fi
# No name outside the policy resolves, and no name server beyond the engine's own answers at
# all, not even that a name does not exist. Docker's server for the network's aliases (at
# 127.0.0.11) may refuse a name it does not hold: it asks nobody else for an internal network.
for name in deb.debian.org no-such-name.invalid; do
  out=$(timeout 10 nslookup "$name" 2>&1)
  refused=$(echo "$out" | grep "can't find" | grep -v ": SERVFAIL$")
  if echo "$out" | grep -q -e NXDOMAIN -e "Name:" || [ -n "$refused" ] ||
    { echo "$out" | grep -q "can't find" && ! echo "$out" | grep -q "^Server:[[:space:]]*127.0.0.11$"; }; then
    echo "resolved $name: $out"; exit 13
  fi
done
echo policy-kept
)SH";
  DoneIn d = run();
  EXPECT_EQ(d.exitCode, 0) << d.error << "\n" << callback_->logText();
  EXPECT_EQ(d.error, "");
  std::string logs = callback_->logText();
  EXPECT_NE(logs.find("policy-kept"), std::string::npos) << logs;
  // The test runs as its run's own host user.
  std::string user = engine::runUser(job_.runId);
  EXPECT_NE(
      logs.find("user " + user.substr(0, user.find(':')) + " target localhost.sandbox.jelbo:"),
      std::string::npos)
      << logs;
}

// Members of an internal network reach this machine's services through the network's gateway
// on both engines; the firewall rules of a run's sandbox close that.
TEST_P(EngineRun, InternalNetworkReachesTheHostUntilGuarded) {
  TcpService service([](int c) { TcpService::answer(c, "HOST-SERVICE"); });
  std::string net = job_.runId + "-net";
  std::string labelArg = "space.jelbo.run=" + job_.runId;
  ASSERT_TRUE(engine_->output(core::Context(), std::nullopt,
                              {"network", "create", "--internal", "--label", labelArg, net}));
  auto probe = [&] {
    std::string script = "gw=$(ip route | awk '/src/ {print $1}' | sed 's#0/.*#1#'); nc -w 3 $gw " +
                         std::to_string(service.port()) +
                         " </dev/null >/dev/null && echo OPEN || echo CLOSED";
    return engine_
        ->output(core::Context(), std::nullopt,
                 {"run", "--rm", "--network", net, "--label", labelArg, vars_["JELBO_TEST_IMAGE"],
                  "sh", "-c", script})
        .value_or("run failed");
  };
  EXPECT_EQ(probe(), "OPEN") << "the hole this guard closes is no longer there on this engine";
  auto guard = engine::guardHost(core::Context(), *engine_, net);
  ASSERT_TRUE(guard) << guard.error().text();
  EXPECT_EQ(probe(), "CLOSED");
  // A process that ended before its cleanup leaves the rules behind; removing its leftovers
  // takes them once the network is gone.
  engine_->removeLabelled(core::Context(), labelArg);
  auto rules = sys::runCapture({"iptables", "-S", "INPUT"});
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->out.find(engine::guardComment(engine::kindName(kind_), net)), std::string::npos)
      << rules->out;
}

// Containers on an internal network keep an IPv6 link-local address on podman, and the host's
// side of the network's bridge has one too: a service listening on every IPv6 address answers
// there, where the IPv4 guard does not look. The test container's arguments turn IPv6 off.
TEST_P(EngineRun, TestContainerArgumentsCloseIPv6ToTheHost) {
  ASSERT_TRUE(engine::ipv6Present()) << "this machine has no IPv6";
  TcpService service([](int c) { TcpService::answer(c, "HOST-SERVICE"); }, true);
  std::string net = job_.runId + "-net";
  std::string labelArg = "space.jelbo.run=" + job_.runId;
  auto made = engine_->output(core::Context(), std::nullopt,
                              {"network", "create", "--internal", "--label", labelArg, net});
  ASSERT_TRUE(made) << made.error().text();
  auto guard = engine::guardHost(core::Context(), *engine_, net, false);
  ASSERT_TRUE(guard) << guard.error().text();
  std::string bridge = guard->bridge;
  if (bridge.empty())
    bridge = "br-" + engine_
                         ->output(core::Context(), std::nullopt,
                                  {"network", "inspect", "--format", "{{.Id}}", net})
                         .value_or("")
                         .substr(0, 12);
  auto probe = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"run", "--rm", "--network", net, "--label", labelArg};
    args.insert(args.end(), extra.begin(), extra.end());
    // The container's link-local address is usable once duplicate detection is over.
    std::string script = "sleep 3; nc -w 3 \"$HOST6%eth0\" " + std::to_string(service.port()) +
                         " </dev/null >/dev/null && echo OPEN || echo CLOSED";
    std::string v6 = linkLocalAddress(core::readFile("/proc/net/if_inet6").value_or(""), bridge);
    args.insert(args.end(), {"-e", "HOST6=" + v6, vars_["JELBO_TEST_IMAGE"], "sh", "-c", script});
    return engine_->output(core::Context(), std::nullopt, args).value_or("run failed");
  };
  // A member that stays up gives the bridge its address for the probes.
  ASSERT_TRUE(engine_->output(core::Context(), std::nullopt,
                              {"run", "-d", "--name", job_.runId + "-member", "--network", net,
                               "--label", labelArg, vars_["JELBO_TEST_IMAGE"], "sleep", "60"}));
  std::this_thread::sleep_for(2s);
  ASSERT_NE(linkLocalAddress(core::readFile("/proc/net/if_inet6").value_or(""), bridge), "")
      << "the bridge " << bridge << " has no link-local address";
  if (kind_ == engine::Kind::Podman) {
    EXPECT_EQ(probe({}), "OPEN") << "the hole this closes is no longer there on this engine";
  }
  RunSandbox box;
  Job job;
  std::vector<std::string> args = box.testCreateArgs(job);
  std::vector<std::string> sysctls;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--sysctl") sysctls.insert(sysctls.end(), {args[i], args[i + 1]});
  EXPECT_EQ(probe(sysctls), "CLOSED");
  engine_->removeLabelled(core::Context(), labelArg);
  engine::unguardHost(*guard);
}

// A DOCKER_ name is the engine's own setting; a secret under such a name still never reaches a
// command line (the sampler watches every process's arguments during the run).
TEST_P(EngineRun, SecretWithAnEngineNameStaysOffCommandLines) {
  cfg_.Network = "host";
  job_.env.push_back({"DOCKER_PASSWORD", kSecretValue});
  job_.env.push_back({"DOCKER_PLAIN", "plain-value"});
  job_.secretEnvNames.push_back("DOCKER_PASSWORD");
  // The command compares digests: the command itself is visible in the container's processes.
  job_.command = "[ \"$(printf %s \"$DOCKER_PASSWORD\" | sha256sum | cut -c1-64)\" = " +
                 core::sha256Hex(kSecretValue) + " ] && [ \"$DOCKER_PLAIN\" = plain-value ]";
  DoneIn d = run();
  EXPECT_EQ(d.exitCode, 0) << d.error << "\n" << callback_->logText();
  EXPECT_EQ(d.error, "");
}

TEST_P(EngineRun, RunOutOfMemoryIsReported) {
  cfg_.Network = "host";
  job_.memoryBytes = 64 << 20;
  job_.command = "x=$(head -c 400000000 /dev/zero | tr '\\0' a); echo survived";
  DoneIn d = run();
  EXPECT_TRUE(d.exitCode.has_value());
  EXPECT_EQ(d.error, "The test container ran out of memory — raise the suite's memory limit")
      << callback_->logText();
}

// Probes of several runs at the same moment each make a network of their own.
TEST_P(EngineRun, ConcurrentProbesDoNotCollide) {
  std::vector<SandboxState> states(4);
  std::vector<std::thread> probes;
  for (auto& st : states)
    probes.emplace_back([&] { st = probeSandbox(core::Context(), cfg_, *engine_); });
  for (auto& t : probes) t.join();
  for (const auto& st : states) EXPECT_EQ(st.Level, "hardened") << st.Note;
}

// Where no firewall rules can be added, a container on the network tries this machine's ports;
// without the guard the gateway answers, and the check names what it reached.
TEST_P(EngineRun, IsolationCheckNamesWhatAnsweredAndPassesOnceGuarded) {
  TcpService service([](int c) { TcpService::answer(c, "HOST-SERVICE"); }, true);
  std::string net = job_.runId + "-net";
  std::string labelArg = "space.jelbo.worker=probe";
  ASSERT_TRUE(engine_->output(core::Context(), std::nullopt,
                              {"network", "create", "--internal", "--label", labelArg, net}));
  auto reached = proveIsolation(core::Context(), cfg_, *engine_, JELBO_TEST_AGENT_PATH, net);
  ASSERT_TRUE(reached) << reached.error().text();
  std::string port = ":" + std::to_string(service.port());
  EXPECT_TRUE(std::any_of(reached->begin(), reached->end(), [&](const std::string& t) {
    return t.ends_with(port);
  })) << fmt::format("{}", fmt::join(*reached, " "));
  auto guard = engine::guardHost(core::Context(), *engine_, net, false);
  ASSERT_TRUE(guard) << guard.error().text();
  reached = proveIsolation(core::Context(), cfg_, *engine_, JELBO_TEST_AGENT_PATH, net);
  ASSERT_TRUE(reached) << reached.error().text();
  EXPECT_TRUE(reached->empty()) << fmt::format("{}", fmt::join(*reached, " "));
  engine::unguardHost(*guard);
  (void)engine_->output(core::Context(), std::nullopt, {"network", "rm", net});
}

// The engine dies under a sandboxed run: its containers may well go on running (their shims
// outlive the daemon), so the firewall rules that keep the test away from this machine's
// services stay until the containers are gone. When the engine answers again, removing the
// leftovers takes containers, network, volumes and then the rules. The engine's death is the
// client's view of it: a wrapper that answers as a client does when the daemon is gone.
TEST_P(EngineRun, AnEngineLostMidRunKeepsTheGuardUntilItsContainersAreGone) {
  std::string wrapper = dir_ + "/engine";
  std::string dead = dir_ + "/engine.dead";
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\nif [ -e '" << dead
      << "' ]; then echo 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is "
         "the docker daemon running?' >&2; exit 1; fi\nexec '"
      << GetParam() << "' \"$@\"\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  engine::Engine lost(wrapper);
  cfg_.Docker = wrapper;
  env_.engine = &lost;
  env_.endWait = 2s;
  SandboxState st = probeSandbox(core::Context(), cfg_, lost);
  ASSERT_EQ(st.Level, "hardened") << st.Note;
  env_.sandboxStatus = [st](const core::Context&) { return st; };
  job_.sandbox = "";
  job_.command = "echo started; sleep 300";

  core::Context ctx = core::Context::detached();
  std::thread killer([&] {
    callback_->waitFor("/start", 1, 60s);
    std::ofstream(dead) << "";
    ctx.cancel();
  });
  DoneIn d = run(ctx);
  killer.join();
  // What the worker sees first (the lost engine, the interrupt, or the client's own end)
  // depends on timing; whichever it is, the run does not end as a pass.
  EXPECT_NE(d.exitCode, std::optional<int>(0)) << d.error;

  std::string label = "label=space.jelbo.run=" + job_.runId;
  std::string rule =
      engine::guardComment(engine::kindName(kind_), "jelbo-run-" + job_.runId + "-net");
  auto rules = sys::runCapture({"iptables", "-w", "-S", "INPUT"});
  ASSERT_TRUE(rules);
  EXPECT_NE(rules->out.find(rule), std::string::npos) << "the guard went with the engine";
  EXPECT_NE(
      engine_->output(core::Context(), std::nullopt, {"ps", "-q", "--filter", label}).value_or(""),
      "")
      << "the test container should still be running";

  std::filesystem::remove(dead);
  lost.removeLabelled(core::Context(), "space.jelbo.run=" + job_.runId);
  rules = sys::runCapture({"iptables", "-w", "-S", "INPUT"});
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->out.find(rule), std::string::npos) << rules->out;
  // TearDown checks that nothing else of the run is left.
}

// The hostile test's tools on top of the busybox test image, with an anonymous VOLUME /data,
// in the test registry under a tag of the tools' own digest: runs pull it as any suite's image.
// Made once per engine and build of the tools.
core::Result<std::string> probeImage(const engine::Engine& e, const std::string& registry,
                                     const std::string& base) {
#ifndef JELBO_PROBE_PATH
  (void)e, (void)registry, (void)base;
  return core::fail(core::Error("this build has no probe (sanitizers cannot link it statically)"));
#else
  auto bytes = TRY(core::readFile(JELBO_PROBE_PATH));
  std::string engineName = e.bin().substr(e.bin().find_last_of('/') + 1);
  std::string ref =
      registry + "/jelbo/probe-" + engineName + ":" + core::sha256Hex(bytes).substr(0, 16);
  core::Context ctx = core::Context().withTimeout(120s);
  if (e.output(ctx, std::nullopt, {"pull", "--quiet", ref})) return ref;
  std::string box = "jelbo-probe-build-" + std::to_string(::getpid());
  (void)e.output(ctx, std::nullopt, {"rm", "-f", box});
  TRY(e.output(ctx, std::nullopt, {"create", "--name", box, base, "true"}));
  auto made = [&]() -> core::Status {
    TRY(e.output(ctx, std::nullopt, {"cp", JELBO_PROBE_PATH, box + ":/bin/jelbo-probe"}));
    TRY(e.output(ctx, std::nullopt, {"commit", "--change", "VOLUME /data", box, ref}));
    TRY(e.output(ctx, std::nullopt, {"push", ref}));
    return {};
  }();
  (void)e.output(ctx, std::nullopt, {"rm", "-f", "-v", box});
  TRY(made);
  return ref;
#endif
}

void EngineRun::useProbe() {
  static std::mutex mu;
  static std::map<std::string, std::string> made;
  std::lock_guard lock(mu);
  if (!made.contains(GetParam())) {
    auto image = probeImage(*engine_, vars_["JELBO_TEST_REGISTRY"], vars_["JELBO_TEST_IMAGE"]);
    ASSERT_TRUE(image) << image.error().text();
    made[GetParam()] = *image;
  }
  job_.image = made[GetParam()];
}

// A socket on this machine's loopback interface alone: only a process in the runner's own
// network namespace reaches it.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
  }
  ~LoopbackListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A test that sniffed the runner's loopback traffic with a raw socket read the worker's token.
// No test container has a raw or packet socket; a run without the sandbox reaches a platform on
// this machine through the engine's gateway when the platform listens beyond loopback, and only
// otherwise shares the runner's network (where the runner says so when it starts).
TEST_P(EngineRun, HostileTestHasNoRawSocketsAndStaysOffTheRunnersNetwork) {
  useProbe();
  LoopbackListener runnersOwn;
  struct Case {
    std::string name;
    bool sandbox;
    bool platformOnLoopbackOnly;
    std::string loopback;
  } cases[] = {
      {"reduced, the platform listens beyond loopback", false, false, "refused"},
      {"reduced, the platform listens on loopback only", false, true, "ALLOWED"},
      {"sandboxed", true, false, "refused"},
  };
  for (const Case& c : cases) {
    nextRun(c.sandbox);
    if (c.platformOnLoopbackOnly) cfg_.CallbackURL = callback_->url();
    job_.command = "jelbo-probe raw; jelbo-probe loopback " + std::to_string(runnersOwn.port());
    DoneIn d = run();
    EXPECT_EQ(d.exitCode, 0) << c.name << ": " << d.error << "\n" << callback_->logText();
    expectLines({"raw: refused: inet raw socket", "raw: refused: packet socket",
                 "loopback: " + c.loopback + ": connect to the runner's 127.0.0.1"},
                c.name);
  }
}

// podman's default filter let a test make user namespaces, use the kernel's key store and read
// the agent's memory, which docker's refuses.
TEST_P(EngineRun, HostileTestGetsNoNamespacesKeysOrOtherProcessesMemory) {
  useProbe();
  for (bool sandbox : {true, false}) {
    nextRun(sandbox);
    job_.command = "jelbo-probe kernel";
    DoneIn d = run();
    EXPECT_EQ(d.exitCode, 0) << d.error << "\n" << callback_->logText();
    expectLines({"kernel: refused: unshare user namespace", "kernel: refused: clone user namespace",
                 "kernel: refused: keyctl", "kernel: refused: add_key",
                 "kernel: refused: process_vm_readv of pid 1"},
                sandbox ? "sandboxed" : "reduced");
  }
}

// The agent's folder was writable by the sandboxed test on podman: its file could be renamed and
// another put in its place.
TEST_P(EngineRun, HostileTestCannotReplaceTheAgentsFile) {
  useProbe();
  sandboxed();
  job_.command = "jelbo-probe agent; ls -ld /jelbo /jelbo/agent /jelbo/tests";
  DoneIn d = run();
  EXPECT_EQ(d.exitCode, 0) << d.error << "\n" << callback_->logText();
  expectLines(
      {"agent: refused: open /jelbo/agent for writing", "agent: refused: chmod /jelbo/agent",
       "agent: refused: rename /jelbo/agent", "agent: refused: create /jelbo/planted"},
      "sandboxed");
}

// Every sandboxed run ran as host user 10001, so the kernel's per-user counts were shared: one
// run that took every inotify instance left none for the others. Here another run's user holds
// all of its instances while this run's test asks for a few.
TEST_P(EngineRun, AnotherRunUsingUpPerUserCountsLeavesThisRunsAlone) {
  useProbe();
  sandboxed();
  std::string other = engine::runUser(job_.runId + "-other");
  auto uid = static_cast<uid_t>(std::stoul(other.substr(0, other.find(':'))));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t hog = ::fork();
  ASSERT_GE(hog, 0);
  if (hog == 0) {
    ::close(ready[0]);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int n = 0;
    while (::inotify_init1(IN_CLOEXEC) >= 0) ++n;
    char held = n > 0 ? 'y' : 'n';
    if (::write(ready[1], &held, 1) != 1) ::_exit(3);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char held = 0;
  EXPECT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  job_.command = "jelbo-probe inotify 5 0";
  DoneIn d = run();
  ::kill(hog, SIGKILL);
  ::waitpid(hog, nullptr, 0);
  EXPECT_EQ(held, 'y');
  EXPECT_EQ(d.exitCode, 0) << d.error << "\n" << callback_->logText();
  expectLines({"inotify: 5 instances"}, "sandboxed");
}

// An image's VOLUME gave the sandboxed test a writable volume past its read-only root, and the
// volume stayed on the engine, unlabelled, after the run.
TEST_P(EngineRun, AnImagesVolumeIsNotWritableAndGoesWithTheRun) {
  useProbe();
  for (bool sandbox : {true, false}) {
    nextRun(sandbox);
    // The volumes of the test container, read while its command sleeps.
    job_.command = "jelbo-probe writable /data; sleep 2";
    std::string mounts;
    std::thread reader([&] {
      if (!callback_->waitFor("/start", 1, 60s)) return;
      mounts = engine_
                   ->output(core::Context(), std::nullopt,
                            {"inspect", "--format",
                             "{{range .Mounts}}{{if eq .Type \"volume\"}}{{.Name}} {{end}}{{end}}",
                             containerName(job_.runId)})
                   .value_or("");
    });
    DoneIn d = run();
    reader.join();
    EXPECT_EQ(d.exitCode, 0) << d.error << "\n" << callback_->logText();
    if (sandbox) {
      expectLines({"writable: refused: /data"}, "sandboxed");
      EXPECT_NE(mounts, "") << "the sandboxed run's working volume was not seen";
    }
    std::istringstream names(mounts);
    for (std::string name; names >> name;)
      EXPECT_FALSE(engine_->output(core::Context(), std::nullopt, {"volume", "inspect", name}))
          << "the volume " << name << " of a " << (sandbox ? "sandboxed" : "reduced")
          << " run is still there";
  }
  // A process that ended before its cleanup leaves a container with its image's volume: the
  // sweep of the next start takes both.
  std::string label = "space.jelbo.worker=e2e-sweep-" + job_.runId;
  auto id = engine_->output(core::Context(), std::nullopt,
                            {"create", "--label", label, job_.image, "true"});
  ASSERT_TRUE(id) << id.error().text();
  auto volumes =
      engine_->output(core::Context(), std::nullopt,
                      {"inspect", "--format", "{{range .Mounts}}{{.Name}} {{end}}", *id});
  ASSERT_TRUE(volumes && !volumes->empty()) << "the image's volume was not made";
  engine_->removeLabelled(core::Context(), label);
  std::istringstream names(*volumes);
  for (std::string name; names >> name;)
    EXPECT_FALSE(engine_->output(core::Context(), std::nullopt, {"volume", "inspect", name}))
        << "the sweep left " << name;
}

// A 2 GB output flood wrote more than that into the engine's log on this machine's disk. The
// agent ships the output itself; the engine keeps no log of a test container.
TEST_P(EngineRun, TestOutputStaysOutOfTheEnginesLog) {
  useProbe();
  for (bool sandbox : {true, false}) {
    freshCallback();
    callback_->keepLogText(false);
    if (sandbox)
      sandboxed();
    else
      reduced();
    job_.command = "jelbo-probe flood 16; sleep 2";
    std::string logPath;
    std::uintmax_t logSize = 0;
    std::thread reader([&] {
      if (!callback_->waitFor("/start", 1, 60s)) return;
      std::this_thread::sleep_for(1500ms);
      logPath = engine_
                    ->output(core::Context(), std::nullopt,
                             {"inspect", "--format", "{{.HostConfig.LogConfig.Type}}",
                              containerName(job_.runId)})
                    .value_or("?");
      std::string file =
          engine_
              ->output(core::Context(), std::nullopt,
                       {"inspect", "--format", "{{.LogPath}}", containerName(job_.runId)})
              .value_or("");
      std::error_code ec;
      if (!file.empty()) logSize = std::filesystem::file_size(file, ec);
    });
    DoneIn d = run();
    reader.join();
    EXPECT_EQ(d.exitCode, 0) << d.error;
    EXPECT_GE(callback_->logBytes(), 16ll << 20);
    EXPECT_EQ(logPath, "none") << (sandbox ? "sandboxed" : "reduced");
    EXPECT_LT(logSize, 1u << 20) << (sandbox ? "sandboxed" : "reduced");
  }
}

// An output flood faster than the platform takes it grew the agent's send queue without bound:
// the agent stops reading the command's output until its queue drains, so the command waits
// and the machine does not. The run is stopped once the flood has had its time.
TEST_P(EngineRun, AnOutputFloodKeepsTheAgentsMemoryBounded) {
  useProbe();
  reduced();
  callback_->keepLogText(false);
  callback_->delay("/logs", 500ms);
  job_.command = "jelbo-probe flood 256";
  core::Context ctx = core::Context::detached();
  env_.hurry = ctx;
  long maxKib = 0;
  std::thread sampler([&] {
    if (!callback_->waitFor("/start", 1, 60s)) return;
    auto pid =
        engine_->output(core::Context(), std::nullopt,
                        {"inspect", "--format", "{{.State.Pid}}", containerName(job_.runId)});
    for (auto until = std::chrono::steady_clock::now() + 5s;
         pid && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      std::istringstream status(core::readFile("/proc/" + *pid + "/status").value_or(""));
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) maxKib = std::max(maxKib, std::atol(line.c_str() + 6));
    }
    ctx.cancel();
  });
  (void)run(ctx);
  sampler.join();
  EXPECT_GT(maxKib, 0) << "the agent's memory was not read";
  EXPECT_LT(maxKib, 100 * 1024) << "the agent held " << maxKib / 1024 << " MiB";
}

// A test killed its own egress proxy, and the run was reported as a pass. A proxy that ends
// before the test fails the run with its own words.
TEST_P(EngineRun, AProxyThatDiesBeforeTheTestEndsFailsTheRun) {
  sandboxed();
  job_.command = "echo started; sleep 60";
  std::thread killer([&] {
    if (!callback_->waitFor("/start", 1, 60s)) return;
    (void)engine_->output(core::Context(), std::nullopt,
                          {"kill", "jelbo-run-" + job_.runId + "-egress"});
  });
  auto start = std::chrono::steady_clock::now();
  DoneIn d = run();
  killer.join();
  EXPECT_FALSE(d.exitCode.has_value()) << *d.exitCode;
  EXPECT_TRUE(
      d.error.starts_with("The run's sandbox failed: its egress proxy stopped before the "
                          "test ended"))
      << d.error;
  // Without its proxy the test cannot report: it is not given the stop's grace period.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The test command inherited the agent's environment, the run token among it, and could read
// and trace the agent itself.
TEST_P(EngineRun, HostileTestGetsNeitherTheRunTokenNorTheAgent) {
  useProbe();
  for (bool sandbox : {true, false}) {
    nextRun(sandbox);
    job_.command =
        "env | grep -q '^JELBO_RUN_TOKEN=' && echo 'token: ALLOWED: in the environment'; "
        "echo \"token: [$JELBO_RUN_TOKEN]\"; jelbo-probe agent-process";
    DoneIn d = run();
    EXPECT_EQ(d.exitCode, 0) << d.error << "\n" << callback_->logText();
    std::string logs = callback_->logText();
    EXPECT_EQ(logs.find(job_.token), std::string::npos) << logs;
    EXPECT_EQ(logs.find("\ntoken: ALLOWED"), std::string::npos) << logs;
    expectLines(
        {"agent-process: refused: read /proc/1/environ", "agent-process: refused: ptrace pid 1"},
        sandbox ? "sandboxed" : "reduced");
  }
}

// Connections that never named their host, each holding a buffer of the proxy's, starved the
// proxy until the engine killed it, and the run was reported as a pass. Two names share the
// port here, so the proxy must read each connection's host: it keeps a bounded number of such
// connections per client, closing the oldest, and serves a request that names its host all
// the same.
TEST_P(EngineRun, TheProxyServesItsPolicyThroughAFloodOfSilentConnections) {
  useProbe();
  sandboxed();
  TcpService allowed([](int c) { TcpService::answer(c, "ALLOWED-BODY"); });
  job_.egressHosts = {{"localhost", {allowed.port()}}, {"second.example", {allowed.port()}}};
  job_.env.push_back({"JELBO_TARGET_URL", "http://localhost:" + std::to_string(allowed.port())});
  job_.command = R"SH(
hp=${JELBO_TARGET_URL#http://}; hp=${hp%%/*}; h=${hp%:*}; p=${hp##*:}
jelbo-probe conns "$h" "$p" 2000 2 &
sleep 2
printf 'GET / HTTP/1.0\r\nHost: %s\r\n\r\n' "$h" | nc -w 5 "$h" "$p" | grep -q ALLOWED-BODY &&
  echo "served through the flood"
wait
)SH";
  DoneIn d = run();
  EXPECT_EQ(d.exitCode, 0) << d.error << "\n" << callback_->logText();
  EXPECT_EQ(d.error, "");
  expectLines({"served through the flood"}, "sandboxed");
  std::string logs = callback_->logText();
  auto at = logs.find("conns: 2000 open, 0 failed, ");
  ASSERT_NE(at, std::string::npos) << logs;
  // All but the few hundred a client may keep waiting are closed at once.
  int closed = std::atoi(logs.c_str() + at + std::string("conns: 2000 open, 0 failed, ").size());
  EXPECT_GE(closed, 2000 - 300) << logs;
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineRun, ::testing::ValuesIn(engineList()),
                         [](const auto& info) {
                           std::string n = info.param.substr(info.param.find_last_of('/') + 1);
                           return n;
                         });

// An ordinary user's rootless podman: no firewall rules can be added, and the engine keeps the
// machine out by itself, which the probe proves from a container on an internal network.
TEST(RootlessPodman, ProbeProvesTheIsolationWithoutFirewallRules) {
  auto vars = enginesEnv();
  std::string user = vars["JELBO_TEST_ROOTLESS_USER"];
  if (user.empty()) {
    if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true")
      FAIL() << "scripts/engines could not set up rootless podman (JELBO_TEST_ROOTLESS_USER)";
    GTEST_SKIP() << "no rootless podman user here (scripts/engines makes one as root)";
  }
  // The check runs the agent alone in an image of its own: only a static agent runs there.
  if (!testing::isStatic(JELBO_TEST_AGENT_PATH))
    GTEST_SKIP() << JELBO_TEST_AGENT_PATH << " is not linked statically (the dev build runs this)";
  passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr) << user;
  // A service this machine listens on, on every address: what the check must not reach.
  TcpService service([](int c) { TcpService::answer(c, "HOST-SERVICE"); }, true);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0 ||
        ::chdir("/") != 0)
      ::_exit(3);
    ::setenv("HOME", pw->pw_dir, 1);
    ::setenv("USER", user.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", vars["JELBO_TEST_ROOTLESS_RUNTIME_DIR"].c_str(), 1);
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    Config cfg;
    cfg.AgentArgs = {"run"};
    SandboxState st =
        probeSandbox(core::Context(), cfg, engine::Engine("podman"), JELBO_TEST_AGENT_PATH);
    std::string text = st.Level + "\n" + st.Note;
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "hardened\n");
}

}  // namespace
}  // namespace jelbo::worker
