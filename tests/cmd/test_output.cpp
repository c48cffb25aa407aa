// -o json of the commands that list or show records, checked against the double's own records.
#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace jelbo::cmd::testing {
namespace {

using TJson = jelbo::testing::Json;

// Fills the double with one or more records of each listed kind, so that a command's JSON can be
// compared with the state it was served from. Tests that need empty lists clear that state again.
class JsonOutput : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    platform.setMe({{"userId", "u-1"},
                    {"name", "Ada"},
                    {"email", "ada@example.com"},
                    {"orgId", "o-1"},
                    {"orgRole", "admin"}});
    // This cluster must be added first: served("cluster") takes the front of the list and compares
    // it with "clusters get prod". Its labels are given as team, then env, so that sorted output
    // can be told from output in the given order.
    clusterId = platform.addCluster(
        {{"name", "prod"},
         {"cloud", "aws"},
         {"region", "eu-west-1"},
         {"tier", "production"},
         {"labels", {{"team", "core"}, {"env", "prod"}}},
         {"paused", false},
         {"environmentId", "env-1"},
         {"health", "healthy"},
         {"operator", {{"version", "1.4.0"}, {"online", true}}},
         {"connection", {{"state", "connected"}}},
         {"usage", {{"kubernetesVersion", "v1.30.2"}, {"nodesTotal", 3}, {"nodesReady", 2}}}});
    // A nearly bare cluster beside the full one, so the list comparison also covers a null
    // environmentId and members that were not set.
    platform.addCluster({{"name", "stage"}, {"environmentId", nullptr}});
    platform.addRun({{"id", "r1"},
                     {"suiteId", "s1"},
                     {"suiteName", "smoke"},
                     {"batchId", "b1"},
                     {"deploymentId", "d1"},
                     {"status", "failed"},
                     {"message", "2 tests failed"},
                     {"passed", 5},
                     {"failed", 2},
                     {"skipped", 1},
                     {"errored", 0},
                     {"targetKind", "worker"},
                     {"targetName", "laptop"},
                     {"workerName", "laptop"},
                     {"queuedAt", "2026-01-02T10:00:00Z"},
                     {"createdAt", "2026-01-02T10:00:00Z"}});
    platform.addPreset({{"key", "pytest"},
                        {"name", "pytest"},
                        {"description", "Python tests"},
                        {"tool", "pytest"},
                        {"source", "custom"},
                        {"createdByName", "Ada"}});
    // Runtimes are written directly into the double's state under the cluster's id, so this has to
    // come after addCluster has returned it.
    platform.withState([&](auto& st) {
      st.agentRuntimes[clusterId] = {{{"id", "rt-1"},
                                      {"createdAt", "2026-01-01T00:00:00Z"},
                                      {"revoked", false},
                                      {"connected", true},
                                      {"lastConnectedAt", nullptr},
                                      {"version", "0.1.0"},
                                      {"isolation", "gvisor"},
                                      {"selfTestPassed", true},
                                      {"selfTestDetail", ""},
                                      {"slotsTotal", 2},
                                      {"inFlight", 1}}};
    });
  }

  // What the double answers for the records a command shows.
  TJson served(const std::string& what) {
    auto st = platform.state();
    if (what == "clusters") return st.clusters;
    if (what == "cluster") return st.clusters.front();
    if (what == "me") return st.me;
    if (what == "runs") {
      // Starts as an array so that no runs gives [] and not null. Each stored entry wraps its
      // record, and only the inner run is what a command shows.
      TJson runs = TJson::array();
      for (const auto& r : st.runs) runs.push_back(r.run);
      return runs;
    }
    if (what == "presets") return st.presets;
    // The status command joins two answers, so its expected JSON is built from both.
    if (what == "status") return {{"health", st.health}, {"me", st.me}};
    // Reached for every other name; the tests use "runtimes". The value is a copy, so the erase
    // below leaves the double's state alone.
    TJson runtimes = st.agentRuntimes[clusterId];
    // The polls member belongs to the double's own bookkeeping and does not appear in the
    // command's output, so it would break the comparison.
    for (auto& rt : runtimes) rt.erase("polls");
    return runtimes;
  }

  std::string clusterId;
};

TEST_F(JsonOutput, EachCommandWritesThePlatformsRecords) {
  // Pairs a command line with the name that served() turns into the expected records. One case
  // uses --output, which must act the same as -o.
  struct Case {
    std::vector<std::string> args;
    std::string records;
  } cases[] = {
      {{"clusters", "-o", "json"}, "clusters"},
      {{"clusters", "get", "prod", "--output", "json"}, "cluster"},
      {{"whoami", "-o", "json"}, "me"},
      {{"status", "-o", "json"}, "status"},
      {{"test", "runs", "-o", "json"}, "runs"},
      {{"test", "preset", "list", "-o", "json"}, "presets"},
      {{"agents", "status", "--cluster", "prod", "-o", "json"}, "runtimes"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args, signedIn());
    // A failed command has no JSON to parse, so the test stops here and names the case.
    ASSERT_EQ(o.code, 0) << c.records << ": " << o.err;
    EXPECT_EQ(o.err, "");
    ASSERT_TRUE(o.out.ends_with("}\n") || o.out.ends_with("]\n")) << o.out;
    // Together with the check above, this means the output ends in exactly one newline.
    EXPECT_FALSE(o.out.ends_with("\n\n"));
    // Comparing parsed values leaves layout out of it; the order of members is the subject of the
    // next test.
    EXPECT_EQ(TJson::parse(o.out), served(c.records)) << c.records << ":\n" << o.out;
  }
}

TEST_F(JsonOutput, MembersComeInThePlatformsOrder) {
  auto who = run({"whoami", "-o", "json"}, signedIn());
  // Compared as raw text, which fixes the order, the two-space indent and the final newline at
  // once.
  EXPECT_EQ(who.out,
            "{\n  \"userId\": \"u-1\",\n  \"name\": \"Ada\",\n  \"email\": \"ada@example.com\",\n"
            "  \"orgId\": \"o-1\",\n  \"orgRole\": \"admin\"\n}\n");

  auto get = run({"clusters", "get", "prod", "-o", "json"}, signedIn());
  std::vector<std::string> keys;
  // ordered_json keeps members in the order of the text. The default nlohmann type sorts object
  // keys, which would hide the very thing checked here.
  auto parsed = nlohmann::ordered_json::parse(get.out);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "cloud", "region", "tier", "labels",
                                            "paused", "environmentId", "health", "operator",
                                            "connection", "usage"}));
  // Maps are written with sorted keys, the same every time.
  EXPECT_LT(get.out.find("\"env\""), get.out.find("\"team\"")) << get.out;
  // A second run must give the same bytes, not just equal values.
  EXPECT_EQ(run({"clusters", "get", "prod", "-o", "json"}, signedIn()).out, get.out);
}

TEST_F(JsonOutput, EmptyListsAreEmptyArrays) {
  // Removes what SetUp added. The runtimes can stay, because they are filed under the id of a
  // cluster that is no longer used.
  platform.withState([](auto& st) {
    st.clusters.clear();
    st.runs.clear();
    st.presets.clear();
  });
  // The agents command has to find the cluster it is given, so one without runtimes is needed.
  // This is also why the empty cluster list is tested only after the loop.
  platform.addCluster({{"name", "bare"}});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"test", "runs", "-o", "json"},
        std::vector<std::string>{"test", "preset", "list", "-o", "json"},
        std::vector<std::string>{"agents", "status", "--cluster", "bare", "-o", "json"}}) {
    auto o = run(args, signedIn());
    EXPECT_EQ(o.code, 0) << o.err;
    // The second word tells the cases apart in a failure: runs, preset or status.
    EXPECT_EQ(o.out, "[]\n") << args[1];
  }
  // Takes "bare" away again, so that the cluster list itself is empty.
  platform.withState([](auto& st) { st.clusters.clear(); });
  EXPECT_EQ(run({"clusters", "-o", "json"}, signedIn()).out, "[]\n");
}

TEST_F(JsonOutput, OtherFormatsAreRefusedBeforeAnyRequest) {
  const std::vector<std::vector<std::string>> commands = {
      {"clusters"},
      {"clusters", "get", "prod"},
      {"whoami"},
      {"status"},
      {"test", "runs"},
      {"test", "preset", "list"},
      {"agents", "status", "--cluster", "prod"},
  };
  for (auto args : commands) {
    // "JSON" is refused although json is accepted: format names are case-sensitive.
    for (std::string format : {"yaml", "JSON", ""}) {
      // A fresh copy for each format; appending to args itself would pile up several -o flags.
      auto withFormat = args;
      withFormat.insert(withFormat.end(), {"-o", format});
      // Empties the log before each run, so that a request is blamed on the command and format
      // that sent it.
      platform.clearRequests();
      auto o = run(withFormat, signedIn());
      EXPECT_EQ(o.code, 1) << args[0];
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, "error: -o is table or json\n") << args[0];
      EXPECT_TRUE(platform.requests().empty()) << args[0];
    }
  }
}

TEST_F(JsonOutput, TableIsStillTheDefault) {
  const std::vector<std::vector<std::string>> commands = {
      {"clusters"},
      {"clusters", "get", "prod"},
      {"whoami"},
      {"status"},
      {"test", "runs"},
      {"test", "preset", "list"},
      {"agents", "status", "--cluster", "prod"},
  };
  // args is a copy, so adding the flags below does not change the list. The first run has no -o
  // and the second asks for table; both must print the same.
  for (auto args : commands) {
    auto plain = run(args, signedIn());
    args.insert(args.end(), {"-o", "table"});
    auto table = run(args, signedIn());
    EXPECT_EQ(plain.code, 0) << plain.err;
    EXPECT_EQ(plain.out, table.out);
    // Equal outputs could both be JSON, so the first character is checked too: a JSON object or
    // list would begin with one of these brackets.
    EXPECT_NE(plain.out.front(), '{');
    EXPECT_NE(plain.out.front(), '[');
  }
}

TEST_F(JsonOutput, FailuresWriteNoJson) {
  platform.failPathWith("GET", "/me", 500, "boom", "it broke");
  // In text form status prints the health line before whoami fails. As JSON it must hold
  // everything back until both answers are in, or half a document would reach stdout.
  auto status = run({"status", "-o", "json"}, signedIn());
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.out, "");
  EXPECT_TRUE(status.err.starts_with("error: whoami: ")) << status.err;

  auto missing = run({"clusters", "get", "nope", "-o", "json"}, signedIn());
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  // The error names the cluster as it was typed and says that both a name and an id were tried.
  EXPECT_EQ(missing.err, "error: no cluster with that name or id: \"nope\"\n");

  // The URL is set but there is no token. Unlike whoami, which sends its request anyway, this
  // command stops with the not-logged-in message.
  auto signedOut = run({"test", "runs", "-o", "json"}, {{"JELBO_API_URL", platform.url()}});
  EXPECT_EQ(signedOut.code, 1);
  EXPECT_EQ(signedOut.out, "");
  EXPECT_EQ(signedOut.err, std::string("error: ") + kNotLoggedIn + "\n");
}

}  // namespace
}  // namespace jelbo::cmd::testing
