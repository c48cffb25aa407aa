/*
 * Tests import scan and import link against a platform double that holds two clusters, a hub that
 * is scanned and a spoke that links point to. Each scan test first loads the hub's import state
 * with scanWith(), then runs the command and compares the text, the JSON or the recorded requests.
 * Flag errors are checked with no import state at all, since they must be reported before any
 * request. Loading a new state replaces the hub's earlier one, so one test can go through several
 * scans in turn.
 */
#include "harness.hpp"

namespace jelbo::cmd::testing {
namespace {

using TJson = jelbo::testing::Json;
using jelbo::testing::ImportState;

class Import : public CommandTest {
 protected:
  // The ids returned by addCluster are kept because requests and JSON reports carry ids, while the
  // commands are mostly given names.
  void SetUp() override {
    CommandTest::SetUp();
    hub = platform.addCluster({{"name", "hub-1"}});
    spoke = platform.addCluster({{"name", "eu-west"}});
  }

  // scanningPolls is how many reads still see the scan running before it turns to done. With 2,
  // the third read is the first to see it finished.
  void scanWith(TJson tools, std::vector<TJson> candidates, int scanningPolls = 0) {
    ImportState st;
    st.scan = {{"state", "done"}, {"tools", tools}};
    st.scanningPolls = scanningPolls;
    st.candidates = std::move(candidates);
    platform.setImport(hub, st);
  }

  std::string hub, spoke;
};

// Covers the fuller report: counts of 2 and 1 give "2 Applications" and "1 ApplicationSet", and
// the error and truncated members each add an indented line under the summary.
const TJson kArgo = {
    {"tool", "argocd"},
    {"namespace", "argocd"},
    {"version", "v2.11.0"},
    {"objects",
     {{{"kind", "Application"}, {"count", 2}}, {{"kind", "ApplicationSet"}, {"count", 1}}}},
    {"error", {{"message", "forbidden: secrets"}}},
    {"truncated", true},
    {"counts", {{"total", 3}, {"importable", 2}, {"imported", 1}, {"remaining", 1}}}};
// The sparse counterpart of kArgo: no objects, and no error, truncated or remaining member, so
// reports must cope with their absence.
const TJson kFlux = {{"tool", "flux"},
                     {"namespace", ""},
                     {"version", ""},
                     {"objects", TJson::array()},
                     {"counts", {{"total", 0}, {"importable", 0}, {"imported", 0}}}};

TEST_F(Import, FlagChecksComeBeforeAnyRequest) {
  // "Flux" is refused because tool names are case-sensitive. The two link cases share one message
  // because exactly one of --to and --remove is required: the first gives neither, the second
  // both.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"import", "scan"}, "error: name the cluster with --cluster\n"},
      {{"import", "scan", "--cluster", "hub-1", "--tool", "Flux"},
       "error: --tool is argocd or flux\n"},
      {{"import", "scan", "--cluster", "hub-1", "-o", "yaml"}, "error: -o is table or json\n"},
      {{"import", "link", "--from", "hub-1", "--destination", "d"},
       "error: name the Argo CD's cluster with --from, the destination with --destination and the "
       "Jelbo cluster "
       "it is with --to (or --remove)\n"},
      {{"import", "link", "--from", "hub-1", "--destination", "d", "--to", "eu-west", "--remove"},
       "error: name the Argo CD's cluster with --from, the destination with --destination and the "
       "Jelbo cluster "
       "it is with --to (or --remove)\n"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args, signedIn());
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, c.err);
  }
  // The log is not cleared between cases, so this one check covers them all.
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(Import, TextReport) {
  // The first app has a target namespace and shows as "in-cluster / shop"; the second has none and
  // shows just "eks". The second also carries a deploymentId, and its row reads Imported although
  // its status is "weird".
  scanWith({kArgo, kFlux}, {{{"name", "shop"},
                             {"sourceLine", "git@x:shop.git"},
                             {"target", {{"display", "in-cluster"}, {"namespace", "shop"}}},
                             {"status", "ready"},
                             {"note", ""}},
                            {{"name", "old"},
                             {"sourceLine", "helm"},
                             {"target", {{"display", "eks"}, {"namespace", ""}}},
                             {"status", "weird"},
                             {"note", "n"},
                             {"deploymentId", "d1"}}});
  auto o = run({"import", "scan", "--cluster", "hub-1"}, signedIn());
  ASSERT_EQ(o.code, 0) << o.err;
  // The escaped bytes are a UTF-8 em dash, shown for an empty namespace or note. A hex digit
  // placed right after them in the literal would be read as part of the escape.
  EXPECT_EQ(o.out,
            "Argo CD v2.11.0 in argocd on hub-1: 2 Applications and 1 ApplicationSet; 2 of 3 apps "
            "can be imported, 1 imported.\n"
            "  Not everything could be read: forbidden: secrets\n"
            "  It has more apps than one scan reports; the rest are left out.\n"
            "Flux in \xe2\x80\x94 on hub-1: nothing it manages; 0 of 0 apps can be imported, 0 "
            "imported.\n"
            "\n"
            "APP   SOURCE          TARGET             STATUS    NOTE\n"
            "shop  git@x:shop.git  in-cluster / shop  Ready     \xe2\x80\x94\n"
            "old   helm            eks                Imported  n\n");
  auto argo = run({"import", "scan", "--cluster", "hub-1", "--tool", "argocd"}, signedIn());
  EXPECT_EQ(argo.out.find("Flux in"), std::string::npos);
  // The filter is sent to the platform as a query parameter, next to the fixed page limit.
  EXPECT_EQ(platform.requests().back().query, "limit=200&tool=argocd");
}

TEST_F(Import, EmptyAndScanningReports) {
  // With no tool found the report is this one line, and the candidate "x" is not listed.
  scanWith(TJson::array(), {{{"name", "x"}}});
  EXPECT_EQ(run({"import", "scan", "--cluster", "hub-1"}, signedIn()).out,
            "No Argo CD or Flux found on hub-1.\n");
  scanWith({kFlux}, {});
  EXPECT_TRUE(run({"import", "scan", "--cluster", "hub-1"}, signedIn())
                  .out.ends_with("No apps to import.\n"));
  // Without --wait the command does not poll: it prints what is known and says that the scan is
  // still running.
  scanWith(TJson::array(), {}, 3);
  EXPECT_EQ(run({"import", "scan", "--cluster", "hub-1"}, signedIn()).out,
            "hub-1 is still being scanned; this is what is known so far.\n");
}

TEST_F(Import, WaitPollsUntilDoneOrTimesOut) {
  scanWith({kFlux}, {}, 2);
  auto o =
      run({"import", "scan", "--cluster", "hub-1", "--wait", "--poll-interval", "5s"}, signedIn());
  ASSERT_EQ(o.code, 0) << o.err;
  // Two reads still see the scan running; the third sees it done.
  EXPECT_EQ(sleeps.size(), 3u);
  // Three reads and three sleeps: the command sleeps before each read, the first included.
  EXPECT_EQ(platform.requestsTo("GET", "/api/v1/clusters/*/import-scan").size(), 3u);
  // The pause stays at the value of --poll-interval and does not grow from one read to the next.
  for (auto d : sleeps) EXPECT_EQ(d, std::chrono::seconds(5));

  sleeps.clear();
  // A hundred running reads keep the scan unfinished for longer than the 1ms limit, so the timeout
  // is what ends the wait.
  scanWith({kFlux}, {}, 100);
  auto late =
      run({"import", "scan", "--cluster", "hub-1", "--wait", "--timeout", "1ms"}, signedIn());
  EXPECT_EQ(late.code, 1);
  EXPECT_EQ(late.err,
            "error: the scan did not finish in time; run the command again, or without --wait to "
            "see what is known\n");
}

TEST_F(Import, JsonReport) {
  scanWith({kFlux}, {});
  auto o = run({"import", "scan", "--cluster", "hub-1", "-o", "json"}, signedIn());
  ASSERT_EQ(o.code, 0) << o.err;
  auto report = TJson::parse(o.out);
  EXPECT_TRUE(report["candidates"].is_null());
  // The command was given the name hub-1, but the report identifies the cluster by its id.
  EXPECT_EQ(report["scan"]["clusterId"], hub);
  // kFlux has no remaining count, and the report fills it in as 0.
  EXPECT_EQ(report["scan"]["tools"][0]["counts"]["remaining"], 0);
  EXPECT_TRUE(report["scan"]["tools"][0]["error"].is_null());
  // Fixes the layout, which parsing would hide: scan comes first, with two spaces of indent.
  EXPECT_TRUE(o.out.starts_with("{\n  \"scan\": {\n    \"clusterId\": "));
  EXPECT_TRUE(o.out.ends_with("}\n"));
}

TEST_F(Import, Link) {
  auto o =
      run({"import", "link", "--from", "hub-1", "--destination", "eks-prod", "--to", "eu-west"},
          signedIn());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "eks-prod on hub-1 is now eu-west; hub-1 is scanned again so its apps show it.\n");
  // The name eu-west is resolved to its id before sending, while the destination goes out as
  // typed.
  EXPECT_EQ(platform.requests().back().json(),
            (TJson{{"destination", "eks-prod"}, {"spokeClusterId", spoke}}));
  // Here --from is the id instead of the name; both are accepted, and the message still says
  // hub-1.
  auto rm =
      run({"import", "link", "--from", hub, "--destination", "eks-prod", "--remove"}, signedIn());
  ASSERT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.out, "eks-prod on hub-1 is no longer linked; hub-1 is scanned again.\n");
  // Removal names the destination in the query, where linking puts it in the body.
  EXPECT_EQ(platform.requests().back().query, "destination=eks-prod");
  // The link is already gone, so the platform refuses, and its error is passed on under the name
  // of the step that failed.
  auto again = run({"import", "link", "--from", "hub-1", "--destination", "eks-prod", "--remove"},
                   signedIn());
  EXPECT_TRUE(again.err.starts_with("error: remove the link: jelbo API error: ")) << again.err;
}

}  // namespace
}  // namespace jelbo::cmd::testing
