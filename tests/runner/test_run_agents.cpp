// Serving with machine agents: the box is started before serving and removed on every return.
#include <gtest/gtest.h>

#include <sstream>

#include "agentbox/agentbox.hpp"
#include "engine/fake_engine.hpp"
#include "fakes/fakes.hpp"
#include "runner/helpers.hpp"
#include "runner/run.hpp"

namespace jelbo::runner {
namespace {

using jelbo::testing::FakeEngine;
using jelbo::testing::TempDir;
using testing::writeFile;

// Each test builds its own fixture. The constructor saves a runner state with agents into a fresh
// temporary directory, and options() gives Run that directory plus an engine detection that is
// answered here. No runtime token is written, so a test that has to get past the token check must
// add that file itself.
struct AgentsRunFixture {
  FakeEngine engine;
  TempDir tmp;
  Dir dir{tmp.path() + "/runner"};

  AgentsRunFixture() {
    State s;
    s.Server = "http://127.0.0.1:9";
    s.Name = "Dev Box";
    // The engine by its path, so that no real engine is ever asked.
    s.Engine = FakeEngine::bin();
    s.NoTests = true;
    AgentsState a;
    a.ClusterName = "Dev Box";
    a.GatewayURL = "https://gw.example";
    a.RuntimeImage = "rt:1";
    a.SandboxImage = "sb:1";
    a.Sandboxes = 1;
    s.Agents = a;
    EXPECT_TRUE(dir.SaveState(s, ""));
  }

  RunOptions options(std::ostream* out) {
    RunOptions o;
    o.Directory = dir;
    o.Out = out;
    o.Version = "9.9.9";
    // The lookup ignores the name it is asked for, and the run below ignores its command, so
    // detection succeeds whatever Run asks for.
    o.Detect.Lookup = [](const std::string&) -> core::Result<std::string> {
      return FakeEngine::bin();
    };
    o.Detect.Run = [](const core::Context&, const std::string&, const std::vector<std::string>&,
                      ExecOutput*) -> core::Result<ExecOutput> {
      return ExecOutput{"27.0.1|linux/amd64", ""};
    };
    return o;
  }
};

TEST(RunAgents, WithoutARuntimeTokenNothingIsMade) {
  AgentsRunFixture f;
  auto st = runner::Run(core::Context(), f.options(nullptr));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            f.dir.String() + " has no runtime token; run `jelbo runner start --agents` again");
  // The token is checked before the first engine or firewall command, so this early return has
  // nothing to undo.
  EXPECT_TRUE(f.engine.lines(true).empty());
  EXPECT_FALSE(ReadPid(f.dir));
}

TEST(RunAgents, AFailedStartRemovesTheBoxAndItsFirewallRules) {
  AgentsRunFixture f;
  // With this file Run gets past the refusal of the test above and as far as the network check.
  writeFile(f.dir.String() + "/agents-runtime-token", "jlr_tok\n", 0600);
  // The guard reads the network's addresses; then the engine does not call it internal.
  f.engine.answer(
      "network-inspect", 0,
      R"([{"Name":"n","IPAM":{"Config":[{"Subnet":"172.30.0.0/16","Gateway":"172.30.0.1"}]}}])");
  std::ostringstream out;
  auto st = runner::Run(core::Context(), f.options(&out));
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::is(st.error(), agentbox::ErrNotIsolated)) << st.error().text();
  EXPECT_FALSE(ReadPid(f.dir));
  EXPECT_EQ(out.str(), "");

  auto lines = f.engine.lines(true);
  // Insertions (-I) and deletions (-D) are counted apart and must match. The check that some were
  // added keeps 0 == 0 from passing.
  int added = 0, deleted = 0;
  for (const auto& l : lines) {
    if (l.starts_with("iptables -w -I")) ++added;
    if (l.starts_with("iptables -w -D")) ++deleted;
    // The isolation check comes before any container is created, so no create command may show up
    // at all.
    EXPECT_FALSE(l.starts_with("create")) << l;
  }
  EXPECT_GT(added, 0);
  EXPECT_EQ(added, deleted);
  ASSERT_GE(lines.size(), 3u);
  // The last engine commands remove what carries the box's label.
  auto engineOnly = f.engine.lines();
  // This must be an ASSERT: the iterator arithmetic below needs at least three elements.
  ASSERT_GE(engineOnly.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
  // The label value dev-box is the fixture's "Dev Box" in lower case with a hyphen for the space.
  // The listings close the log, so no remove command follows them here.
  EXPECT_EQ(std::vector<std::string>(engineOnly.end() - 3, engineOnly.end()),
            (std::vector<std::string>{"ps -aq --filter label=space.jelbo.agents=dev-box",
                                      "network ls -q --filter label=space.jelbo.agents=dev-box",
                                      "volume ls -q --filter label=space.jelbo.agents=dev-box"}));
}

}  // namespace
}  // namespace jelbo::runner
