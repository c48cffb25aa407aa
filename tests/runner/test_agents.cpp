// The machine agents' registration against the platform double, and the box built from what it
// saved.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "fakes/fakes.hpp"
#include "platform/platform_double.hpp"
#include "runner/agents.hpp"
#include "runner/helpers.hpp"

namespace jelbo::runner {
namespace {

using jelbo::testing::Json;
using jelbo::testing::PlatformDouble;
using jelbo::testing::TempDir;
using testing::modeOf;
using testing::readAll;
using testing::writeFile;

// Every test gets its own platform double and temporary directory. The runner directory below it
// is not made here, so registration has to create it.
class AgentsTest : public ::testing::Test {
 protected:
  void SetUp() override { platform.start(); }
  void TearDown() override { platform.stop(); }

  MachineAgentsOptions options() {
    MachineAgentsOptions o;
    o.Client.BaseURL = platform.apiURL();
    o.Client.Token = std::string(jelbo::testing::kDefaultToken);
    o.Client.HTTP = net::newHttpClient();
    o.Directory = Dir(dir());
    o.Name = "dev-box";
    o.GatewayURL = "https://gw.example";
    o.ModelKey = "sk-model";
    o.RuntimeImage = "rt:1";
    o.SandboxImage = "sb:1";
    // Zero is not taken literally: the saved state comes out with 1 sandbox.
    o.Sandboxes = 0;
    o.AllowPrivate = {"git.lan"};
    return o;
  }
  std::string dir() const { return tmp.path() + "/runner"; }

  PlatformDouble platform;
  TempDir tmp;
};

// Follows a first start from end to end: the cluster is created with the machine label, its
// settings are changed once to allow agents, and the token, model key and CA certificate end up in
// files that only the owner can read.
TEST_F(AgentsTest, NewMachineIsRegisteredAllowedAgentsAndGivenAToken) {
  auto o = options();
  o.GatewayCA = "-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----\n";
  auto st = RegisterAgents(core::Context(), o);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->ClusterName, "dev-box");
  EXPECT_FALSE(st->ClusterID.empty());
  EXPECT_EQ(st->Sandboxes, 1);
  EXPECT_EQ(st->AllowPrivate, std::vector<std::string>{"git.lan"});

  auto made = platform.requestsTo("POST", "/clusters").at(0).json();
  EXPECT_EQ(made, Json({{"name", "dev-box"},
                        {"cloud", "machine"},
                        {"region", "local"},
                        {"tier", "development"},
                        {"labels", {{"jelbo.dev/machine", "true"}}}}));
  auto put = platform.requestsTo("PUT", "/clusters/*/settings");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].json()["agentSandboxes"], true);

  auto state = platform.state();
  std::string token = readAll(dir() + "/agents-runtime-token");
  // The file ends in a newline that is not part of the token, so it is cut off before the
  // platform's own set of tokens is searched.
  ASSERT_EQ(token.back(), '\n');
  EXPECT_EQ(state.agentRuntimeTokens.count(token.substr(0, token.size() - 1)), 1u);
  EXPECT_EQ(readAll(dir() + "/agents-model-key"), "sk-model\n");
  EXPECT_EQ(readAll(dir() + "/agents-gateway-ca.pem"), o.GatewayCA);
  for (const char* f : {"agents-runtime-token", "agents-model-key", "agents-gateway-ca.pem"})
    EXPECT_EQ(modeOf(dir() + "/" + f), 0600u) << f;
  EXPECT_EQ(modeOf(dir()), 0700u);
  // The model key never reaches the platform.
  for (const auto& r : platform.requests()) EXPECT_EQ(r.body.find("sk-model"), std::string::npos);
}

// Three restarts over one directory. The first reuses the machine but mints a token, since no
// runtime has connected; the second keeps the saved token; the third mints again. `second` holds
// the token of the first restart, which both later checks compare with.
TEST_F(AgentsTest, SecondStartFindsTheMachineAndReusesALiveToken) {
  auto first = RegisterAgents(core::Context(), options());
  ASSERT_TRUE(first) << first.error().text();
  std::string token = readAll(dir() + "/agents-runtime-token");

  // Not connected yet: a new token is minted.
  platform.clearRequests();
  ASSERT_TRUE(RegisterAgents(core::Context(), options()));
  EXPECT_EQ(platform.requestsTo("POST", "/clusters").size(), 0u);
  EXPECT_EQ(platform.requestsTo("PUT", "/clusters/*/settings").size(), 0u)
      << "settings that allow agents are not written back";
  EXPECT_EQ(platform.requestsTo("POST", "/clusters/*/agent-runtimes").size(), 1u);
  std::string second = readAll(dir() + "/agents-runtime-token");
  EXPECT_NE(second, token);

  // A runtime that has connected: the saved token is kept.
  platform.withState([&](jelbo::testing::PlatformState& s) {
    // Two runtimes have been minted by now. Marking every one as connected keeps the check
    // independent of which one is looked at.
    for (auto& rt : s.agentRuntimes[first->ClusterID])
      rt["lastConnectedAt"] = "2026-01-01T00:00:00Z";
  });
  platform.clearRequests();
  ASSERT_TRUE(RegisterAgents(core::Context(), options()));
  EXPECT_EQ(platform.requestsTo("POST", "/clusters/*/agent-runtimes").size(), 0u);
  EXPECT_EQ(readAll(dir() + "/agents-runtime-token"), second);

  // Revoked ones do not count.
  platform.withState([&](jelbo::testing::PlatformState& s) {
    // lastConnectedAt is still set, so revocation has to outweigh an earlier connection.
    for (auto& rt : s.agentRuntimes[first->ClusterID]) rt["revoked"] = true;
  });
  ASSERT_TRUE(RegisterAgents(core::Context(), options()));
  EXPECT_NE(readAll(dir() + "/agents-runtime-token"), second);
}

// The cases share one runner directory, and none may leave a model key there, not even the last,
// which gets as far as changing the settings. Messages are compared by their start, since what
// follows can carry the platform's own error.
TEST_F(AgentsTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(MachineAgentsOptions&, PlatformDouble&)> setup;
    std::string want;
    // Set where the error must match ErrNoModelKey; in the other cases it must not match.
    bool noModelKey = false;
  } cases[] = {
      {"no gateway", [](MachineAgentsOptions& o, PlatformDouble&) { o.GatewayURL.clear(); },
       "say where the runtime dials Jelbo: --gateway-url (the address a container on this machine "
       "can reach Jelbo's gateway at)"},
      {"no key", [](MachineAgentsOptions& o, PlatformDouble&) { o.ModelKey.clear(); },
       "no model key: give one with --model-key-file or --model-key-env (it stays on this "
       "machine)",
       true},
      {"real cluster",
       [](MachineAgentsOptions&, PlatformDouble& p) {
         // Having the label is not enough: its value has to be "true" for the cluster to pass as a
         // machine.
         p.addCluster({{"name", "dev-box"}, {"labels", {{"jelbo.dev/machine", "yes"}}}});
       },
       "a cluster named \"dev-box\" already exists in Jelbo and is not a machine; choose another "
       "with --name"},
      {"list fails",
       [](MachineAgentsOptions&, PlatformDouble& p) {
         p.failPathWith("GET", "/clusters", 500, "internal", "down", jelbo::testing::kAlways);
       },
       "list clusters: "},
      {"settings fail",
       [](MachineAgentsOptions&, PlatformDouble& p) {
         p.failPathWith("PUT", "/clusters/*/settings", 403, "forbidden", "no", 1);
       },
       "let the machine host agents: "},
  };
  for (const auto& c : cases) {
    // A double per case keeps an added cluster, or a failure set with kAlways, out of the next
    // one. options() points at the fixture's double, so BaseURL is replaced, and setup comes last
    // so that it can change both.
    PlatformDouble p;
    p.start();
    auto o = options();
    o.Client.BaseURL = p.apiURL();
    c.setup(o, p);
    auto st = RegisterAgents(core::Context(), o);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().text().starts_with(c.want)) << c.name << ": " << st.error().text();
    EXPECT_EQ(core::is(st.error(), ErrNoModelKey), c.noModelKey) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir() + "/agents-model-key")) << c.name;
    p.stop();
  }
}

// No platform calls are needed: the box is built from the state and the files in the directory.
TEST_F(AgentsTest, BoxFromTheSavedFiles) {
  AgentsState st;
  st.ClusterName = "dev-box";
  st.GatewayURL = "https://gw.example";
  st.RuntimeImage = "rt:1";
  st.SandboxImage = "sb:1";
  st.Sandboxes = 3;
  // The directory does not exist yet; the error names it along with the command that fills it.
  auto missing = AgentBox(Dir(dir()), "Dev Box", st, nullptr, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            dir() + " has no runtime token; run `jelbo runner start --agents` again");

  // The blanks and the newline around the token must not reach RuntimeToken.
  writeFile(dir() + "/agents-runtime-token", "  jlr_tok \n", 0600);
  writeFile(dir() + "/agents-model-key", "sk-model\n", 0600);
  auto box = AgentBox(Dir(dir()), "Dev Box", st, nullptr, nullptr);
  ASSERT_TRUE(box) << box.error().text();
  const auto& b = **box;
  EXPECT_EQ(b.secrets().RuntimeToken, "jlr_tok");
  EXPECT_EQ(b.secrets().ModelKey, "sk-model");
  // 48 lower-case hex digits, enough for 24 bytes.
  EXPECT_EQ(b.secrets().WorkerToken.size(), 48u);
  EXPECT_EQ(b.secrets().WorkerToken.find_first_not_of("0123456789abcdef"), std::string::npos);
  // No CA file was written. It is optional and reads as empty, unlike the token, whose absence is
  // an error.
  EXPECT_EQ(b.config().GatewayCA, "");
  EXPECT_EQ(b.config().ToolchainDir, dir() + "/toolchains");
  // AgentBox has to create this directory, as the test does not.
  EXPECT_TRUE(std::filesystem::is_directory(dir() + "/toolchains"));
  EXPECT_EQ(b.names().internal, "jelbo-agents-dev-box-int");
  EXPECT_EQ(b.sandboxes(), 3);
  // A fresh worker token at each start.
  auto again = AgentBox(Dir(dir()), "Dev Box", st, nullptr, nullptr);
  ASSERT_TRUE(again);
  EXPECT_NE((*again)->secrets().WorkerToken, b.secrets().WorkerToken);
}

}  // namespace
}  // namespace jelbo::runner
