// The agent box's command lines, against the fake engine process.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "agentbox/agentbox.hpp"
#include "engine/fake_engine.hpp"
#include "engine/host.hpp"
#include "fakes/fakes.hpp"

namespace jelbo::agentbox {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;

// The wanted values fix the rules: letters are lowered, a run of other characters becomes one
// dash, and dashes at the ends are dropped, so " (" in "Dev Box (North)" gives a single dash and
// ")" gives none. A name with nothing usable left becomes "machine". The result is cut at 40
// characters, and a dash left at the cut goes too: 39 letters, a space and more text would end in
// a dash at position 40, so 39 letters remain.
TEST(Slug, FromRunnerNames) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Dev Box (North)", "dev-box-north"},
      {"--laptop--", "laptop"},
      {"%%% ***", "machine"},
      {"", "machine"},
      {"ci_runner.42", "ci-runner-42"},
      {std::string(39, 'a') + " b" + std::string(19, 'c'), std::string(39, 'a')},
      {std::string(60, 'x'), std::string(40, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.name), c.want) << c.name;
}

// Records what the box asks of the machine; adds no firewall rules.
class StubHost : public Host {
 public:
  // The value returned here ends up behind "host.docker.internal:" in the runtime's --add-host
  // argument; no address is looked up.
  core::Result<std::string> GatewayValue(const core::Context&,
                                         const std::string& network) override {
    calls.push_back("value " + network);
    return std::string("host-gateway");
  }
  // The call is recorded before the failure is decided, so a refused guard still shows in the
  // list. The address returned on success is the gateway at which the probe tries the machine's
  // listening ports.
  core::Result<std::string> Guard(const core::Context&, const std::string& network) override {
    calls.push_back("guard " + network);
    if (failGuard) return core::fail(core::Error("iptables: permission denied"));
    return std::string("172.30.0.1");
  }
  void Unguard(const core::Context&) override { calls.push_back("unguard"); }

  // One list for the three methods, so that a test can compare the order between them and not just
  // their number.
  std::vector<std::string> calls;
  bool failGuard = false;
};

// Three values with no overlap, so that a search through the arguments tells which secret leaked.
// They are handed to the box in this order: runtime token, worker token, model key.
const std::string kRuntimeToken = "jlr_runtime_secret";
const std::string kWorkerToken = "0123abcd-worker-secret";
const std::string kModelKey = "sk-model-secret";

class BoxTest : public ::testing::Test {
 protected:
  // Replaces the box's contacts with the machine by fixed ones: the stub host and a constant list
  // of ports, so the probe's arguments are the same wherever the test runs. Messages go to the
  // fixture's stream, where they can be compared.
  Box makeBox(Config cfg) {
    Box box(std::make_shared<engine::Engine>(FakeEngine::bin()), std::move(cfg),
            {kRuntimeToken, kWorkerToken, kModelKey}, &out);
    box.HostSide = host;
    box.ListeningPorts = [] { return std::vector<int>{22, 53, 8080}; };
    // Short enough that a watch of a few hundred milliseconds has time for a listing and for the
    // starts that follow it.
    box.WatchEvery = 10ms;
    return box;
  }
  // The name becomes "dev-box" in container, network and volume names and in the label's value. A
  // test that needs other settings changes its own copy.
  static Config config() {
    Config c;
    c.Name = "Dev Box";
    c.RuntimeImage = "rt:1";
    c.SandboxImage = "sb:1";
    c.GatewayURL = "https://gw.example:8443";
    c.GatewayCA = "PEM";
    c.AllowPrivateHosts = {"git.lan", "10.0.0.5"};
    c.Sandboxes = 2;
    return c;
  }
  // The first two words of each engine call (three for network and volume commands); create
  // and start with their last argument.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& c : engine.calls()) {
      const auto& a = c.argv;
      // Network and volume commands need a third word to tell them apart: "network create
      // --internal" against "network create --label". For the others two do, as in "run --rm".
      // Counting starts at 1 because the first argument is the program itself.
      size_t n = a.size() > 1 && (a[1] == "network" || a[1] == "volume") ? 3 : 2;
      std::string s;
      for (size_t i = 1; i <= n && i < a.size(); ++i) s += (i > 1 ? " " : "") + a[i];
      // Overrides the words gathered above: for create the last argument is the image, for start
      // the container's name, which says more than the option that follows the command.
      if (a.size() > 1 && (a[1] == "create" || a[1] == "start")) s = a[1] + " " + a.back();
      out.push_back(s);
    }
    return out;
  }
  // The least the engine must say for a start to succeed: the inspected network is internal, and
  // the probe ran to its end without reaching anything. The answer to "run" also serves the
  // one-shot writers, which are run commands too.
  void goodAnswers() {
    engine.answer("network-inspect", 0, "true\n");
    engine.answer("run", 0, "PROBED\n");
  }

  FakeEngine engine;
  // Shared with the box, so the test can still read the recorded calls while the box holds the
  // same object.
  std::shared_ptr<StubHost> host = std::make_shared<StubHost>();
  std::ostringstream out;
  // The three listings of a cleanup, shortened as steps() does it. When they find nothing, no
  // remove command stands between them.
  const std::vector<std::string> cleanup = {"ps -aq", "network ls -q", "volume ls -q"};
};

TEST_F(BoxTest, StartMakesTheBoxInOrderWithSecretsOffTheCommandLine) {
  goodAnswers();
  Box box = makeBox(config());
  auto st = box.Start(core::Context());
  ASSERT_TRUE(st) << st.error().text();

  // A start first clears what an earlier one may have left, so the expected list opens with the
  // cleanup.
  std::vector<std::string> want = cleanup;
  // The order carries the isolation: the network is inspected and probed before a secret is
  // written or a container of the box is created. Of the three runs the first is the probe, the
  // second writes the model key and the third the gateway's CA. The runtime joins its second
  // network before it starts, and it is started before the first sandbox is made.
  want.insert(want.end(),
              {"network create --internal", "network create --label", "volume create --label",
               "network inspect --format", "run --rm", "run --rm", "run --rm", "create rt:1",
               "network connect --alias", "start jelbo-agents-dev-box-runtime", "create sb:1",
               "start jelbo-agents-dev-box-sandbox-1", "create sb:1",
               "start jelbo-agents-dev-box-sandbox-2"});
  EXPECT_EQ(steps(), want);
  // "unguard" comes from the cleanup at the beginning. The guard is put on the internal network,
  // while the value for the host's name is asked for the outer one, which the runtime is created
  // on.
  EXPECT_EQ(host->calls, (std::vector<std::string>{"unguard", "guard jelbo-agents-dev-box-int",
                                                   "value jelbo-agents-dev-box-out"}));
  EXPECT_EQ(out.str(),
            "Agents: runtime and 2 sandbox(es) started on the isolated network "
            "jelbo-agents-dev-box-int\n");

  auto calls = engine.calls();
  // The probe: the fixed targets, the machine's ports at the gateway (DNS left out) and the
  // platform's gateway, as arguments of the script.
  const auto& probe = calls[7].argv;
  // Stops the test here if the list is too short, since stepping back six places from its end
  // would otherwise be undefined. The six are three fixed targets, ports 22 and 8080 at the
  // guard's address, and the host and port of the gateway's URL.
  ASSERT_GE(probe.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(probe.end() - 6, probe.end()),
            (std::vector<std::string>{"1.1.1.1:443", "8.8.8.8:53", "169.254.169.254:80",
                                      "172.30.0.1:22", "172.30.0.1:8080", "gw.example:8443"}));
  // Secrets go by standard input to the one-shot writers, which name the file and the owner.
  EXPECT_EQ(std::vector<std::string>(calls[8].argv.end() - 2, calls[8].argv.end()),
            (std::vector<std::string>{"/s/model-keys/key", "10002:10002"}));
  // The second writer also names its file in the last argument but one.
  EXPECT_EQ(calls[9].argv[calls[9].argv.size() - 2], "/s/ca/ca.crt");

  // Goes through the calls of the whole start, the probe and the writers included: a secret in an
  // argument could be read in the machine's process list.
  for (const auto& c : calls) {
    for (const auto& a : c.argv)
      for (const auto& secret : {kRuntimeToken, kWorkerToken, kModelKey})
        EXPECT_EQ(a.find(secret), std::string::npos) << c.line();
    // These commands must have both tokens in their environment, because "-e NAME" without a value
    // makes the engine take the value from its own environment. The model key is not expected
    // there; it goes through standard input.
    bool container = c.argv[1] == "create" || c.argv[1] == "start" ||
                     (c.argv[1] == "network" && c.argv[2] == "connect");
    if (!container) continue;
    // The count is asked first because at() throws for a missing name; an absent token then shows
    // as an empty string that does not match.
    EXPECT_EQ(c.env.count("JELBO_AGENT_RUNTIME_TOKEN") ? c.env.at("JELBO_AGENT_RUNTIME_TOKEN") : "",
              kRuntimeToken)
        << c.line();
    EXPECT_EQ(c.env.count("JELBO_WORKER_TOKEN") ? c.env.at("JELBO_WORKER_TOKEN") : "", kWorkerToken)
        << c.line();
  }
}

// An empty CA and an empty model key each leave out their writer, and a null stream for messages
// is accepted. No host side is set either, so the start has to manage without a guard.
TEST_F(BoxTest, WithoutKeyOrCANothingIsWritten) {
  goodAnswers();
  Config cfg = config();
  cfg.GatewayCA.clear();
  cfg.Sandboxes = 0;
  Box box(std::make_shared<engine::Engine>(FakeEngine::bin()), cfg,
          {kRuntimeToken, kWorkerToken, ""}, nullptr);
  ASSERT_TRUE(box.Start(core::Context()));
  int writers = 0;
  for (const auto& c : engine.calls()) {
    // The writers read the secret from standard input and so have "-i" after "--rm". The probe is
    // a run command as well, but without "-i" in that place, so it is not counted.
    if (c.argv[1] == "run" && c.argv[3] == "-i") ++writers;
    if (c.argv[1] == "create" && c.argv.back() == "rt:1") {
      // The setting must be missing altogether, not merely empty, as it would name a file that was
      // never written.
      for (const auto& a : c.argv) EXPECT_FALSE(a.starts_with("JELBO_GATEWAY_CA_FILE")) << a;
      // Without a host side the engine resolves the host itself.
      EXPECT_NE(std::find(c.argv.begin(), c.argv.end(), "host.docker.internal:host-gateway"),
                c.argv.end());
    }
  }
  EXPECT_EQ(writers, 0);
  // With Sandboxes at zero the last step is still the start of sandbox 1.
  EXPECT_EQ(steps().back(), "start jelbo-agents-dev-box-sandbox-1") << "values below 1 count as 1";
}

// Each case breaks one step of the start, in the order in which the steps come. The answers before
// that step are good ones, so the message can only come from the step meant.
TEST_F(BoxTest, FailuresStopTheStartAndRemoveWhatWasMade) {
  const std::string bin = FakeEngine::bin();
  struct Case {
    std::string name;
    std::function<void(FakeEngine&, StubHost&)> setup;
    std::string want;  // the whole message, or its start when it ends with "..."
    // Whether the error must match ErrNotIsolated. It does when isolation is disproved or could
    // not be shown, and does not for ordinary failures such as a missing image.
    bool isolation;
  } cases[] = {
      {"network",
       [](FakeEngine& e, StubHost&) {
         // The part after "@" picks one call among those with the same command, so the other
         // network can still be created.
         e.answer("network-create@jelbo-agents-dev-box-int", 1, "", "boom\n");
       },
       "prepare the agents' network: " + bin + " network: boom: exit status 1", false},
      {"not internal", [](FakeEngine& e, StubHost&) { e.answer("network-inspect", 0, "false\n"); },
       "the sandboxes could not be isolated: the container engine did not make "
       "jelbo-agents-dev-box-int an internal network (no route out), so a sandbox could reach the "
       "machine's network. Agents are not started. Engine said: false <nil>",
       true},
      {"guard",
       [](FakeEngine& e, StubHost& h) {
         // Here without the line end that goodAnswers() sends; both forms are accepted as "true".
         e.answer("network-inspect", 0, "true");
         h.failGuard = true;
       },
       "the sandboxes could not be isolated: could not keep jelbo-agents-dev-box-int away from "
       "this machine's own services (iptables: permission denied). Agents are not started",
       true},
      {"probe cannot run",
       [](FakeEngine& e, StubHost&) {
         e.answer("network-inspect", 0, "true");
         // A probe that cannot run proves nothing, so it counts as a failed isolation and not as a
         // failed command.
         e.answer("run", 127, "", "bash: not found");
       },
       "the sandboxes could not be isolated: the isolation check could not run in the sandbox "
       "image sb:1 (it needs bash and timeout): " +
           bin + " run: bash: not found: exit status 127. Agents are not started",
       true},
      {"probe unfinished",
       [](FakeEngine& e, StubHost&) {
         e.answer("network-inspect", 0, "true");
         // The exit status is zero, but the closing PROBED is missing. Without that mark a cut-off
         // output with no complete REACHABLE line would pass for a clean result.
         e.answer("run", 0, "REACH");
       },
       "the sandboxes could not be isolated: the isolation check did not finish. Agents are not "
       "started",
       true},
      {"reached",
       [](FakeEngine& e, StubHost&) {
         e.answer("network-inspect", 0, "true");
         // PROBED is there, so the refusal rests on the REACHABLE lines alone. Spaces around a
         // line do not matter, and the targets are joined in the order of the output.
         e.answer("run", 0, "  REACHABLE 8.8.8.8:53\nREACHABLE 172.30.0.1:22 \nPROBED\n");
       },
       "the sandboxes could not be isolated: a container on the sandbox network reached "
       "8.8.8.8:53, 172.30.0.1:22, so default-deny is not enforced here. Agents are not started",
       true},
      {"secret",
       [](FakeEngine& e, StubHost&) {
         e.answer("network-inspect", 0, "true");
         e.answer("run", 0, "PROBED");
         // The plain "run" answer lets the probe pass; this one applies to the writer, whose last
         // argument is the file's owner.
         e.answer("run@10002:10002", 1, "", "no space");
       },
       "write the runtime's secrets: " + bin + " run: no space: exit status 1", false},
      {"runtime",
       [](FakeEngine& e, StubHost&) {
         e.answer("network-inspect", 0, "true");
         e.answer("run", 0, "PROBED");
         e.answer("create@rt:1", 125, "", "no such image");
       },
       "start the agent runtime: " + bin + " create: no such image: exit status 125", false},
      {"sandbox",
       [](FakeEngine& e, StubHost&) {
         e.answer("network-inspect", 0, "true");
         e.answer("run", 0, "PROBED");
         // The engine prints no reason here, so the exit status stands in its place as well and
         // appears twice in the message. By then the runtime and sandbox 1 are already started,
         // which makes this the case with the most to remove.
         e.answer("start@jelbo-agents-dev-box-sandbox-2", 1);
       },
       "start sandbox 2: " + bin + " start: exit status 1: exit status 1", false},
  };
  for (const auto& c : cases) {
    // A new fake and a new stub for each case, so that neither answers nor recorded calls carry
    // over from the one before.
    FakeEngine e;
    auto h = std::make_shared<StubHost>();
    c.setup(e, *h);
    Box box(std::make_shared<engine::Engine>(FakeEngine::bin()), config(),
            {kRuntimeToken, kWorkerToken, kModelKey}, nullptr);
    box.HostSide = h;
    auto st = box.Start(core::Context());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.want) << c.name;
    EXPECT_EQ(core::is(st.error(), ErrNotIsolated), c.isolation) << c.name;
    auto lines = e.lines();
    ASSERT_GE(lines.size(), 3u) << c.name;
    // A start opens with the same three listings, so finding them at the end shows that a second
    // cleanup ran after the failure. The length is checked first because the range steps back
    // three places from the end.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"ps -aq --filter label=space.jelbo.agents=dev-box",
                                        "network ls -q --filter label=space.jelbo.agents=dev-box",
                                        "volume ls -q --filter label=space.jelbo.agents=dev-box"}))
        << c.name;
    // The last thing asked of the host must be to take the guard away, also in the cases that fail
    // before a guard was set.
    EXPECT_EQ(h->calls.back(), "unguard") << c.name;
  }
}

// Compares argument lists as they are built, without running the engine. The first two are
// compared whole, so a lost hardening option or a changed order fails the test.
TEST_F(BoxTest, CreateCommands) {
  Box box = makeBox(config());
  // With no toolchain directory configured, the cache is a tmpfs owned by the runtime's user. The
  // two tokens are named without a value, which keeps them off the command line.
  EXPECT_EQ(box.RuntimeCreate("host-gateway"),
            (std::vector<std::string>{
                "create",
                "--name",
                "jelbo-agents-dev-box-runtime",
                "--label",
                "space.jelbo.agents=dev-box",
                "--network",
                "jelbo-agents-dev-box-out",
                "--read-only",
                "--cap-drop",
                "ALL",
                "--security-opt",
                "no-new-privileges",
                "--user",
                "10002:10002",
                "--init",
                "--memory",
                "256m",
                "--pids-limit",
                "256",
                "--tmpfs",
                "/tmp:rw,nosuid,size=16m",
                "--add-host",
                "host.docker.internal:host-gateway",
                "-v",
                "jelbo-agents-dev-box-secrets:/var/run/jelbo/secrets:ro",
                "-e",
                "JELBO_GATEWAY_URL=https://gw.example:8443",
                "-e",
                "JELBO_AGENT_PROXY_URL=http://jelbo-agent-runtime:8081",
                "-e",
                "JELBO_MODEL_KEY_DIR=/var/run/jelbo/secrets/model-keys",
                "-e",
                "JELBO_ALLOW_PRIVATE_HOSTS=git.lan,10.0.0.5",
                "-e",
                "JELBO_GATEWAY_CA_FILE=/var/run/jelbo/secrets/ca/ca.crt",
                "-e",
                "JELBO_AGENT_TOOLCHAIN_DIR=/var/cache/jelbo/toolchains",
                "--tmpfs",
                "/var/cache/jelbo/toolchains:rw,nosuid,size=6g,uid=10002,gid=10002",
                "-e",
                "JELBO_AGENT_RUNTIME_TOKEN",
                "-e",
                "JELBO_WORKER_TOKEN",
                "rt:1",
            }));
  std::vector<std::string> noIPv6;
  // The net.ipv6 settings do not exist on a kernel without IPv6, so the expected list has to
  // follow the machine the test runs on.
  if (engine::ipv6Present())
    noIPv6 = {"--sysctl", "net.ipv6.conf.all.disable_ipv6=1", "--sysctl",
              "net.ipv6.conf.default.disable_ipv6=1"};
  // The number goes into the container's name and the toolchain volume's name, so sandboxes do not
  // share a volume. The only token a sandbox is given is the worker's; the runtime token must not
  // appear here.
  std::vector<std::string> sandboxArgs{"create",
                                       "--name",
                                       "jelbo-agents-dev-box-sandbox-3",
                                       "--label",
                                       "space.jelbo.agents=dev-box",
                                       "--network",
                                       "jelbo-agents-dev-box-int",
                                       "--read-only",
                                       "--cap-drop",
                                       "ALL",
                                       "--security-opt",
                                       "no-new-privileges",
                                       "--user",
                                       "10001:10001",
                                       "--init",
                                       "--memory",
                                       "2g",
                                       "--cpus",
                                       "1",
                                       "--pids-limit",
                                       "512",
                                       "--tmpfs",
                                       "/tmp:rw,nosuid,size=256m,uid=10001,gid=10001",
                                       "--tmpfs",
                                       "/sandbox:rw,nosuid,mode=1777,size=512m",
                                       "--tmpfs",
                                       "/home/sandbox:rw,nosuid,size=64m,uid=10001,gid=10001",
                                       "-v",
                                       "jelbo-agents-dev-box-tc-3:/opt/jelbo/toolchains",
                                       "-e",
                                       "JELBO_AGENT_RUNTIME_URL=http://jelbo-agent-runtime:8081",
                                       "-e",
                                       "JELBO_WORKER_TOKEN"};
  sandboxArgs.insert(sandboxArgs.end(), noIPv6.begin(), noIPv6.end());
  // The image has to come last: the engine takes what follows it as the command to run inside the
  // container.
  sandboxArgs.push_back("sb:1");
  EXPECT_EQ(box.SandboxCreate(3), sandboxArgs);

  // A host toolchain directory, a manifest, podman's tmpfs ownership and the sandbox limits.
  Config cfg = config();
  cfg.ToolchainDir = "/srv/runner/toolchains";
  cfg.ManifestURL = "https://m.example/manifest.json";
  cfg.RuntimeUser = "1000:1001";
  // An empty list still sets the variable, to an empty value.
  cfg.AllowPrivateHosts.clear();
  cfg.Memory = "4g";
  cfg.CPUs = "2.5";
  Box other = makeBox(cfg);
  // For podman the home and /tmp mounts carry the option "U" in place of uid= and gid=.
  other.EngineKind = engine::Kind::Podman;
  auto rt = other.RuntimeCreate("10.89.0.1");
  // Finds the arguments only as an unbroken run, so an option counts only with its own value right
  // behind it.
  auto has = [](const std::vector<std::string>& v, const std::vector<std::string>& seq) {
    return std::search(v.begin(), v.end(), seq.begin(), seq.end()) != v.end();
  };
  EXPECT_TRUE(has(rt, {"--user", "1000:1001"}));
  EXPECT_TRUE(has(rt, {"--add-host", "host.docker.internal:10.89.0.1"}));
  EXPECT_TRUE(has(rt, {"-e", "JELBO_ALLOW_PRIVATE_HOSTS="}));
  // One long run on purpose: "-v" directly after the directory's setting shows that the host
  // directory has replaced the tmpfs, and the manifest's address comes before the tokens.
  EXPECT_TRUE(has(rt, {"-e", "JELBO_AGENT_TOOLCHAIN_DIR=/var/cache/jelbo/toolchains", "-v",
                       "/srv/runner/toolchains:/var/cache/jelbo/toolchains", "-e",
                       "JELBO_AGENT_MANIFEST_URL=https://m.example/manifest.json", "-e",
                       "JELBO_AGENT_RUNTIME_TOKEN"}));
  auto sb = other.SandboxCreate(1);
  EXPECT_TRUE(has(sb, {"--memory", "4g", "--cpus", "2.5"}));
  EXPECT_TRUE(has(sb, {"--tmpfs", "/tmp:rw,nosuid,size=256m,U"}));
  EXPECT_TRUE(has(sb, {"--tmpfs", "/home/sandbox:rw,nosuid,size=64m,U"}));
}

// The fake gives the same listing on each round, so containers that were started still look
// stopped. The last entry is stopped too, but it is not one of the box's containers and must be
// left alone.
TEST_F(BoxTest, WatchStartsStoppedContainersOnly) {
  // docker's states and podman 4's statuses; sandbox 3 is gone and is not made again.
  engine.answer("ps", 0,
                "jelbo-agents-dev-box-runtime exited\n"
                "jelbo-agents-dev-box-sandbox-1 running\n"
                "jelbo-agents-dev-box-sandbox-2 Exited (137) 2 seconds ago\n"
                "jelbo-agents-dev-box-sandbox-4 Up 3 minutes ago\n"
                "other-container exited\n");
  Config cfg = config();
  cfg.Sandboxes = 3;
  Box box = makeBox(cfg);
  core::Context ctx = core::Context::detached();
  // Watch returns only once its context is cancelled, hence the thread of its own.
  std::thread t([&] { box.Watch(ctx); });
  std::this_thread::sleep_for(300ms);
  ctx.cancel();
  // Waits for the watch to end before the recorded lines and the message stream are read, since
  // the other thread writes to them.
  t.join();
  // A set, because the same two containers are started again on each round and the number of
  // rounds depends on the machine's speed.
  std::set<std::string> started;
  int listings = 0;
  for (const auto& line : engine.lines()) {
    // "start " is six characters long, so the rest is the container's name.
    if (line.starts_with("start ")) started.insert(line.substr(6));
    if (line == "ps -a --filter label=space.jelbo.agents=dev-box --format {{.Names}} {{.State}}")
      ++listings;
  }
  EXPECT_GE(listings, 1);
  EXPECT_EQ(started, (std::set<std::string>{"jelbo-agents-dev-box-runtime",
                                            "jelbo-agents-dev-box-sandbox-2"}));
  // Only the beginning is compared, as further rounds repeat the two messages.
  EXPECT_TRUE(
      out.str().starts_with("Agents: jelbo-agents-dev-box-runtime stopped; starting it again\n"
                            "Agents: jelbo-agents-dev-box-sandbox-2 stopped; starting it again\n"))
      << out.str();

  // A failed listing starts nothing.
  FakeEngine failing;
  failing.answer("ps", 1, "", "daemon down");
  Box quiet = makeBox(cfg);
  core::Context ctx2 = core::Context::detached();
  std::thread t2([&] { quiet.Watch(ctx2); });
  std::this_thread::sleep_for(100ms);
  ctx2.cancel();
  t2.join();
  for (const auto& line : failing.lines()) EXPECT_FALSE(line.starts_with("start")) << line;
}

// The context is cancelled before the call, and still the commands must run; otherwise stopping
// the program would leave its containers behind.
TEST_F(BoxTest, CleanupRemovesWhatCarriesTheLabelEvenAfterCancel) {
  engine.answer("ps", 0, "c1\nc2\n");
  engine.answer("network-ls", 0, "n1\n");
  engine.answer("volume-ls", 0, "");
  Box box = makeBox(config());
  core::Context ctx = core::Context::detached();
  ctx.cancel();
  box.Cleanup(ctx);
  // Containers go first, since an engine refuses to remove a network or volume that is still in
  // use. Both containers go in one command, and the empty volume listing leads to no remove
  // command.
  EXPECT_EQ(engine.lines(), (std::vector<std::string>{
                                "ps -aq --filter label=space.jelbo.agents=dev-box",
                                "rm -f c1 c2",
                                "network ls -q --filter label=space.jelbo.agents=dev-box",
                                "network rm n1",
                                "volume ls -q --filter label=space.jelbo.agents=dev-box",
                            }));
  EXPECT_EQ(host->calls, std::vector<std::string>{"unguard"});
}

}  // namespace
}  // namespace jelbo::agentbox
