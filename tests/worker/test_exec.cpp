// Running a claimed job through the engine's command line, against a fake engine process that
// records every call.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/files.hpp"
#include "engine/fake_engine.hpp"
#include "engine/tcp_service.hpp"
#include "sys/process.hpp"
#include "worker/exec.hpp"
#include "worker/exec_internal.hpp"

namespace jelbo::worker {
namespace {

using ::testing::ElementsAre;
using testing::FakeEngine;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives runContainer, probeSandbox and their helpers and compares the exact engine and iptables
// command lines, process environments and staged files with what is expected. ExecTest ties a
// FakeEngine, a Config, a RunEnv and a Job together; a test adjusts these, calls run() and then
// reads the recorded calls back. SandboxTest reuses that fixture with a hardened state. A
// FakeEngine declared inside a test takes over from the fixture's one, so its answers must be set
// before the next run() and its record read instead of fake's. The identifier below is the one
// that start, wait, inspect and rm must carry once the container is created.
const std::string kId = "0123456789abcdef0123456789abcdef";

// One worker with the fake engine, a staging root and a reachable agent file.
class ExecTest : public ::testing::Test {
 protected:
  // Cancels `ctx` once the run waits on its container (or after 4 s).
  std::thread cancelOnceWaiting(const core::Context& ctx) {
    // The thread holds its own copy of the context, and cancelling that copy must reach the run.
    // It also reads `fake` through `this`, so a test has to join it before the fixture goes away.
    return std::thread([this, ctx] {
      for (int i = 0; i < 200 && !fake.find("wait"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Cancels even when no wait was seen, so a run that got stuck earlier is stopped as well and
      // the test goes on to its expectations.
      ctx.cancel();
    });
  }

  // `env` keeps pointers to `cfg` and `engine`, so a test may change `cfg` after construction and
  // the next run() sees it.
  ExecTest() : engine(FakeEngine::bin()) {
    cfg.Dir = (fake.dir() / "worker").string();
    cfg.CallbackURL = "http://localhost:3000/cb";
    cfg.AgentArgs = {"__test-agent", "run"};
    env.cfg = &cfg;
    env.engine = &engine;
    // The worker's own executable is what gets staged as the agent; a path that cannot be opened
    // makes the preparation fail.
    env.self = FakeEngine::bin();
    // Reads `state` at the time of the call, which lets a test replace it between two runs.
    env.sandboxStatus = [this](const core::Context&) { return state; };
    env.progress = [this](const core::Context&, const std::string& m) { progress.push_back(m); };
    job.runId = "r1";
    job.token = "tok-secret";
    job.image = "img:1";
    job.command = "make test";
    // The exact word that lets a job run on a worker without the sandbox; with the fixture's
    // reduced `state`, another value is refused.
    job.sandbox = "reduced";
  }

  // Passes the current `job` each time, so repeated calls in one test reuse the identifier r1.
  // That works because each run removes its staging directory. The default context is never
  // cancelled.
  DoneIn run(const core::Context& ctx = core::Context()) {
    return runContainer(env, ctx, job, "w1", core::Logger());
  }
  // Looks at the run's own directory alone; the parent `runs` may remain.
  bool stagingGone() const { return !std::filesystem::exists(cfg.Dir + "/runs/r1"); }

  // Declared first because the constructor needs fake.dir() to fill `cfg`; it is also destroyed
  // last, after everything that refers to it.
  FakeEngine fake;
  engine::Engine engine;
  Config cfg;
  RunEnv env;
  Job job;
  // A worker that can offer reduced isolation only; the last field is the reason shown to a job
  // that insists on the sandbox.
  SandboxState state{"docker", "reduced", "no internal networks here"};
  std::vector<std::string> progress;
};

// Used for the failure message when the number of calls is wrong. The parentheses around the
// conditional are needed, since + binds tighter than ?: and x would otherwise be added to the
// separator alone.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

TEST(ContainerEnv, ValuesTravelInTheEngineEnvironmentExceptTheEngineOwnNames) {
  ::setenv("DOCKER_HOST", "unix:///x.sock", 1);
  ::setenv("SOME_WORKER_SECRET", "leak", 1);
  // The job mixes the awkward cases: a repeated name, an empty name, a name the worker sets
  // itself, and names that the engine's command line reads for its own use.
  Job job;
  job.runId = "r1";
  job.token = "tok";
  job.command = "go test";
  job.shell = true;
  job.timeoutSeconds = 90;
  // DB_PASS is declared secret but gets no value below: it must still appear in
  // JELBO_SECRET_ENV_NAMES, yet no -e is written for it.
  job.secretEnvNames = {"API_KEY", "DB_PASS", "DOCKER_PASSWORD"};
  job.env = {{"DOCKER_PASSWORD", "pw"},
             {"PATH", "/opt/bin:/bin"},
             {"API_KEY", "k1"},
             {"JELBO_RUN_TOKEN", "forged"},
             {"A", "first"},
             {"", "nameless"},
             {"DOCKER_CONFIG", "/c"},
             {"A", "second"}};
  // Without a policy no address is rewritten.
  ContainerEnv ce = containerEnv(job, "https://p.example/cb", nullptr);
  // A bare name after -e makes the engine take the value from its own environment, which keeps the
  // value off the command line. PATH and DOCKER_CONFIG would change the engine command itself if
  // set there, so they are written out with their values. A is listed once, at the place of its
  // last entry, after DOCKER_CONFIG; the nameless entry is dropped.
  EXPECT_THAT(
      ce.args,
      ElementsAre("-e", "PATH=/opt/bin:/bin", "-e", "API_KEY", "-e", "DOCKER_CONFIG=/c", "-e", "A",
                  "-e", "JELBO_CALLBACK_URL", "-e", "JELBO_RUN_ID", "-e", "JELBO_RUN_TOKEN", "-e",
                  "JELBO_COMMAND", "-e", "JELBO_SHELL", "-e", "JELBO_RESULTS_FORMAT", "-e",
                  "JELBO_RESULTS_PATH", "-e", "JELBO_RESULTS_DIR", "-e", "JELBO_TESTS_DIR", "-e",
                  "JELBO_TIMEOUT_SECONDS", "-e", "JELBO_SECRET_ENV_NAMES"));
  std::map<std::string, std::string> env;
  for (const auto& kv : ce.env) {
    auto eq = kv.find('=');
    // A map would silently overwrite a repeated name, so duplicates are caught before the value is
    // stored.
    EXPECT_FALSE(env.contains(kv.substr(0, eq))) << kv;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Reading with [] adds a missing name with an empty value, so the absence checks further down
  // use contains() instead.
  EXPECT_EQ(env["API_KEY"], "k1");
  // The later of two entries with the same name wins.
  EXPECT_EQ(env["A"], "second");
  // A job cannot replace the run's token: the entry "forged" loses to job.token.
  EXPECT_EQ(env["JELBO_RUN_TOKEN"], "tok");
  EXPECT_EQ(env["JELBO_SHELL"], "true");
  EXPECT_EQ(env["JELBO_TIMEOUT_SECONDS"], "90");
  EXPECT_EQ(env["JELBO_SECRET_ENV_NAMES"], "API_KEY,DB_PASS,DOCKER_PASSWORD");
  // A secret under one of the engine's own names goes neither on the command line nor in the
  // engine's environment.
  EXPECT_THAT(ce.file, ElementsAre("DOCKER_PASSWORD=pw"));
  // Had it been set here, the engine command would read it as its own setting.
  EXPECT_FALSE(env.contains("DOCKER_PASSWORD"));
  EXPECT_EQ(env["JELBO_TESTS_DIR"], "/jelbo/tests");
  EXPECT_EQ(env["DOCKER_HOST"], "unix:///x.sock");  // the base environment
  // The engine gets a chosen part of the worker's environment and not all of it: DOCKER_HOST
  // passes, an unrelated variable does not.
  EXPECT_FALSE(env.contains("SOME_WORKER_SECRET"));
  EXPECT_FALSE(env.contains("DOCKER_CONFIG"));  // on the command line instead
  ::unsetenv("DOCKER_HOST");
  ::unsetenv("SOME_WORKER_SECRET");
}

TEST(ContainerEnv, PolicyRewritesOnlyTheCallbackAndTargetAddresses) {
  // The callback address and the one target on port 8080 are what the policy lets the run reach.
  auto policy = sandbox::Build("http://localhost:3000/cb", {{"127.0.0.1", {8080}}});
  ASSERT_TRUE(policy);
  Job job;
  job.env = {{"JELBO_TARGET_URL", "http://127.0.0.1:8080/app?q=1"},
             {"OTHER_URL", "http://127.0.0.1:8080/"}};
  ContainerEnv ce = containerEnv(job, "http://localhost:3000/cb", &*policy);
  std::vector<std::string> env(ce.env.begin(), ce.env.end());
  EXPECT_THAT(
      env, ::testing::Contains("JELBO_TARGET_URL=http://ip-127-0-0-1.sandbox.jelbo:8080/app?q=1"));
  EXPECT_THAT(env, ::testing::Contains("OTHER_URL=http://127.0.0.1:8080/"));
  EXPECT_THAT(env,
              ::testing::Contains("JELBO_CALLBACK_URL=http://localhost.sandbox.jelbo:3000/cb"));
}

// A run without the sandbox leaves the host's network when everything it is given on this
// machine's loopback also listens beyond it: it then reaches those through the gateway.
TEST(ReachThroughGateway, EveryLoopbackAddressMustListenBeyondLoopback) {
  // The answer is true when at least one address is on loopback and each such address has its port
  // in the set {443, 8080}. In the third case 8080 is in the set but 9000 is not, so the result is
  // false. In the last case the outside address is ignored and LocalHost matches whatever its
  // letter case.
  struct Case {
    std::vector<std::string> urls;
    bool through;
  } cases[] = {
      {{"http://127.0.0.1:8080/cb"}, true},
      {{"http://localhost:8080/cb", "https://[::1]/app"}, true},  // 443 by its scheme
      {{"http://127.0.0.1:8080/cb", "http://127.0.0.1:9000/"}, false},
      {{"http://127.0.0.1/cb"}, false},       // 80 does not listen beyond loopback
      {{"https://jelbo.example/cb"}, false},  // nothing on this machine: nothing to change
      {{"https://jelbo.example/cb", "http://LocalHost:8080/"}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reachableThroughGateway(c.urls, {443, 8080}), c.through) << c.urls.back();
  // The rewriting looks at the host alone: no port list is passed, so reachableThroughGateway has
  // to be asked first. Scheme, port, path and query stay as they were.
  EXPECT_EQ(throughGateway("http://127.0.0.1:8080/api/cb?x=1"),
            "http://host.docker.internal:8080/api/cb?x=1");
  // The brackets belong to the IPv6 form of the host and must go together with it.
  EXPECT_EQ(throughGateway("http://[::1]:8080/"), "http://host.docker.internal:8080/");
  EXPECT_EQ(throughGateway("https://jelbo.example/cb"), "https://jelbo.example/cb");
}

TEST(ExitReport, ReadsTheInspectTemplate) {
  const std::string oom = "The test container ran out of memory — raise the suite's memory limit";
  // `out` is what inspect prints for the exit code and the out-of-memory flag. The code has to
  // fill its whole word, so "3x" is refused instead of being read as 3. The flag may be absent,
  // and "True" with a capital does not count as set. An unreadable state leaves the exit code
  // empty and is quoted in the error.
  struct Case {
    std::string out;
    std::optional<int> code;
    std::string error;
  } cases[] = {
      {"0 false", 0, ""},
      {"3 false", 3, ""},
      {"137 true", 137, oom},
      {"137 True", 137, ""},
      {"0", 0, ""},
      {"running false", std::nullopt, "Unexpected container state \"running false\""},
      {"", std::nullopt, "Unexpected container state \"\""},
      {"3x false", std::nullopt, "Unexpected container state \"3x false\""},
  };
  for (const Case& c : cases) {
    DoneIn d = exitReport(c.out);
    EXPECT_EQ(d.exitCode, c.code) << c.out;
    EXPECT_EQ(d.error, c.error) << c.out;
  }
}

TEST(TrimNote, DropsTheEnginePrefixAndKeeps300Bytes) {
  // After the engine prefix is dropped, 16 bytes of "docker network: " and 400 of x remain, 416 in
  // all, which are then cut to 300.
  core::Error e = core::Error::wrapping(
      "docker command failed: docker network: " + std::string(400, 'x'), {engine::ErrDockerFailed});
  std::string note = trimNote(e);
  EXPECT_EQ(note.size(), 300u);
  EXPECT_TRUE(note.starts_with("docker network: xxx"));
  // Text that lacks the prefix and is short comes back unchanged.
  EXPECT_EQ(trimNote(core::Error("plain")), "plain");
}

// A TCP socket listening on every IPv4 address.
struct Listener {
  // The port stays 0, so the kernel picks a free one and tests do not collide on a fixed number.
  // It can be read back only after bind, which is why getsockname comes last.
  Listener() {
    // Close-on-exec keeps the socket out of the child processes the tests start, so closing it
    // here really ends the listening.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The socket API gives the port in network byte order.
    portNumber = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int port() const { return portNumber; }
  int fd = -1;
  int portNumber = 0;
};

struct ScratchDir {
  ScratchDir() {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/jelbo-exec-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~ScratchDir() {
    // With an error code remove_all reports a failed deletion through it instead of throwing,
    // which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

TEST(OomCounter, FindsTheMemoryCgroupsCounterFile) {
  // Each line of /proc/<pid>/cgroup is "number:controllers:path". A line that names the memory
  // controller wins over the unified "0::" line, as in the first case, and leads to
  // memory.oom_control; the unified line alone leads to memory.events. A path with ".." gives no
  // file, so the lookup cannot leave /sys/fs/cgroup, and neither does a process without a memory
  // line.
  struct Case {
    std::string procCgroup;
    std::string file;
  } cases[] = {
      {"12:pids:/libpod_parent/libpod-ab\n4:memory:/libpod_parent/libpod-ab\n0::/\n",
       "/sys/fs/cgroup/memory/libpod_parent/libpod-ab/memory.oom_control"},
      {"5:cpu,memory:/docker/x\n", "/sys/fs/cgroup/memory/docker/x/memory.oom_control"},
      {"0::/machine.slice/libpod-ab.scope/container\n",
       "/sys/fs/cgroup/machine.slice/libpod-ab.scope/container/memory.events"},
      {"0::/\n", "/sys/fs/cgroup/memory.events"},
      {"3:memory:/../../etc\n", ""},
      {"3:cpu:/x\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(memoryEventsFile(c.procCgroup), c.file) << c.procCgroup;

  // The key must match as a whole word: "oom_kill_disable 0" comes first and would give 0 if a
  // prefix were enough.
  EXPECT_EQ(oomKills("oom_kill_disable 0\nunder_oom 0\noom_kill 2\n"), 2);
  // Neither "oom 1" nor "oom_group_kill 0" may be mistaken for the counter.
  EXPECT_EQ(oomKills("low 0\nhigh 0\nmax 4\noom 1\noom_kill 1\noom_group_kill 0\n"), 1);
  // A kernel file without the counter reads as no kills.
  EXPECT_EQ(oomKills("oom_kill_disable 0\nunder_oom 0\n"), 0);
}

TEST(IsolationCheck, ListeningPortsLeaveOutLoopbackAndOtherStates) {
  ScratchDir scratch;
  std::string tcp = scratch.path + "/tcp", tcp6 = scratch.path + "/tcp6";
  std::ofstream(tcp)
      << "  sl  local_address rem_address   st tx_queue rx_queue\n"
         "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000\n"   // 0.0.0.0:8080
         "   1: 0100007F:0050 00000000:0000 0A 00000000:00000000\n"   // 127.0.0.1:80
         "   2: 0200A8C0:0016 00000000:0000 0A 00000000:00000000\n"   // 192.168.0.2:22
         "   3: 0200A8C0:9C40 0300A8C0:0016 01 00000000:00000000\n";  // established
  // Port 01BB is 443 on the unspecified address and counts; 0CEA is 3306 on ::1 and is left out as
  // loopback.
  std::ofstream(tcp6)
      << "  sl  local_address                         remote_address                        st\n"
         "   0: 00000000000000000000000000000000:01BB 00000000000000000000000000000000:0000 0A\n"
         "   1: 00000000000000000000000001000000:0CEA 00000000000000000000000000000000:0000 0A\n";
  // From the IPv4 table 1F90 gives 8080 and 0016 gives 22; port 80 is bound to loopback and the
  // 9C40 line is an established connection. The result is sorted over both tables, and a file that
  // does not exist adds nothing instead of failing the call.
  EXPECT_THAT(engine::listeningPorts({tcp, tcp6, tcp + "-missing"}), ElementsAre(22, 443, 8080));

  // Laid out like /proc/net/if_inet6, where the fourth column is the scope and 20 means
  // link-local. podman3 has two addresses, so choosing by interface name alone would not be
  // enough.
  std::string ifInet6 =
      "00000000000000000000000000000001 01 80 10 80       lo\n"
      "fe80000000000000b0c1fffffe9a0001 07 40 20 80  podman3\n"
      "fd00000000000000b0c1fffffe9a0002 07 40 00 80  podman3\n";
  // The 32 digits are split into groups of four and not shortened, so leading zeros remain.
  EXPECT_EQ(linkLocalAddress(ifInet6, "podman3"), "fe80:0000:0000:0000:b0c1:ffff:fe9a:0001");
  // An unknown interface gives an empty string.
  EXPECT_EQ(linkLocalAddress(ifInet6, "podman4"), "");
}

// The check's image is imported from a tar archive written here: tar itself must read the
// executable back with its mode.
TEST(IsolationCheck, AgentArchiveHoldsAnExecutable) {
  ScratchDir scratch;
  std::string archive = scratch.path + "/agent.tar";
  // 1000 bytes do not fill whole 512-byte tar blocks, so the writer has to pad the content to
  // 1024; a size that fits exactly would not show a missing padding.
  std::string agent(1000, 'x');
  std::ofstream(archive, std::ios::binary) << ustarWithAgent(agent);
  auto listed = sys::runCapture({"tar", "-tvf", archive});
  ASSERT_TRUE(listed && listed->status.success()) << (listed ? listed->err : "");
  EXPECT_THAT(listed->out, HasSubstr("drwxr-xr-x"));
  // Without the execute bits the agent could not be the entrypoint of a container made from this
  // image. The size listed is the real 1000, not the padded length.
  EXPECT_THAT(listed->out,
              HasSubstr("-rwxr-xr-x 0/0            1000 1970-01-01 00:00 jelbo/agent"));
  // -O writes the member to standard output, so the bytes can be compared without unpacking it to
  // disk.
  auto content = sys::runCapture({"tar", "-xOf", archive, "jelbo/agent"});
  ASSERT_TRUE(content && content->status.success());
  EXPECT_EQ(content->out, agent);
}

TEST_F(ExecTest, ReducedWorkerRefusesJobsThatRequireTheSandbox) {
  const std::string head =
      "This suite requires an isolated sandbox and this worker cannot provide one. ";
  const std::string tail =
      " Allow reduced isolation in the suite's Settings to run it here anyway.";
  // The worker's note becomes the middle of the sentence; with no note a fixed text takes its
  // place. "Reduced" with a capital is refused like an empty value, so the job's permission has to
  // match exactly.
  struct Case {
    std::string sandbox, note, want;
  } cases[] = {
      {"", "The sandbox is turned off on this machine.",
       head + "The sandbox is turned off on this machine." + tail},
      {"Reduced", "", head + "This worker has not said what it can isolate." + tail},
      {"hardened", "n", head + "n" + tail},
  };
  for (const Case& c : cases) {
    job.sandbox = c.sandbox;
    state.Note = c.note;
    DoneIn d = run();
    EXPECT_EQ(d.error, c.want);
    // No exit code is set, because no test has run.
    EXPECT_FALSE(d.exitCode);
  }
  // The refusal comes before the first engine call and before the `runs` directory is made, so
  // there is nothing to clean up.
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(cfg.Dir + "/runs"));
}

TEST_F(ExecTest, PlainRunFollowsTheEngineFlowAndKeepsSecretsOffTheCommandLine) {
  cfg.Network = "ci-net";
  job.cpus = "1.5";
  job.memoryBytes = 536870912;
  job.workingDir = "/src";
  job.env = {{"API_KEY", "s3cret-value"}, {"PATH", "/usr/bin"}};
  // Exit code 7 with the flag false: a test that fails is a normal result of the run, so the error
  // must stay empty.
  fake.answer("inspect", 0, "7 false\n");
  DoneIn d = run();
  EXPECT_EQ(d.exitCode, 7);
  EXPECT_EQ(d.error, "");

  auto lines = fake.lines();
  // The engine's kind is asked once per process; whether this run asked depends on test order.
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("info "); });
  // An assertion that stops the test, since the lines are read by index below.
  ASSERT_EQ(lines.size(), 7u) << joined(lines);
  EXPECT_EQ(lines[0], "pull --quiet img:1");
  // The secret shows up as a bare "-e API_KEY" while PATH carries its value. The memory limit is
  // 512 MiB in bytes, passed on as given. The reduced run drops all capabilities and adds a short
  // list back.
  EXPECT_EQ(
      lines[1],
      "create --name jelbo-run-r1 --label space.jelbo.worker=w1 --label space.jelbo.run=r1 "
      "--entrypoint /jelbo/agent --security-opt no-new-privileges --network ci-net --cpus 1.5 "
      "--memory 536870912 --cap-drop ALL --cap-add CHOWN --cap-add DAC_OVERRIDE --cap-add FOWNER "
      "--cap-add FSETID --cap-add KILL --cap-add SETGID --cap-add SETUID --cap-add "
      "NET_BIND_SERVICE --log-driver none --workdir /src -e API_KEY -e PATH=/usr/bin -e "
      "JELBO_CALLBACK_URL "
      "-e JELBO_RUN_ID -e JELBO_RUN_TOKEN -e JELBO_COMMAND -e JELBO_SHELL -e "
      "JELBO_RESULTS_FORMAT -e JELBO_RESULTS_PATH -e JELBO_RESULTS_DIR -e JELBO_TESTS_DIR -e "
      "JELBO_TIMEOUT_SECONDS -e JELBO_SECRET_ENV_NAMES img:1 __test-agent run");
  // Copies the folder itself to the container's root, which makes it /jelbo. This has to happen
  // between create and start, because the entrypoint /jelbo/agent is not there before.
  EXPECT_EQ(lines[2], "cp " + cfg.Dir + "/runs/r1/jelbo " + kId + ":/");
  EXPECT_EQ(lines[3], "start " + kId);
  EXPECT_EQ(lines[4], "wait " + kId);
  EXPECT_EQ(lines[5], "inspect --format {{.State.ExitCode}} {{.State.OOMKilled}} " + kId);
  // -v also removes the anonymous volumes that came with the container.
  EXPECT_EQ(lines[6], "rm -f -v " + kId);
  EXPECT_THAT(progress, ElementsAre("Pulling img:1", "Starting the test container"));

  // Looks through each recorded call and not just create, because a value on any command line
  // could be read by other local users.
  for (const auto& c : fake.calls()) {
    for (const auto& a : c.argv) {
      EXPECT_THAT(a, Not(HasSubstr("s3cret-value")));
      EXPECT_THAT(a, Not(HasSubstr("tok-secret")));
    }
    // The engine process that creates the container needs the values to resolve the bare names;
    // the token must not be in the environment of the other calls.
    if (c.line().starts_with("create")) {
      EXPECT_EQ(c.env.at("API_KEY"), "s3cret-value");
      EXPECT_EQ(c.env.at("JELBO_RUN_TOKEN"), "tok-secret");
      EXPECT_EQ(c.env.at("JELBO_CALLBACK_URL"), "http://localhost:3000/cb");
    } else {
      EXPECT_FALSE(c.env.contains("JELBO_RUN_TOKEN")) << c.line();
    }
  }
  // `seen` holds what the fake engine found on disk during the call. It cannot be checked after
  // the run, since the staging directory is removed by then.
  auto cp = fake.find("cp ");
  ASSERT_TRUE(cp);
  // The test writes results and tests; the agent's folder is not the test's.
  EXPECT_EQ(cp->seen["tree"], " 755\nagent 755\nresults 777\ntests 777\n");
  EXPECT_TRUE(stagingGone());
}

// A run without the sandbox on the host's network shared the runner's network stack: where the
// platform on this machine listens beyond loopback, the run stays on the engine's own network
// and reaches it through the gateway; only a platform on loopback alone keeps the host's.
TEST_F(ExecTest, AReducedRunReachesALocalPlatformThroughTheGateway) {
  // A real listener on this machine, so the worker finds its port among those open beyond
  // loopback.
  testing::TcpService platform([](int) {});
  struct Case {
    std::string callback;
    std::string network;  // in the create line
    std::string seen;     // the callback address the test container gets
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(platform.port()) + "/cb",
       "--add-host host.docker.internal:host-gateway",
       "http://host.docker.internal:" + std::to_string(platform.port()) + "/cb"},
      {"http://127.0.0.1:9/cb", "--network host", "http://127.0.0.1:9/cb"},
  };
  for (const Case& c : cases) {
    // A new record for each case, so find() cannot return the create call of the case before.
    FakeEngine f;
    // The host's network is asked for in both cases; the first shows that the worker overrides
    // this setting.
    cfg.Network = "host";
    cfg.CallbackURL = c.callback;
    EXPECT_EQ(run().exitCode, 0) << c.callback;
    // The space after the name keeps a longer name such as jelbo-run-r1-egress from matching.
    auto create = f.find("create --name jelbo-run-r1 ");
    ASSERT_TRUE(create) << c.callback;
    EXPECT_THAT(create->line(), HasSubstr(" " + c.network + " ")) << c.callback;
    EXPECT_EQ(create->env.at("JELBO_CALLBACK_URL"), c.seen);
    if (c.network != "--network host") {
      // With no --network argument the engine puts the container on its default network.
      EXPECT_THAT(create->line(), Not(HasSubstr("--network")));
    }
  }
}

// A secret named like the engine's own settings (DOCKER_PASSWORD) is readable by every local
// user on a command line: it goes in a private file that is gone once the container exists.
TEST_F(ExecTest, SecretsWithEngineNamesTravelInAPrivateFile) {
  job.secretEnvNames = {"DOCKER_PASSWORD"};
  // DOCKER_HOST_HINT has an engine-like name but is not declared secret, so it may be written on
  // the command line with its value.
  job.env = {{"DOCKER_PASSWORD", "pw-value"}, {"DOCKER_HOST_HINT", "plain"}};
  DoneIn d = run();
  EXPECT_EQ(d.exitCode, 0) << d.error;
  auto create = fake.find("create ");
  ASSERT_TRUE(create);
  EXPECT_THAT(create->line(), HasSubstr(" --env-file " + cfg.Dir +
                                        "/runs/r1/env -e "
                                        "DOCKER_HOST_HINT=plain "));
  EXPECT_THAT(create->line(), Not(HasSubstr("pw-value")));
  // The value must not come in through the engine's environment either, where the engine could
  // take it for its own setting.
  EXPECT_FALSE(create->env.contains("DOCKER_PASSWORD"));
  EXPECT_EQ(create->seen["envfile"], "DOCKER_PASSWORD=pw-value\n");
  // Readable and writable by the owner alone while it exists.
  EXPECT_EQ(create->seen["envmode"], "600\n");
  auto cp = fake.find("cp ");
  ASSERT_TRUE(cp);
  // By the time the agent is copied, the file next to the staged folder is already gone.
  EXPECT_THAT(cp->seen["siblings"], Not(HasSubstr("env")));

  // A line break would end the entry early: the run fails before anything is made.
  FakeEngine f;
  // An environment file holds one NAME=value per line, so "line2" would be taken for an entry of
  // its own.
  job.env = {{"DOCKER_PASSWORD", "line1\nline2"}};
  d = run();
  EXPECT_FALSE(d.exitCode);
  // The message names the variable but not its value, because it is reported outside the worker.
  EXPECT_EQ(d.error,
            "Couldn't pass the run's variables to the test container: the secret DOCKER_PASSWORD "
            "holds a line break, which an environment file cannot carry");
  EXPECT_FALSE(f.find("create "));
  EXPECT_TRUE(stagingGone());
}

TEST_F(ExecTest, CredentialsAreAPrivateFileOnlyWhilePulling) {
  // Given as the complete text of a config.json, which must reach the file unchanged.
  job.dockerConfigJson = R"({"auths":{"r.example":{"auth":"dTpw"}}})";
  EXPECT_EQ(run().exitCode, 0);
  auto pull = fake.find("--config");
  ASSERT_TRUE(pull);
  std::string cfgDir = cfg.Dir + "/runs/r1/docker-config";
  // --config is an option of the docker command and not of pull, so it has to stand before the
  // subcommand.
  EXPECT_EQ(pull->line(), "--config " + cfgDir + " pull --quiet img:1");
  EXPECT_EQ(pull->seen["cfgmode"], "700\n");
  EXPECT_EQ(pull->seen["filemode"], "600\n");
  EXPECT_EQ(pull->seen["config"], job.dockerConfigJson);
  // podman reads its credentials from the file this variable names; the same config.json serves
  // both engines.
  EXPECT_EQ(pull->env.at("REGISTRY_AUTH_FILE"), cfgDir + "/config.json");
  EXPECT_EQ(fake.find("cp ")->seen["siblings"], "jelbo\n");  // the credentials are gone
}

TEST_F(ExecTest, DigestReferencesArePulledOnlyWhenMissing) {
  // A digest names fixed content, so a local copy is as good as a pull. A tag such as img:1 can
  // move and is pulled without asking first.
  job.image = "img@sha256:abc";
  EXPECT_EQ(run().exitCode, 0);
  EXPECT_EQ(fake.lines()[0], "image inspect --format {{.Id}} img@sha256:abc");
  EXPECT_FALSE(fake.find("pull"));

  FakeEngine again;  // a fresh record: the image is missing this time
  // The failing inspect is what tells the worker that the image is missing; it leads to a pull and
  // not to an error.
  again.answer("image-inspect", 1, "", "No such image");
  EXPECT_EQ(run().exitCode, 0);
  EXPECT_TRUE(again.find("pull --quiet img@sha256:abc"));
}

TEST_F(ExecTest, FailuresReportTheirSentenceAndLeaveNothingBehind) {
  // Each case makes one engine command fail. Up to and including create there is no container to
  // remove; from cp onwards there is one, and it must go although the run failed.
  struct Case {
    std::string key, want;
    bool removesContainer;
  } cases[] = {
      {"pull", "Couldn't pull img:1 on the worker: docker command failed: docker pull: boom",
       false},
      {"create", "Couldn't create the test container: docker command failed: docker create: boom",
       false},
      {"cp",
       "Couldn't copy the test agent into the container: docker command failed: docker cp: boom",
       true},
      {"start", "Couldn't start the test container: docker command failed: docker start: boom",
       true},
      {"wait", "Lost track of the test container: docker command failed: docker wait: boom", true},
      {"inspect",
       "Couldn't read the test container's exit status: docker command failed: docker inspect: "
       "boom",
       true},
  };
  for (const Case& c : cases) {
    FakeEngine f;
    // The engine's message ends in a line break, which must not appear in the reported sentence.
    f.answer(c.key, 1, "", "boom\n");
    DoneIn d = run();
    EXPECT_EQ(d.error, c.want);
    EXPECT_FALSE(d.exitCode);
    EXPECT_EQ(f.find("rm -f").has_value(), c.removesContainer) << c.key;
    EXPECT_TRUE(stagingGone()) << c.key;
  }
}

TEST_F(ExecTest, StagingFailureAndUnsafeRunIdentifiers) {
  // Preparing the run opens the agent executable first-hand, so the system's own error text
  // becomes part of the message.
  env.self = "/nonexistent/agent";
  EXPECT_EQ(run().error,
            "The worker couldn't prepare the run: open /nonexistent/agent: no such file or "
            "directory");
  env.self = FakeEngine::bin();
  // The identifier becomes a directory name under `runs` and part of the container's name; with
  // "../" in it, the staging directory would be made and later removed somewhere else.
  job.runId = "../../escape";
  EXPECT_THAT(run().error, HasSubstr("is not a plain name"));
  EXPECT_TRUE(fake.calls().empty());
}

// The platform hears of the run's end before the run's containers, sandbox and staging
// directory are removed (their removal costs the platform nothing).
TEST_F(ExecTest, TheEndIsReportedBeforeTheRunIsRemoved) {
  // Covers a plain run, a sandboxed one and a run that fails halfway, since the report has to come
  // before the removal on each of these paths.
  struct Case {
    const char* name;
    bool hardened;
    std::string failing;  // the fake engine's key that fails, if any
    std::optional<int> exitCode;
  } cases[] = {
      {"plain", false, "", 0},
      {"sandboxed", true, "", 0},
      {"failed copy", false, "cp", std::nullopt},
  };
  for (const Case& c : cases) {
    FakeEngine f;
    if (!c.failing.empty()) f.answer(c.failing, 1, "", "boom");
    // The empty state has no hardened level, so the run is a plain one; the fixture's job allows
    // that with "reduced".
    state = c.hardened ? SandboxState{"docker", "hardened", ""} : SandboxState{};
    int reports = 0;
    std::vector<std::string> linesAtReport;
    bool stagedAtReport = false;
    // Called from inside run(), so it can note what had been done up to that moment. It refers to
    // locals of this iteration, and the next one installs a new callback before running again.
    env.ended = [&](const DoneIn& d) {
      ++reports;
      EXPECT_EQ(d.exitCode, c.exitCode) << c.name;
      // The fuller list is needed here, because the removal of the iptables rules is checked as
      // well.
      linesAtReport = f.lines(true);
      stagedAtReport = !stagingGone();
    };
    DoneIn d = run();
    EXPECT_EQ(d.exitCode, c.exitCode) << c.name;
    // The end is announced exactly once, also when the run fails.
    EXPECT_EQ(reports, 1) << c.name;
    EXPECT_TRUE(stagedAtReport) << c.name;
    for (const auto& l : linesAtReport) {
      EXPECT_FALSE(l.starts_with("rm ")) << c.name << ": " << l;
      EXPECT_FALSE(l.starts_with("network rm")) << c.name << ": " << l;
      EXPECT_FALSE(l.starts_with("iptables -w -D")) << c.name << ": " << l;
    }
    EXPECT_TRUE(f.find("rm -f -v " + kId)) << c.name;
    EXPECT_TRUE(stagingGone()) << c.name;
  }
}

TEST_F(ExecTest, StopGivesTheContainer15SecondsThenReadsItsStatus) {
  // Keeps the container's wait pending, so the run is still in progress when the stop arrives.
  fake.blockWait();
  // 143 is 128 + 15, the usual status of a process ended by SIGTERM. A stopped run still reports
  // the code it reads and no error.
  fake.answer("inspect", 0, "143 false");
  core::Context ctx = core::Context::detached();
  std::thread stopper = cancelOnceWaiting(ctx);
  DoneIn d = run(ctx);
  // Destroying a thread that was not joined would end the whole test program.
  stopper.join();
  EXPECT_EQ(d.exitCode, 143);
  EXPECT_EQ(d.error, "");
  auto lines = fake.lines();
  EXPECT_THAT(lines, ::testing::Contains("stop -t 15 " + kId));
  EXPECT_EQ(lines.back(), "rm -f -v " + kId);
}

// An engine that never answers `wait` (it lost the container, or died) must not hold the run,
// and with it the worker's final join, for ever.
TEST_F(ExecTest, AStoppedRunGivesUpOnAWaitThatNeverEnds) {
  fake.hangWait();
  // Shortens how long a stopped run goes on waiting for an answer, so the test takes a fraction of
  // a second.
  env.endWait = std::chrono::milliseconds(200);
  core::Context ctx = core::Context::detached();
  std::thread stopper = cancelOnceWaiting(ctx);
  DoneIn d = run(ctx);
  stopper.join();
  EXPECT_THAT(d.error, HasSubstr("Lost track of the test container"));
  auto lines = fake.lines();
  EXPECT_THAT(lines, ::testing::Contains("stop -t 15 " + kId));
  // This path asks for the removal twice, where an undisturbed run asks once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "rm -f -v " + kId), 2);
  EXPECT_TRUE(stagingGone());
}

TEST_F(ExecTest, AFailureCausedByTheStopIsReportedEmpty) {
  fake.answer("pull", 1, "", "interrupted");
  core::Context ctx = core::Context::detached();
  // Cancelled before the run begins, so the failing pull counts as a result of the stop. Its
  // message would blame the image for something the user asked for, hence the empty error.
  ctx.cancel();
  DoneIn d = run(ctx);
  EXPECT_EQ(d.error, "");
  EXPECT_FALSE(d.exitCode);
}

// A hardened worker: every run gets the sandbox, whatever the job asks.
class SandboxTest : public ExecTest {
 protected:
  // Runs after the ExecTest constructor and overrides its reduced setup. The empty job.sandbox
  // would be refused on a reduced worker.
  SandboxTest() {
    state = {"docker", "hardened", ""};
    job.sandbox = "";
    job.egressHosts = {{"api.example.com", {443, 8443}}, {"localhost", {8080}}};
  }
};

TEST_F(SandboxTest, BuildsNetworkVolumesProxyAndTestContainerThenRemovesThemInOrder) {
  // Zero means no limit was set, so the create line below must show the sandbox's defaults of 4g
  // and 2 CPUs.
  job.memoryBytes = 0;
  DoneIn d = run();
  EXPECT_EQ(d.exitCode, 0);
  EXPECT_EQ(d.error, "");
  const std::string labels = "--label space.jelbo.worker=w1 --label space.jelbo.run=r1";
  // Rejects traffic from the run's subnet to this machine. iptables deletes a rule by its full
  // text, so adding and removing must use exactly the same words; the comment ties the rule to its
  // engine and network.
  const std::string rule =
      "-s 172.30.0.0/16 -m comment --comment jelbo-guard:docker:jelbo-run-r1-net -j REJECT";
  // The engine's kind is asked once per process; whether this run asked depends on test order.
  auto lines = fake.lines(true);
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("info "); });
  // The image is pulled while the network with its guard, the working volume and the proxy
  // (from the agent's own image) are made.
  ASSERT_GE(lines.size(), 7u);
  // The tag of the agent's image is not known beforehand, so the image name is taken from the
  // recorded call, as the text after its last space.
  auto imageInspect = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("image inspect --format {{.Id}} localhost/jelbo-agent:");
  });
  ASSERT_NE(imageInspect, lines.end());
  const std::string agentImage = imageInspect->substr(imageInspect->rfind(' ') + 1);
  // The proxy runs as an ordinary user without capabilities, so the sysctl is what lets it listen
  // on ports below 1024 such as 443. The host gateway entry gives it a way to services on this
  // machine. Its policy comes in by name, like a secret.
  const std::string proxyCreate =
      "create --name jelbo-run-r1-egress " + labels +
      " --entrypoint /jelbo/agent --read-only --cap-drop ALL --security-opt "
      "no-new-privileges --user 10002:10002 --log-driver json-file --log-opt max-size=4m "
      "--log-opt max-file=1 --memory 128m --pids-limit 128 --tmpfs "
      "/tmp:rw,nosuid,size=16m --sysctl net.ipv4.ip_unprivileged_port_start=0 --add-host "
      "host.docker.internal:host-gateway -e JELBO_EGRESS_POLICY " +
      agentImage + " __test-agent egress";
  // A missing line is reported here with its text; the end iterator returned then just makes the
  // order check fail too instead of stopping the test.
  auto at = [&](const std::string& l) {
    auto it = std::find(lines.begin(), lines.end(), l);
    EXPECT_NE(it, lines.end()) << l;
    return it;
  };
  // No IPv6; docker's name server answers the policy's names.
  const std::string noIPv6 = engine::ipv6Present()
                                 ? " --sysctl net.ipv6.conf.all.disable_ipv6=1 --sysctl "
                                   "net.ipv6.conf.default.disable_ipv6=1"
                                 : "";
  // An internal network has no route to the outside, so the proxy is the way out for the test.
  const std::string networkCreate = "network create --internal " + labels + " jelbo-run-r1-net";
  // The aliases make the policy's names resolve to the proxy inside the run's network, and the
  // test needs no proxy settings of its own.
  const std::string connect =
      "network connect --alias api.example.com --alias localhost.sandbox.jelbo "
      "jelbo-run-r1-net jelbo-run-r1-egress";
  const std::string testCreate =
      "create --name jelbo-run-r1 " + labels +
      " --entrypoint /jelbo/agent --security-opt no-new-privileges --network "
      "jelbo-run-r1-net --read-only --cap-drop ALL --security-opt no-new-privileges --user " +
      engine::runUser("r1") +
      " --memory 4g --cpus 2 --pids-limit 2048 --tmpfs "
      "/tmp:rw,nosuid,mode=1777,size=1g -v jelbo-run-r1-ws:/jelbo --sysctl "
      "net.ipv4.neigh.eth0.retrans_time_ms=50 --dns 192.0.2.1" +
      noIPv6 +
      " --log-driver none -e JELBO_CALLBACK_URL -e "
      "JELBO_RUN_ID -e JELBO_RUN_TOKEN -e JELBO_COMMAND -e JELBO_SHELL -e "
      "JELBO_RESULTS_FORMAT -e JELBO_RESULTS_PATH -e JELBO_RESULTS_DIR -e JELBO_TESTS_DIR -e "
      "JELBO_TIMEOUT_SECONDS -e JELBO_SECRET_ENV_NAMES -e HOME=/tmp -e TMPDIR=/tmp -e "
      "JELBO_AWAIT_CALLBACK_SECONDS=20 img:1 "
      "__test-agent run";
  // Copies the folder's content, unlike the plain run, because /jelbo already exists here as the
  // mount point of the volume.
  const std::string cp = "cp " + cfg.Dir + "/runs/r1/jelbo/. " + kId + ":/jelbo";
  const std::string volumeCreate = "volume create " + labels + " jelbo-run-r1-ws";
  std::vector<std::string> want = {
      "pull --quiet img:1",
      networkCreate,
      "network inspect jelbo-run-r1-net",
      "iptables -w -I INPUT 1 " + rule,
      volumeCreate,
      "image inspect --format {{.Id}} " + agentImage,
      proxyCreate,
      "start jelbo-run-r1-egress",
      connect,
      "logs jelbo-run-r1-egress",
      testCreate,
      cp,
      "start " + kId,
      "wait " + kId,
      "wait jelbo-run-r1-egress",
      "inspect --format {{.State.ExitCode}} {{.State.OOMKilled}} " + kId,
      "image inspect --format {{json .Config.Volumes}} img:1",
      "rm -f -v jelbo-run-r1-egress",
      "rm -f -v " + kId,
      "network rm jelbo-run-r1-net",
      "iptables -w -D INPUT " + rule,
      "volume rm -f jelbo-run-r1-ws"};
  // The order is left open because several steps run in parallel, but the set is exact: one call
  // more, or a repeated one, fails the test.
  EXPECT_THAT(lines, ::testing::UnorderedElementsAreArray(want));
  // Independent steps go at the same time; these orders are what the run relies on. The guard
  // is in before the test container starts, and goes only with the network.
  const std::vector<std::pair<std::string, std::string>> before = {
      {networkCreate, "iptables -w -I INPUT 1 " + rule},
      {"iptables -w -I INPUT 1 " + rule, "start " + kId},
      {"image inspect --format {{.Id}} " + agentImage, proxyCreate},
      {proxyCreate, "start jelbo-run-r1-egress"},
      {networkCreate, connect},
      {"start jelbo-run-r1-egress", connect},
      {connect, "logs jelbo-run-r1-egress"},
      {networkCreate, testCreate},
      {volumeCreate, testCreate},
      {"pull --quiet img:1", testCreate},
      {testCreate, cp},
      {cp, "start " + kId},
      {"start " + kId, "wait " + kId},
      {"logs jelbo-run-r1-egress", "wait " + kId},
      {"wait " + kId, "inspect --format {{.State.ExitCode}} {{.State.OOMKilled}} " + kId},
      {"inspect --format {{.State.ExitCode}} {{.State.OOMKilled}} " + kId, "rm -f -v " + kId},
      {"inspect --format {{.State.ExitCode}} {{.State.OOMKilled}} " + kId,
       "rm -f -v jelbo-run-r1-egress"},
      {"rm -f -v " + kId, "network rm jelbo-run-r1-net"},
      {"start " + kId, "wait jelbo-run-r1-egress"},
      {"wait jelbo-run-r1-egress", "rm -f -v jelbo-run-r1-egress"},
      {"rm -f -v jelbo-run-r1-egress", "network rm jelbo-run-r1-net"},
      {"rm -f -v jelbo-run-r1-egress", "volume rm -f jelbo-run-r1-ws"},
      {"network rm jelbo-run-r1-net", "iptables -w -D INPUT " + rule},
  };
  // Compares positions in the record, so each pair says that the first command was recorded before
  // the second.
  for (const auto& [first, then] : before) EXPECT_LT(at(first), at(then)) << first << " / " << then;

  auto proxy = fake.find("create --name jelbo-run-r1-egress");
  ASSERT_TRUE(proxy);
  auto policy = sandbox::decodePolicy(proxy->env.at("JELBO_EGRESS_POLICY"));
  ASSERT_TRUE(policy);
  // Entries are counted per host and port: 443 and 8443 of api.example.com, 8080 and 3000 of
  // localhost, four in all.
  EXPECT_EQ(policy->entries.size(), 4u);  // the callback (3000) and 8080 share one name
  auto test = fake.find("create --name jelbo-run-r1 ");
  // The test gets the name the proxy answers to; plain localhost would lead back to its own
  // container.
  EXPECT_EQ(test->env.at("JELBO_CALLBACK_URL"), "http://localhost.sandbox.jelbo:3000/cb");
  EXPECT_THAT(progress,
              ElementsAre("Pulling img:1", "Making the sandbox", "Starting the test container"));
}

TEST_F(SandboxTest, PodmanGetsTheGatewayAddressForTheHostName) {
  // The answer to the question about the engine's kind, which makes the worker treat it as podman.
  fake.answer("info", 0, "netavark");
  // Supplies the two facts used below: the bridge's interface, podman3, and the gateway,
  // 10.88.0.1.
  fake.answer("network-inspect", 0,
              R"([{"name":"podman","network_interface":"podman3",)"
              R"("subnets":[{"subnet":"10.88.0.0/16","gateway":"10.88.0.1"}]}])");
  // The object must outlive run(), because `env` keeps just a pointer to it.
  engine::Engine podman((fake.dir() / "bin" / "podman").string());  // another command: asked afresh
  env.engine = &podman;
  EXPECT_EQ(run().exitCode, 0);
  auto proxy = fake.find("create --name jelbo-run-r1-egress");
  ASSERT_TRUE(proxy);
  // The gateway's real address replaces the word host-gateway that is used with docker.
  EXPECT_THAT(proxy->line(), HasSubstr("--add-host host.docker.internal:10.88.0.1 "));
  auto lines = fake.lines(true);
  // podman's name server of the network would answer any name: the network has none.
  EXPECT_THAT(lines, ::testing::Contains(
                         "network create --internal --disable-dns --label space.jelbo.worker=w1 "
                         "--label space.jelbo.run=r1 jelbo-run-r1-net"));
  // The policy's names reach the proxy through the hosts file, once its address is known.
  auto test = fake.find("create --name jelbo-run-r1 ");
  // Its address is needed for the hosts entries, so the test container can be created only after
  // the proxy has one.
  ASSERT_TRUE(test);
  EXPECT_THAT(test->line(), HasSubstr(" --add-host api.example.com:172.30.0.2 --add-host "
                                      "localhost.sandbox.jelbo:172.30.0.2 "));
  // With no name server on this network, there is no need for a rule that opens port 53.
  for (const auto& l : lines) EXPECT_THAT(l, Not(HasSubstr("--dport 53"))) << l;
  // Lets containers on the same bridge reach each other, which the test needs to get to the proxy;
  // the interface is both source and destination, so no other traffic is let through.
  EXPECT_THAT(lines, ::testing::Contains(
                         "iptables -w -I FORWARD 1 -i podman3 -o podman3 -m "
                         "comment --comment jelbo-guard:podman:jelbo-run-r1-net -j ACCEPT"));
  EXPECT_THAT(lines, ::testing::Contains(
                         "iptables -w -D FORWARD -i podman3 -o podman3 -m "
                         "comment --comment jelbo-guard:podman:jelbo-run-r1-net -j ACCEPT"));
}

TEST_F(SandboxTest, JobLimitsReplaceTheSandboxDefaults) {
  // Built by hand, without a run, to look at the arguments alone.
  RunSandbox box;
  box.network = "n";
  box.volume = "v";
  job.memoryBytes = 536870912;
  job.cpus = "1.5";
  auto args = box.testCreateArgs(job);
  // Counted from "--network n": --read-only, --cap-drop ALL, --security-opt and --user with their
  // values take places 2 to 8, so the memory value is at 10 and the CPU value at 12.
  EXPECT_EQ(args[10], "536870912");
  EXPECT_EQ(args[12], "1.5");
  // Without extra agent arguments the role "egress" must directly follow the image; an empty
  // argument in between would shift it.
  Config noArgs;
  box.cfg = &noArgs;
  auto proxy = box.proxyCreateArgs("w", "host-gateway", "img");
  EXPECT_EQ(proxy.back(), "egress");
  EXPECT_EQ(proxy[proxy.size() - 2], "img");
}

TEST_F(SandboxTest, SandboxFailuresRemoveWhatWasMade) {
  struct Case {
    // The fake engine's name for the command that fails; for two-word commands the words are
    // joined by a dash.
    std::string key;
    std::string want;
  } cases[] = {
      {"network-create",
       "Couldn't make the sandbox for the run: make the run's internal network: docker command "
       "failed: docker network: boom"},
      {"iptables",
       "Couldn't make the sandbox for the run: keep the run's network away from this machine's "
       "services: iptables: boom"},
      {"volume-create",
       "Couldn't make the sandbox for the run: make a volume: docker command failed: docker "
       "volume: boom"},
      {"create",
       "Couldn't make the sandbox for the run: make the egress proxy: docker command failed: "
       "docker create: boom"},
      {"network-connect",
       "Couldn't make the sandbox for the run: attach the egress proxy to the internal network: "
       "docker command failed: docker network: boom"},
      // The sandbox is made while the image is pulled: a failed pull still removes it.
      {"pull", "Couldn't pull img:1 on the worker: docker command failed: docker pull: boom"},
  };
  for (const Case& c : cases) {
    FakeEngine f;
    f.answer(c.key, 1, "", "boom");
    DoneIn d = run();
    EXPECT_EQ(d.error, c.want);
    auto lines = f.lines(true);
    // Whatever was made, the sandbox's whole cleanup ran. The test container may have been made
    // while the guard and the proxy were made (it goes with the proxy); it starts only beside a
    // guard, and with docker the proxy joins the network meanwhile.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "rm -f -v jelbo-run-r1-egress"), 1) << c.key;
    // Issued even if creating the network failed, so the cleanup does not depend on knowing how
    // far the setup came.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "network rm jelbo-run-r1-net"), 1) << c.key;
    // If the network or the rule could not be made, there is no rule in place, and therefore
    // nothing to delete.
    bool guarded = c.key != "network-create" && c.key != "iptables";
    if (c.key != "network-connect") {
      EXPECT_FALSE(f.find("start " + kId)) << c.key;
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "volume rm -f jelbo-run-r1-ws"), 1) << c.key;
    int deletes = 0;
    for (const auto& l : lines) deletes += l.starts_with("iptables -w -D");
    EXPECT_EQ(deletes, guarded ? 1 : 0) << c.key;
    EXPECT_TRUE(stagingGone()) << c.key;
  }
}

// The guard rules go only with the network: one the engine could not remove (it died, and the
// test may still be running on it) keeps them; one it no longer has does not.
TEST_F(SandboxTest, TheGuardStaysWhileTheNetworkDoes) {
  // The removal fails with the same exit code in all three cases, so the decision has to come from
  // the message: just "No such network" proves that the network is gone and the rules can go too.
  struct Case {
    const char* name;
    std::string err;  // of `network rm`
    int deletes;
  } cases[] = {
      {"engine gone",
       "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon "
       "running?",
       0},
      {"network busy", "error: network jelbo-run-r1-net has active endpoints", 0},
      {"network gone", "Error: No such network: jelbo-run-r1-net", 1},
  };
  for (const Case& c : cases) {
    FakeEngine f;
    f.answer("network-rm", 1, "", c.err);
    (void)run();
    int deletes = 0;
    for (const auto& l : f.lines(true)) deletes += l.starts_with("iptables -w -D");
    EXPECT_EQ(deletes, c.deletes) << c.name;
  }
}

TEST_F(SandboxTest, AProxyThatStopsFailsTheRunWithItsOwnWords) {
  fake.answer("logs", 0, "", "jelbo egress: listen on 443: address already in use\n");
  // The proxy is no longer running when the worker looks, so its log is taken as the reason and
  // not as a sign that it is ready.
  fake.answer("inspect-running", 0, "false");
  DoneIn d = run();
  EXPECT_EQ(d.error,
            "Couldn't make the sandbox for the run: the egress proxy stopped: jelbo egress: listen "
            "on 443: address already in use");
  // The test container may have started (its agent waits for the proxy): it goes with the proxy.
  auto lines = fake.lines();
  EXPECT_THAT(lines, ::testing::Contains("rm -f -v " + kId));
  EXPECT_THAT(lines, ::testing::Contains("rm -f -v jelbo-run-r1-egress"));
  // The run fails before it would wait for the test, so there is no test result to take over.
  EXPECT_THAT(lines, Not(::testing::Contains("wait " + kId)));
}

// A test killed its own proxy and the run was reported as a pass: the proxy's end before the
// test's fails the run with the proxy's state and last words, and the test gets no grace
// period to report (it cannot).
TEST_F(SandboxTest, AProxyThatEndsBeforeTheTestFailsTheRun) {
  // The test's wait stays pending while the proxy's returns at once with 137, which puts the
  // proxy's end first.
  fake.blockWait();
  fake.answer("wait@jelbo-run-r1-egress", 0, "137");
  fake.answer("inspect@jelbo-run-r1-egress", 0, "137 true");
  // Both streams end up in the message, standard output first, because the last words can be on
  // either.
  fake.answer("logs", 0, "jelbo egress ready\n", "jelbo egress: out of memory\n");
  DoneIn d = run();
  // No code may be reported: 137 belongs to the proxy and says nothing about the test.
  EXPECT_FALSE(d.exitCode);
  EXPECT_EQ(d.error,
            "The run's sandbox failed: its egress proxy stopped before the test ended (exit code "
            "137, out of memory): jelbo egress ready\njelbo egress: out of memory");
  auto lines = fake.lines();
  // Killed at once instead of stopped with 15 seconds of grace.
  EXPECT_THAT(lines, ::testing::Contains("kill " + kId));
  EXPECT_THAT(lines, Not(::testing::Contains("stop -t 15 " + kId)));
  EXPECT_THAT(lines, ::testing::Contains("rm -f -v jelbo-run-r1-egress"));
  EXPECT_TRUE(stagingGone());
}

TEST_F(ExecTest, ProbeDecidesTheLevel) {
  state = {};
  // Turned off by configuration: the level is decided without asking the engine, so the record
  // stays empty.
  cfg.Sandbox = "off";
  SandboxState st = probeSandbox(core::Context(), cfg, engine);
  EXPECT_EQ(st.Engine, "");
  EXPECT_EQ(st.Level, "reduced");
  EXPECT_EQ(st.Note, "The sandbox is turned off on this machine.");
  EXPECT_TRUE(fake.calls().empty());

  cfg.Sandbox = "";
  st = probeSandbox(core::Context(), cfg, engine);
  EXPECT_EQ(st.Engine, "fake-engine");
  EXPECT_EQ(st.Level, "hardened");
  EXPECT_EQ(st.Note, "");
  auto lines = fake.lines();
  // The name holds the process number and a further part that changes with each probe, so the test
  // compares the beginning and reads the rest from the call.
  const std::string prefix =
      "network create --internal --label space.jelbo.worker=probe jelbo-probe-" +
      std::to_string(::getpid()) + "-";
  ASSERT_TRUE(lines.front().starts_with(prefix)) << lines.front();
  std::string name = lines.front().substr(lines.front().rfind(' ') + 1);
  // The probe leaves nothing behind: its last engine call removes the network it made.
  EXPECT_EQ(lines.back(), "network rm " + name);
  // Every probe has a network name of its own, also within one process.
  (void)probeSandbox(core::Context(), cfg, engine);
  // With a shared name, two probes at the same time could remove each other's network.
  EXPECT_NE(fake.lines().back(), "network rm " + name);
}

// Where no firewall rules can be added, a container on the probe's network tries this machine's
// ports, and the level follows what it reached.
TEST_F(ExecTest, ProbeWithoutFirewallRulesProvesTheIsolation) {
  // Something listens on every address, so that there is a port to try.
  Listener listener;
  // The text common to the cases where the check gave no clear answer; the iptables error is
  // quoted so the reader learns why the check was needed.
  const std::string refused =
      "The worker cannot keep tests on an internal network away from this machine's own services "
      "(it needs to add firewall rules as root: iptables: Permission denied (you must be root)), "
      "and could not check that the engine does: ";
  // PROBED marks that the check ran to its end. Alone it proves the isolation; after REACHABLE
  // lines the level drops and the addresses are listed. In the third case the marker is missing,
  // so the result is not trusted although the exit code is 0. A container that could not start
  // counts as no proof as well, so the level is reduced.
  struct Case {
    int code;
    std::string out, err;
    std::string level, note;
  } cases[] = {
      {0, "PROBED\n", "", "hardened", ""},
      {0, "REACHABLE 172.30.0.1:2024\nREACHABLE 10.0.0.5:2024\nPROBED\n", "", "reduced",
       "A container on an internal network reached this machine's own services at "
       "172.30.0.1:2024, 10.0.0.5:2024 (the worker cannot close that: it needs to add firewall "
       "rules as root)."},
      {0, "REACHABLE 172.30.0.1:2024\n", "", "reduced",
       refused + "the check did not finish: REACHABLE 172.30.0.1:2024"},
      {125, "", "no such image", "reduced", refused + "docker run: no such image"},
  };
  for (const Case& c : cases) {
    FakeEngine f;
    f.answer("iptables", 4, "", "Permission denied (you must be root)");
    f.answer("run", c.code, c.out, c.err);
    // The last argument is the executable put into the image that the check runs.
    SandboxState st = probeSandbox(core::Context(), cfg, engine, FakeEngine::bin());
    EXPECT_EQ(st.Level, c.level) << c.out;
    EXPECT_EQ(st.Note, c.note) << c.out;
    auto lines = f.lines();
    std::string name = lines.front().substr(lines.front().rfind(' ') + 1);
    auto check = f.find("run ");
    ASSERT_TRUE(check);
    EXPECT_THAT(
        check->line(),
        HasSubstr("--name " + name + "-reach --label space.jelbo.worker=probe --network " + name +
                  " --read-only --cap-drop ALL --security-opt no-new-privileges "
                  "--user 10001:10001 --entrypoint /jelbo/agent "
                  "localhost/jelbo-agent:"));
    EXPECT_THAT(check->line(), HasSubstr(" __test-agent reach "));
    // The gateway's address with the listener's port must be among the addresses to try, or the
    // check would pass without having tested anything.
    EXPECT_THAT(check->line(), HasSubstr("172.30.0.1:" + std::to_string(listener.port())));
    // The container goes first, since a network with a container attached cannot be removed.
    EXPECT_EQ(lines[lines.size() - 2], "rm -f " + name + "-reach");
    EXPECT_EQ(lines.back(), "network rm " + name);
  }
}

TEST_F(ExecTest, ProbeOfAnEngineWithoutInternalNetworks) {
  // A long message, to see it cut: "docker network: " takes 16 of the 300 bytes, which leaves 284
  // of the 500 letters.
  fake.answer("network-create", 1, "", std::string(500, 'n'));
  SandboxState st = probeSandbox(core::Context(), cfg, engine);
  EXPECT_EQ(st.Level, "reduced");
  EXPECT_EQ(st.Note,
            "The container engine cannot make an internal network, so tests cannot be kept to "
            "their policy: docker network: " +
                std::string(300 - 16, 'n'));
}

}  // namespace
}  // namespace jelbo::worker
