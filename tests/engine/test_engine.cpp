// The engine's command line against the fake engine process: its two calling forms, the
// environment it passes, label cleanup, probe sweeps and the host firewall sweep.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/fake_engine.hpp"
#include "engine/host.hpp"
#include "fakes/fakes.hpp"

namespace jelbo::engine {
namespace {

using ::testing::ElementsAre;
using testing::FakeEngine;

// Checks how Engine builds command lines, reads replies and reports failures, with a fake binary
// in the engine's place. A test first scripts replies with answer(), keyed by subcommand with
// words joined by a hyphen and an optional @ and argument, giving exit status, standard output and
// standard error. It then calls the engine and compares the result, or the command lines the fake
// recorded, with what is expected. Replies must be scripted before the call that consumes them.
// The listening port test needs no engine and reads socket tables from temporary files.
class EngineTest : public ::testing::Test {
 protected:
  FakeEngine fake;
  Engine engine{FakeEngine::bin()};
};

TEST_F(EngineTest, EngineFailureQuotesTheLast2000BytesOfStandardError) {
  // The final newline is trimmed before the cut: of the remaining 2008 bytes the last 2000 are
  // kept, so HEAD and four of the e's go, leaving 1996 e's and TAIL.
  fake.answer("pull", 1, "", "HEAD" + std::string(2000, 'e') + "TAIL\n");
  auto r = engine.output(core::Context(), std::nullopt, {"pull", "x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), ErrDockerFailed));
  std::string prefix = "docker command failed: docker pull: ";
  EXPECT_EQ(r.error().text(), prefix + std::string(1996, 'e') + "TAIL");

  // With nothing on standard error, the message falls back to the exit status.
  fake.answer("start", 3);
  r = engine.output(core::Context(), std::nullopt, {"start", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "docker command failed: docker start: exit status 3");

  fake.answer("ps", 0, "  abc\n\n");
  EXPECT_EQ(engine.output(core::Context(), std::nullopt, {"ps"}).value(), "abc");
}

// A failure known to pass is tried again, twice at most; any other failure is final.
TEST_F(EngineTest, TransientFailuresAreTriedAgain) {
  const std::string route = "Error: route ip+net: no such network interface";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string key;
    std::string err;
    int failures;  // how many calls fail before the engine answers
    int wantCalls;
    bool wantOk;
  } cases[] = {
      {"once", {"network", "create", "--internal", "n1"}, "network-create", route, 1, 2, true},
      {"twice", {"network", "create", "n1"}, "network-create", route, 2, 3, true},
      {"past the retries", {"network", "create", "n1"}, "network-create", route, 3, 3, false},
      {"with a configuration",
       {"--config", "/tmp/c", "network", "create", "n1"},
       "network-create",
       route,
       1,
       2,
       true},
      {"another failure",
       {"network", "create", "n1"},
       "network-create",
       "Error: network name n1 already used",
       1,
       1,
       false},
      {"another command", {"network", "rm", "n1"}, "network-rm", route, 1, 1, false},
  };
  for (const Case& c : cases) {
    FakeEngine f;
    f.answer(c.key, 125, "", c.err, c.failures);
    auto r = engine.output(core::Context(), std::nullopt, c.args);
    EXPECT_EQ(r.has_value(), c.wantOk) << c.name;
    if (!c.wantOk) {
      EXPECT_THAT(r.error().text(), ::testing::HasSubstr(c.err)) << c.name;
    }
    EXPECT_EQ(f.calls().size(), static_cast<size_t>(c.wantCalls)) << c.name;
  }
}

TEST_F(EngineTest, BaseEnvironmentKeepsOnlyTheEngineVariables) {
  ::setenv("HOMEWORK", "x", 1);
  ::setenv("docker_lower", "x", 1);
  ::setenv("JELBO_WORKER_TOKEN", "x", 1);
  std::vector<std::string> names;
  for (const auto& kv : baseEnv()) names.push_back(kv.substr(0, kv.find('=')));
  EXPECT_THAT(names, ::testing::Contains("PATH"));
  EXPECT_THAT(names, ::testing::Contains("DOCKER_FAKE_DIR"));
  for (const auto& n : names) EXPECT_TRUE(engineVariable(n)) << n;
  ::unsetenv("HOMEWORK");
  ::unsetenv("docker_lower");
  ::unsetenv("JELBO_WORKER_TOKEN");
}

TEST_F(EngineTest, LeftoverGuardRulesGoOnlyWithTheirNetwork) {
  // Only the first rule qualifies. The others name a network whose inspection is not scripted to
  // fail, carry another engine's tag, or have a comment without the guard prefix.
  fake.answer(
      "iptables@INPUT", 0,
      "-P INPUT ACCEPT\n"
      "-A INPUT -s 10.89.1.0/24 -m comment --comment \"jelbo-guard:docker:gone-net\" -j REJECT\n"
      "-A INPUT -s 10.89.2.0/24 -m comment --comment jelbo-guard:docker:live-net -j REJECT\n"
      "-A INPUT -s 10.89.4.0/24 -m comment --comment jelbo-guard:podman:gone-net -j REJECT\n"
      "-A INPUT -s 10.89.3.0/24 -m comment --comment other -j REJECT\n");
  fake.answer(
      "iptables@FORWARD", 0,
      "-A FORWARD -i podman7 -o podman7 -m comment --comment \"jelbo-guard:docker:gone-net\" "
      "-j ACCEPT\n");
  // This particular error is what marks the network as gone; a failed inspection alone is not
  // enough, as the second half shows.
  fake.answer("network-inspect@gone-net", 1, "", "Error: No such network: gone-net");
  sweepGuards(core::Context(), engine);
  std::vector<std::string> deletes;
  for (const auto& l : fake.lines(true))
    if (l.starts_with("iptables -w -D")) deletes.push_back(l);
  // Each listed -A rule is replayed as -D with the same arguments, and the quotes around the
  // comment are removed because it is passed as a single argument.
  EXPECT_THAT(deletes, ElementsAre("iptables -w -D INPUT -s 10.89.1.0/24 -m comment --comment "
                                   "jelbo-guard:docker:gone-net -j REJECT",
                                   "iptables -w -D FORWARD -i podman7 -o podman7 -m comment "
                                   "--comment jelbo-guard:docker:gone-net -j ACCEPT"));

  FakeEngine down;
  down.answer(
      "iptables", 0,
      "-A INPUT -s 10.89.1.0/24 -m comment --comment \"jelbo-guard:docker:gone-net\" -j REJECT\n");
  // An unreachable engine says nothing about whether the network exists, so its rule must stay.
  down.answer("network-inspect", 1, "", "Cannot connect to the engine");
  sweepGuards(core::Context(), engine);
  for (const auto& l : down.lines(true)) EXPECT_FALSE(l.starts_with("iptables -w -D")) << l;
}

// podman 4.3's `rm -f A B` removes nothing when one of the names is gone (and still succeeds):
// each container has a command of its own, and podman's has no grace period, as docker's.
TEST_F(EngineTest, RemoveLabelledRemovesEachContainerThenNetworksAndVolumes) {
  struct Case {
    std::string engine;
    std::string rm;
  } cases[] = {{"docker", "rm -f -v"}, {"podman", "rm -f -v --time 0"}};
  for (const Case& c : cases) {
    FakeEngine f;
    if (c.engine == "podman") f.answer("info", 0, "netavark");
    // Another command than the suite's engine: its kind is asked afresh.
    Engine e((f.dir() / "bin" / "podman").string());
    f.answer("ps", 0, "a1\nb2\nc3\n");
    f.answer("rm@b2", 1, "", "Error: no container with name or ID \"b2\" found");
    f.answer("network-ls", 0, "n1\nn2");
    f.answer("volume-ls", 0, "v1");
    e.removeLabelled(core::Context(), "space.jelbo.worker=w1");
    auto lines = f.lines();
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("info "); });
    ASSERT_EQ(lines.size(), 8u) << c.engine;
    EXPECT_EQ(lines[0], "ps -aq --filter label=space.jelbo.worker=w1");
    // The containers go side by side, before their networks and volumes.
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4),
                ::testing::UnorderedElementsAre(c.rm + " a1", c.rm + " b2", c.rm + " c3"))
        << c.engine;
    EXPECT_THAT(
        std::vector<std::string>(lines.begin() + 4, lines.end()),
        ElementsAre("network ls -q --filter label=space.jelbo.worker=w1", "network rm n1 n2",
                    "volume ls -q --filter label=space.jelbo.worker=w1", "volume rm -f v1"))
        << c.engine;
  }
}

// Probes belong to whichever process on the machine made them: a start sweeps only those whose
// process has ended, never one that may be probing now, nor a network of another shape.
TEST_F(EngineTest, RemoveEndedProbesLeavesLiveProcessesProbesAlone) {
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  std::string gone = "jelbo-probe-" + std::to_string(ended);
  std::string live = "jelbo-probe-" + std::to_string(::getpid()) + "-1-abc";
  fake.answer("network-ls", 0,
              gone + "-3-0f0f\n" + live + "\nr1-net\njelbo-probe-x\n" + gone + "\n");
  engine.removeEndedProbes(core::Context());
  auto lines = fake.lines();
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("info "); });
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "network ls --filter label=space.jelbo.worker=probe --format {{.Name}}");
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.begin() + 3),
              ::testing::UnorderedElementsAre("rm -f -v " + gone + "-3-0f0f-reach",
                                              "rm -f -v " + gone + "-reach"));
  EXPECT_EQ(lines[3], "network rm " + gone + "-3-0f0f " + gone);
}

TEST_F(EngineTest, RunPassesEnvironmentAndInput) {
  fake.answer("version", 2, " out \n", "bad thing\n");
  auto r = engine.Run(core::Context(), "", {{"JELBO_X", "v1"}}, {"version"});
  ASSERT_FALSE(r);
  // Unlike output(), Run names the binary's path and gives both the trimmed standard error and the
  // exit status.
  EXPECT_EQ(r.error().text(), FakeEngine::bin() + " version: bad thing: exit status 2");
  fake.answer("info", 0, "  fine \n");
  auto ok = engine.Run(core::Context(), "some input", {{"JELBO_X", "v2"}}, {"info"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "fine");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].env.at("JELBO_X"), "v2");
  EXPECT_EQ(calls[1].env.count("PATH"), 1u) << "the process's own environment is kept";
}

// Each sandboxed run has a host user of its own, the same in every process, and none is a user
// of the machine, the shared sandbox user or one of the ranges handed out for user namespaces.
TEST(RunUser, OneForEachRunFarFromTheMachinesUsers) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = "run-" + std::to_string(i);
    std::string user = runUser(id);
    EXPECT_EQ(user, runUser(id));
    auto colon = user.find(':');
    ASSERT_NE(colon, std::string::npos) << user;
    EXPECT_EQ(user.substr(0, colon), user.substr(colon + 1)) << user;
    long long uid = std::stoll(user.substr(0, colon));
    EXPECT_GE(uid, 1'000'000'000) << user;
    EXPECT_LT(uid, 1'001'000'000) << user;
    seen.insert(user);
  }
  EXPECT_GE(seen.size(), 995u);
}

TEST(ListeningPorts, ReadsListeningSocketsButNotLoopback) {
  testing::TempDir dir;
  std::string tcp = dir.path() + "/tcp", tcp6 = dir.path() + "/tcp6";
  std::ofstream(tcp) << "  sl  local_address rem_address   st\n"
                        "   0: 00000000:0016 00000000:0000 0A 0\n"   // *:22 listening
                        "   1: 0100007F:0CEA 00000000:0000 0A 0\n"   // 127.0.0.1:3306
                        "   2: 0202000A:1F90 00000000:0000 0A 0\n"   // 10.2.2.2:8080
                        "   3: 0202000A:C350 0505000A:01BB 01 0\n";  // an established one
  std::ofstream(tcp6) << "  sl  local_address rem_address st\n"
                         "   0: 00000000000000000000000000000000:0016 "
                         "00000000000000000000000000000000:0000 0A 0\n"
                         "   1: 00000000000000000000000001000000:1A0A "
                         "00000000000000000000000000000000:0000 0A 0\n"
                         "   2: 00000000000000000000000000000000:2328 "
                         "00000000000000000000000000000000:0000 0A 0\n";
  // Port 22 is in both tables but reported once, the IPv6 loopback entry is dropped like the IPv4
  // one, and a missing table is skipped without losing the others.
  EXPECT_EQ(listeningPorts({tcp, tcp6, dir.path() + "/missing"}),
            (std::vector<int>{22, 8080, 9000}));
}

// podman's default filter lets a test make namespaces, use the kernel's key store and read
// other processes' memory; the test containers' filter is podman's without those, whatever
// else podman's allows or refuses, and a filter of its own where podman has none.
TEST(TestSeccomp, RefusesNamespacesKeysAndOtherProcessesMemory) {
  using nlohmann::json;
  const std::string podmanLike = R"({"defaultAction": "SCMP_ACT_ERRNO", "defaultErrnoRet": 38,
    "syscalls": [
      {"names": ["read", "clone", "clone3", "keyctl", "unshare", "process_vm_readv"],
       "action": "SCMP_ACT_ALLOW"},
      {"names": ["setns"], "action": "SCMP_ACT_ALLOW", "includes": {"caps": ["CAP_SYS_ADMIN"]}},
      {"names": ["setns"], "action": "SCMP_ACT_ERRNO", "excludes": {"caps": ["CAP_SYS_ADMIN"]}}]})";
  struct Case {
    const char* name;
    std::string base;
    std::string defaultAction;
    std::string cloneAction;  // of the rules on clone's flags
    unsigned long cloneMask;  // their mask, on the first argument
  } cases[] = {
      {"podman's", podmanLike, "SCMP_ACT_ERRNO", "SCMP_ACT_ALLOW", 0x7E020000},
      {"none", "", "SCMP_ACT_ALLOW", "SCMP_ACT_ERRNO", 0x10000000},  // CLONE_NEWUSER among them
  };
  for (const Case& c : cases) {
    json doc = json::parse(testSeccomp(c.base));
    EXPECT_EQ(doc["defaultAction"], c.defaultAction) << c.name;
    // name -> the actions of its rules without arguments; clone's rules on its first argument.
    std::map<std::string, std::set<std::string>> plain;
    std::set<unsigned long> cloneMasks;
    for (const json& e : doc["syscalls"]) {
      bool s390 = e.contains("includes") && e["includes"].contains("arches");
      for (const json& n : e["names"]) {
        if (!e.contains("args") || e["args"].empty()) {
          plain[n].insert(e["action"]);
          continue;
        }
        ASSERT_EQ(n, "clone") << c.name;
        EXPECT_EQ(e["action"], c.cloneAction) << c.name;
        EXPECT_EQ(e["args"][0]["op"], "SCMP_CMP_MASKED_EQ") << c.name;
        EXPECT_EQ(e["args"][0]["index"], s390 ? 1 : 0) << c.name;
        if (!s390) cloneMasks.insert(e["args"][0]["value"].get<unsigned long>());
      }
    }
    EXPECT_TRUE(cloneMasks.contains(c.cloneMask)) << c.name;
    if (!c.base.empty()) {
      EXPECT_EQ(plain["read"], std::set<std::string>{"SCMP_ACT_ALLOW"});
    }
    for (const char* refused : {"keyctl", "add_key", "request_key", "unshare", "setns",
                                "process_vm_readv", "process_vm_writev", "mount"})
      EXPECT_EQ(plain[refused], std::set<std::string>{"SCMP_ACT_ERRNO"})
          << c.name << " " << refused;
    EXPECT_FALSE(plain.contains("clone")) << c.name;
    EXPECT_EQ(plain["clone3"], std::set<std::string>{"SCMP_ACT_ERRNO"}) << c.name;
  }
}

}  // namespace
}  // namespace jelbo::engine
