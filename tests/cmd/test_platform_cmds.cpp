/*
 * These tests run the command line through run() against a platform double and compare exit codes,
 * output and error text, in many places byte for byte. Each test first puts records, scripted run
 * states or faults into the double, then runs a command, then reads back what was printed or which
 * request the double received. The fixtures build on each other: one pins the time zone and the
 * clock, and the next adds suites and a deployment for the run tests. The double, the recorded
 * sleeps and the terminal switch are shared by all steps of a test, so loops and later steps clear
 * or reset them before relying on them.
 */
#include <stdlib.h>
#include <time.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "core/table.hpp"
#include "harness.hpp"
#include "sys/files.hpp"

namespace jelbo::cmd::testing {
namespace {

using TJson = jelbo::testing::Json;

// Printed dates and times are compared as literal text, so this fixture fixes both the zone and
// the current time. Without that, the expected strings would depend on the machine and the moment
// of the run.
class PlatformCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
#ifdef _WIN32
    // The C library keeps its own copy of the zone, so setting TZ has to be followed by _tzset()
    // to take effect.
    _putenv_s("TZ", "UTC");
    _tzset();
#else
    // The last argument makes UTC replace a TZ already set in the environment; tzset() then makes
    // the C library read it again.
    setenv("TZ", "UTC", 1);
    tzset();
#endif
    // sys_days counts whole days, so this is midnight UTC on 2 January 2026. The progress lines
    // expected in the run tests start with 00:00:00 for that reason.
    frozenNow = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2);
  }
};

TEST_F(PlatformCommands, ClusterTableAndDetail) {
  // This cluster is healthy, paused and disconnected at once, and the table must show
  // "disconnected": the connection state wins over the other two.
  platform.addCluster(
      {{"name", "prod"},
       {"health", "healthy"},
       {"paused", true},
       {"connection", {{"state", "disconnected"}}},
       {"operator", {{"version", "1.4.0"}, {"online", true}}},
       {"usage", {{"kubernetesVersion", "v1.30.2"}, {"nodesTotal", 3}, {"nodesReady", 2}}}});
  // Empty strings, a null and absent fields are mixed here on purpose. Versions and the
  // environment must come out as a dash, while the missing node counts must read as 0/0.
  std::string id = platform.addCluster({{"name", "Stage"},
                                        {"health", "degraded"},
                                        {"environmentId", nullptr},
                                        {"cloud", "aws"},
                                        {"region", ""},
                                        {"operator", {{"version", ""}, {"online", false}}},
                                        {"usage", {{"kubernetesVersion", ""}}}});
  auto list = run({"clusters"}, signedIn());
  ASSERT_EQ(list.code, 0) << list.err;
  // The escaped bytes are one em dash: three bytes but one column. Padding has to count columns,
  // so the dash is followed by eight spaces to fill the nine that "VERSION" and its gap take.
  EXPECT_EQ(list.out,
            "NAME   STATUS        VERSION  OPERATOR\n"
            "prod   disconnected  v1.30.2  1.4.0 (online)\n"
            "Stage  degraded      \xe2\x80\x94        \xe2\x80\x94 (offline)\n");

  auto get = run({"clusters", "get", "Stage"}, signedIn());
  ASSERT_EQ(get.code, 0) << get.err;
  EXPECT_EQ(
      get.out,
      "name:        Stage\nid:          " + id +
          "\nstatus:      degraded\ntier:        \ncloud:       aws \nenvironment: \xe2\x80\x94\n"
          "kubernetes:  \xe2\x80\x94\nnodes:       0/0 ready\noperator:    \xe2\x80\x94 "
          "(offline)\n");
  // An argument that is an id must end in a request for that one cluster, which the path of the
  // last request shows.
  EXPECT_EQ(run({"clusters", "get", id}, signedIn()).code, 0);
  EXPECT_EQ(platform.requests().back().path, "/api/v1/clusters/" + id);

  // "stage" fails although "Stage" exists, so cluster names match by exact case, unlike suite and
  // deployment names. The second argument has the shape of an id and gets the API's own error, of
  // which only the start is compared.
  struct Bad {
    std::string arg, want;
  } bad[] = {
      {"stage", "error: no cluster with that name or id: \"stage\"\n"},
      {"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "error: get cluster: jelbo API error: "},
  };
  for (const auto& b : bad) {
    auto o = run({"clusters", "get", b.arg}, signedIn());
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(o.err.starts_with(b.want)) << o.err;
  }
  // A name from the platform cannot break a row or drive the terminal; JSON keeps it exact.
  std::string odd = "eu\n\twest\x1b[31m";
  platform.withState([](auto& st) { st.clusters.clear(); });
  platform.addCluster({{"name", odd}, {"health", "healthy"}});
  // Column widths are taken after escaping: the name prints as 18 characters, so with the gap of
  // two the next column starts at 20.
  EXPECT_EQ(run({"clusters"}, signedIn()).out,
            "NAME                STATUS   VERSION  OPERATOR\n"
            "eu\\n\\twest\\x1b[31m  healthy  \xe2\x80\x94        \xe2\x80\x94 (offline)\n");
  // The lookup takes the raw name, control characters included; escaping applies only to what is
  // printed.
  EXPECT_TRUE(run({"clusters", "get", odd}, signedIn())
                  .out.starts_with("name:        eu\\n\\twest\\x1b[31m\nid:"));
  EXPECT_EQ((*core::parseJson(run({"clusters", "-o", "json"}, signedIn()).out))[0]["name"], odd);
  // A missing value shows as "—" where the locale can show it, and as "-" where it names
  // another character set.
  struct Locale {
    std::map<std::string, std::string> env;
    std::string dash;
  } locales[] = {
      {{}, "\xe2\x80\x94"},
      {{{"LANG", "C"}}, "-"},
      {{{"LANG", "en_US.UTF-8"}}, "\xe2\x80\x94"},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "POSIX"}}, "-"},
      {{{"LC_CTYPE", "de_DE.utf8"}, {"LANG", "C"}}, "\xe2\x80\x94"},
  };
  // LC_ALL=POSIX beats a UTF-8 LANG, and a UTF-8 LC_CTYPE beats LANG=C. The spelling "utf8" counts
  // as UTF-8 too, and with no locale variable the em dash is used.
  for (const auto& l : locales) {
    auto env = signedIn();
    // insert() keeps keys that are already in the map, so a case can add a variable to the
    // signed-in environment but not replace one.
    env.insert(l.env.begin(), l.env.end());
    // Both dashes are one column wide, so the same eight spaces fit either form.
    EXPECT_TRUE(run({"clusters"}, env)
                    .out.ends_with("healthy  " + l.dash + "        " + l.dash + " (offline)\n"))
        << l.dash;
  }
  platform.withState([](auto& st) { st.clusters.clear(); });
  EXPECT_EQ(run({"clusters"}, signedIn()).out, "no clusters registered\n");
}

// Two of the three suites are called e2e in different apps, so the bare name is ambiguous and only
// app/suite can pick one. The ids returned by the double are kept to compare with request bodies.
class TestRun : public PlatformCommands {
 protected:
  void SetUp() override {
    // The base set-up has to come first, as it prepares the state that the records below are added
    // to.
    PlatformCommands::SetUp();
    suite = platform.addSuite({{"suite", {{"name", "smoke"}}}, {"appName", "shop"}});
    platform.addSuite({{"suite", {{"name", "e2e"}}}, {"appName", "shop"}});
    platform.addSuite({{"suite", {{"name", "e2e"}}}, {"appName", "billing"}});
    deployment = platform.addDeployment({{"name", "shop-api"}});
  }
  std::string suite, deployment;
};

TEST_F(TestRun, GateFollowsTheRunToItsEnd) {
  struct Case {
    std::string name;
    // Each step is the state the run shows at one look. A line is printed only on a change: the
    // four steps of the first case give three lines, because "queued" comes twice. Counts that a
    // step leaves out print as 0 once another count is present, and with no counts at all the
    // bracket is dropped, as in the last case.
    std::vector<TJson> steps;
    int code;
    std::string lines, err;
  } cases[] = {
      {"passes",
       {{{"status", "queued"}},
        {{"status", "queued"}},
        {{"status", "running"}, {"workerName", "w1"}},
        {{"status", "passed"}, {"workerName", "w1"}, {"passed", 3}, {"skipped", 1}}},
       0,
       "00:00:00  queued\n00:00:00  running on w1\n00:00:00  passed on w1 (3 passed, 0 failed, 0 "
       "errored, 1 skipped)\n",
       ""},
      {"fails with a message",
       {{{"status", "running"}},
        {{"status", "failed"}, {"failed", 1}, {"message", "2 tests failed"}}},
       1,
       "00:00:00  running\n00:00:00  failed (0 passed, 1 failed, 0 errored, 0 skipped)\n",
       "error: the run did not pass (failed: 2 tests failed)\n"},
      {"errors without a message",
       {{{"status", "error"}}},
       1,
       "00:00:00  error\n",
       "error: the run did not pass (error)\n"},
  };
  for (const auto& c : cases) {
    // The script must be queued before the command runs, since the run that the command creates is
    // the one that plays it.
    platform.queueRunScript(c.steps);
    // Recorded waits pile up across commands, so they are cleared to leave only those of this
    // case.
    sleeps.clear();
    auto o =
        run({"test", "run", "smoke", "--on", "shop-api", "--wait", "--poll", "1m30s"}, signedIn());
    EXPECT_EQ(o.code, c.code) << c.name << o.err;
    auto runs = platform.state().runs;
    std::string id = runs.back().run["id"];
    std::string queued = "Queued smoke on shop-api: " + platform.url() + "/tests/runs/" + id + "\n";
    std::string out = o.out;
    EXPECT_TRUE(out.starts_with(queued)) << c.name << ": " << out;
    EXPECT_EQ(o.err, c.err) << c.name;
    EXPECT_EQ(out.substr(queued.size()), c.lines) << c.name;
    // 1m30s is 90 seconds, and every wait between looks must be exactly that long.
    for (auto d : sleeps) EXPECT_EQ(d, std::chrono::seconds(90)) << c.name;
  }
}

// A platform that cannot be reached for a while does not end the gate: the follow keeps trying,
// waiting longer each time and saying so on the error stream; one that stays away ends with the
// exit status of an unknown outcome, and a refusal ends it at once.
TEST_F(TestRun, FollowingKeepsTryingThroughAnUnreachablePlatform) {
  using jelbo::testing::kAlways;
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::function<void()> fault;
    int code;
    std::string err;                   // what the error stream starts with
    std::vector<seconds> firstSleeps;  // the first waits
  } cases[] = {
      {"three failed looks",
       [&] {
         // The last argument says how often a fault applies, so these three use up three looks.
         // All three statuses count as temporary, and the warning is given once, quoting the
         // first. The waits double from 1 to 4 seconds, and after the platform answers again they
         // return to the 1 second poll.
         platform.failPath("GET", "/api/v1/test-runs/*", 502, "", std::nullopt, 1);
         platform.failPath("GET", "/api/v1/test-runs/*", 429, "", std::nullopt, 1);
         platform.failPath("GET", "/api/v1/test-runs/*", 503, "", std::nullopt, 1);
       },
       0,
       "warning: cannot follow the run just now (jelbo API error: HTTP 502); trying again for up "
       "to 5m0s\nreached the platform again; following the run\n",
       {seconds(1), seconds(2), seconds(4), seconds(1)}},
      {"gone for good",
       [&] { platform.failPath("GET", "/api/v1/test-runs/*", 503, "", std::nullopt, kAlways); },
       75,
       "warning: cannot follow the run just now (jelbo API error: HTTP 503); trying again for up "
       "to 5m0s\nerror: test run: follow the run: jelbo API error: HTTP 503; the run's outcome is "
       "unknown after 5m",
       {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30)}},
      {"refused",
       [&] {
         platform.failPathWith("GET", "/api/v1/test-runs/*", 404, "not_found", "no such run",
                               kAlways);
       },
       1,
       "error: test run: follow the run: jelbo API error: no such run (not_found, HTTP 404)\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault set with kAlways would otherwise last into the next case.
    platform.clearFaults();
    platform.queueRunScript(
        {{{"status", "running"}}, {{"status", "running"}}, {{"status", "passed"}, {"passed", 1}}});
    // The faults match only GET requests for a single run, so the POST that queues the run still
    // succeeds and the trouble starts with the follow.
    c.fault();
    sleeps.clear();
    auto o =
        run({"test", "run", "smoke", "--on", "shop-api", "--wait", "--poll", "1s"}, signedIn());
    EXPECT_EQ(o.code, c.code) << o.err;
    EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    // This has to stop the test when waits are missing, because the loop below indexes sleeps by
    // the expected count. A case with an empty list makes no demand on the waits.
    ASSERT_GE(sleeps.size(), c.firstSleeps.size());
    for (size_t i = 0; i < c.firstSleeps.size(); i++) EXPECT_EQ(sleeps[i], c.firstSleeps[i]) << i;
    if (c.code == 75) {
      std::string id = platform.state().runs.back().run["id"];
      EXPECT_TRUE(o.err.ends_with("follow it again with `jelbo test runs get " + id + " --wait`\n"))
          << o.err;
      // Nanoseconds can hold the sum of any coarser waits without rounding; the braces start it at
      // zero.
      std::chrono::nanoseconds waited{};
      for (auto d : sleeps) waited += d;
      // The waits 1, 2, 4, 8 and 16 make 31 seconds, and nine more at the 30 second cap make 301,
      // just past the five minutes. The range leaves room for a last wait of another length.
      EXPECT_GE(waited, std::chrono::minutes(5));
      EXPECT_LT(waited, std::chrono::minutes(6));
    }
  }
  platform.clearFaults();
}

// A run is shown again by its id, or followed to its end with the gate's exit status.
TEST_F(TestRun, RunsGetShowsOrFollowsOneRun) {
  platform.addRun({{"id", "r7"},
                   {"suiteName", "smoke"},
                   {"status", "running"},
                   {"workerName", "laptop"},
                   {"queuedAt", "2026-03-05T09:07:00Z"}});
  // The second argument is the script for this run, so following it sees "running" and then
  // "failed".
  platform.addRun({{"id", "r8"}, {"status", "running"}},
                  {{{"status", "running"}}, {{"status", "failed"}, {"failed", 2}}});
  auto shown = run({"test", "runs", "get", "r7"}, signedIn());
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "RUN:     r7\nSUITE:   smoke\nSTATUS:  running\nRESULT:  \xe2\x80\x94\n"
            "ON:      laptop\nQUEUED:  Mar 5 09:07\nLINK:    " +
                platform.url() + "/tests/runs/r7\n");
  // The lambda is called on the spot to build an environment with LANG=C, under which the missing
  // result must be a plain hyphen.
  auto plain = run({"test", "runs", "get", "r7"}, [&] {
    auto env = signedIn();
    env["LANG"] = "C";
    return env;
  }());
  EXPECT_NE(plain.out.find("RESULT:  -\n"), std::string::npos) << plain.out;

  auto followed = run({"test", "runs", "get", "r8", "--wait"}, signedIn());
  EXPECT_EQ(followed.code, 1);
  // The run ends without a message, so the brackets hold the status alone.
  EXPECT_EQ(followed.err, "error: the run did not pass (failed)\n");
  EXPECT_NE(followed.out.find("failed (0 passed, 2 failed, 0 errored, 0 skipped)"),
            std::string::npos)
      << followed.out;

  auto missing = run({"test", "runs", "get", "nosuch"}, signedIn());
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("error: test runs get: jelbo API error: ")) << missing.err;
}

// -o json gives the run's record with its id and link: at once, or with --wait once it has ended
// (and no progress lines), the exit status still the gate.
TEST_F(TestRun, JsonGivesTheRecord) {
  auto queued = run({"test", "run", "smoke", "--on", "shop-api", "-o", "json"}, signedIn());
  ASSERT_EQ(queued.code, 0) << queued.err;
  auto j = core::parseJson(queued.out);
  // The parse result is checked before it is dereferenced below; output that is not JSON stops the
  // test here and is shown.
  ASSERT_TRUE(j) << queued.out;
  std::string id = platform.state().runs.back().run["id"];
  EXPECT_EQ((*j)["id"], id);
  EXPECT_EQ((*j)["url"], platform.url() + "/tests/runs/" + id);

  platform.queueRunScript({{{"status", "running"}}, {{"status", "failed"}, {"failed", 1}}});
  auto waited =
      run({"test", "run", "smoke", "--on", "shop-api", "--wait", "-o", "json"}, signedIn());
  EXPECT_EQ(waited.code, 1);
  // The whole of standard output is parsed, so a progress line mixed into it would make this fail.
  j = core::parseJson(waited.out);
  ASSERT_TRUE(j) << waited.out;
  EXPECT_EQ((*j)["status"], "failed");
  EXPECT_EQ((*j)["failed"], 1);
  EXPECT_EQ(waited.err, "error: the run did not pass (failed)\n");
}

TEST_F(TestRun, MatchingAndInputs) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: queued
  } cases[] = {
      {{"SMOKE", "--on", "SHOP-API"}, ""},
      {{"shop/E2E", "--on", deployment}, ""},
      {{"e2e", "--on", "shop-api"},
       "error: more than one match: \"e2e\" is shop/e2e and billing/e2e; use app/suite\n"},
      {{"nope", "--on", "shop-api"},
       "error: no suite with that name: \"nope\" (suites you can see: smoke, e2e, e2e)\n"},
      {{"smoke", "--on", "nowhere"}, "error: no deployment with that name or id: \"nowhere\"\n"},
      {{"smoke"}, "error: say which deployment to run it on: --on <deployment>\n"},
      {{"smoke", "--on", "shop-api", "--env", "=x"},
       "error: test run: --env \"=x\": write it as NAME=value\n"},
      {{"smoke", "--on", "shop-api", "--env", "NOEQ"},
       "error: test run: --env \"NOEQ\": write it as NAME=value\n"},
      {{"smoke", "--on", "shop-api", "--runner", "ghost"},
       "error: test run: no runner named \"ghost\" (see: jelbo runner status)\n"},
  };
  // The outcome follows from the expected error: an empty one means exit status 0 and a queued
  // run, any other means 1. The first two cases are the accepted ones, which gives the count of
  // two run requests checked afterwards.
  for (const auto& c : cases) {
    std::vector<std::string> args{"test", "run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = run(args, signedIn());
    EXPECT_EQ(o.err, c.err) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(o.code, c.err.empty() ? 0 : 1);
  }
  // Nothing was queued by the refused ones.
  EXPECT_EQ(platform.state().runRequests.size(), 2u);

  platform.clearRequests();
  // The value of a variable may itself contain "=", a comma does not split it, and a name given
  // twice keeps the last value: A ends as 3 and B as "x,y".
  auto o = run({"test", "run", "smoke", "--on", "shop-api", "--env", "A=1=2", "--env", "B=x,y",
                "--env", "A=3", "--target", "a.py::t", "--target", "b.py"},
               signedIn());
  ASSERT_EQ(o.code, 0) << o.err;
  auto body = platform.requestsTo("POST", "/api/v1/test-runs").back().json();
  EXPECT_EQ(body, (TJson{{"suiteIds", {suite}},
                         {"deploymentId", deployment},
                         {"env", {{"A", "3"}, {"B", "x,y"}}},
                         {"label", "jelbo CLI"},
                         {"targets", {"a.py::t", "b.py"}}}));
  // Without the signed-in environment the command must stop with the login hint.
  EXPECT_EQ(run({"test", "run", "smoke", "--on", "shop-api"}).err,
            "error: not logged in: run `jelbo login`, or pass --token / JELBO_TOKEN\n");
}

// A repeatable flag takes one value per use, wherever it stands; the suite may come after it.
TEST_F(TestRun, RepeatableFlagsTakeOneValueEach) {
  auto before = run({"test", "run", "--env", "A=1", "--env", "B=x,y", "smoke", "--on", "shop-api",
                     "--target", "a.py", "--target=b.py"},
                    signedIn());
  ASSERT_EQ(before.code, 0) << before.err;
  auto body = platform.requestsTo("POST", "/api/v1/test-runs").back().json();
  EXPECT_EQ(body["env"], (TJson{{"A", "1"}, {"B", "x,y"}}));
  EXPECT_EQ(body["targets"], (TJson{"a.py", "b.py"}));

  // --target takes only "a.py", so "b.py" is left as a second positional argument after the suite
  // and is refused.
  auto two =
      run({"test", "run", "smoke", "--target", "a.py", "b.py", "--on", "shop-api"}, signedIn());
  EXPECT_EQ(two.code, 1);
  EXPECT_EQ(two.err, "error: unexpected argument \"b.py\". See 'jelbo test run --help'.\n");
  // Only the first command of this test queued a run; the refused one must not add another.
  EXPECT_EQ(platform.state().runRequests.size(), 1u);
}

// Names match in any letter case, accented and non-Latin letters included.
TEST_F(TestRun, NamesMatchInAnyLetterCase) {
  std::string id =
      platform.addSuite({{"suite", {{"name", "\xc3\x84rzte"}}}, {"appName", "Klinik"}});
  std::string dep = platform.addDeployment({{"name", "\xd0\x9f\xd1\x80\xd0\xbe\xd0\xb4"}});  // Прод
  // The second form changes the case of the app name as well, so both halves of app/suite have to
  // be folded.
  for (std::string suiteArg : {"\xc3\xa4rzte", "klinik/\xc3\x84RZTE"}) {
    // This is "пРОД". Some of its letters differ from the stored name in the first byte of their
    // UTF-8 form too, so the match must fold whole characters, not bytes.
    auto o = run({"test", "run", suiteArg, "--on", "\xd0\xbf\xd0\xa0\xd0\x9e\xd0\x94"}, signedIn());
    ASSERT_EQ(o.code, 0) << suiteArg << ": " << o.err;
    auto body = platform.requestsTo("POST", "/api/v1/test-runs").back().json();
    EXPECT_EQ(body["suiteIds"], (TJson{id}));
    EXPECT_EQ(body["deploymentId"], dep);
  }
}

TEST_F(TestRun, RunsTable) {
  // The table adds errored runs to the failed ones: 1 failed and 1 errored show as "2 failed". The
  // empty worker name makes the ON column fall back to the target name.
  platform.addRun({{"id", "r1"},
                   {"suiteName", "smoke"},
                   {"status", "failed"},
                   {"passed", 2},
                   {"failed", 1},
                   {"errored", 1},
                   {"workerName", ""},
                   {"targetName", "laptop"},
                   {"queuedAt", "2026-03-05T09:07:00Z"}});
  auto o = run({"test", "runs", "--limit", "5"}, signedIn());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "RUN  SUITE  STATUS  RESULT             ON      QUEUED\n"
            "r1   smoke  failed  2 passed 2 failed  laptop  Mar 5 09:07\n");
  EXPECT_EQ(platform.requests().back().query, "limit=5");

  // A terminal gets the start of a long id, which `test runs get` takes; --wide and scripts get
  // it whole. An empty cell shows as a dash.
  std::string id = "4f1c2b9e-7a3d-4e5f-8b6a-0c9d1e2f3a4b";
  platform.withState([](auto& st) { st.runs.clear(); });
  platform.addRun({{"id", id}, {"suiteName", "smoke"}, {"status", "queued"}});
  // From here the output counts as a terminal, which shortens ids to their first eight characters.
  outTerminal = true;
  EXPECT_EQ(run({"test", "runs"}, signedIn()).out,
            "RUN       SUITE  STATUS  RESULT             ON  QUEUED\n"
            "4f1c2b9e  smoke  queued  0 passed 0 failed  \xe2\x80\x94   \xe2\x80\x94\n");
  EXPECT_TRUE(run({"test", "runs", "--wide"}, signedIn()).out.find(id) != std::string::npos);
  // The shortened id from the table must be enough to find the run, and the detail then shows the
  // whole id.
  auto got = run({"test", "runs", "get", "4f1c2b9e"}, signedIn());
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_TRUE(got.out.starts_with("RUN:     " + id + "\n")) << got.out;
  // A terminal narrower than the table gets every line within its width.
  auto env = signedIn();
  env["COLUMNS"] = "60";
  platform.addRun({{"id", "r2"}, {"suiteName", "a-suite-with-a-name-longer-than-most"}});
  std::string narrow = run({"test", "runs"}, env).out;
  // displayWidth() counts columns, as the ellipsis and the dash take three bytes each but one
  // column.
  for (const std::string& line : core::split(narrow, '\n'))
    EXPECT_LE(core::displayWidth(line), 60u) << narrow;
  // The suite is cut to ten characters and an ellipsis, 11 columns. With the others at 8, 6, 17, 2
  // and 6 and five gaps of two, the line is exactly 60 wide.
  EXPECT_NE(narrow.find("a-suite-wi\xe2\x80\xa6  "), std::string::npos) << narrow;
  EXPECT_NE(narrow.find("0 passed 0 failed"), std::string::npos) << narrow;
  // Away from a terminal nothing is shortened, even though env still carries COLUMNS=60 in the
  // last check.
  outTerminal = false;
  EXPECT_TRUE(run({"test", "runs"}, signedIn()).out.find(id) != std::string::npos);
  EXPECT_NE(run({"test", "runs"}, env).out.find("a-suite-with-a-name-longer-than-most"),
            std::string::npos);
}

TEST_F(PlatformCommands, Presets) {
  std::string file = config.file("preset.yaml");
  ASSERT_TRUE(sys::writeFileAtomic(
      file,
      "key: team/pytest\nname: Pytest\nimage: registry:5000/py\ncommand: pytest\n"
      "variables:\n  B: \"2\"\n  A: \"1\"\nartifacts: [out/]\n"
      "files:\n  - path: a.txt\n    content: hi\n",
      0600));
  auto dry = run({"test", "preset", "put", file, "--dry-run"}, signedIn());
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_EQ(dry.out, "The server accepts team/pytest.\n");
  auto req = platform.requests().back();
  // The slash in the key is sent as %2F, so the key stays a single segment of the path.
  EXPECT_EQ(req.path, "/api/v1/test-presets/team%2Fpytest");
  EXPECT_EQ(req.query, "dryRun=true");
  // The body is compared as text, so the order of its fields counts. The variables come out
  // sorted, A before B, though the file lists B first. The colon in "registry:5000/py" belongs to
  // the port, so it stays in the repository and the tag becomes "latest". The key travels in the
  // path and is not repeated here.
  EXPECT_EQ(
      req.body,
      R"({"name":"Pytest","files":[{"path":"a.txt","content":"hi"}],"spec":{"container":{"source":"registry","repository":"registry:5000/py","tag":"latest"},"runner":"custom","command":"pytest","env":{"mode":"both","vars":[{"name":"A","value":"1"},{"name":"B","value":"2"}]},"results":{"format":"auto","artifactPaths":["out/"]},"options":{}}})");
  EXPECT_EQ(run({"test", "preset", "put", file}, signedIn()).out,
            "Saved the preset team/pytest.\n");

  // In turn: an unknown field, a field given twice, a missing key and broken YAML. Each has to be
  // refused with an error that names the file.
  struct Bad {
    std::string text, want;
  } bad[] = {
      {"key: k\nsingletest: x\n", "is not a preset: "},
      {"key: k\nname: a\nname: b\n", "is not a preset: "},
      {"name: a\n", "has no key"},
      {"key: [1\n", "is not a preset: "},
  };
  for (const auto& b : bad) {
    ASSERT_TRUE(sys::writeFileAtomic(file, b.text, 0600));
    auto o = run({"test", "preset", "put", file}, signedIn());
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("error: test preset put: " + file + " " + b.want), std::string::npos)
        << o.err;
  }
  // Only the start is compared, because the reason that follows comes from the system and differs
  // between platforms.
  auto missing = run({"test", "preset", "put", config.file("none.yaml")}, signedIn());
  EXPECT_TRUE(
      missing.err.starts_with("error: test preset put: read " + config.file("none.yaml") + ": "));

  platform.withState([](auto& st) {
    st.presetRejection =
        jelbo::testing::Reply::error(422, "invalid_preset", "the preset needs a command");
  });
  // A file with just a key passes the local checks, so the request goes out and the error shown is
  // the platform's rejection.
  ASSERT_TRUE(sys::writeFileAtomic(file, "key: k\n", 0600));
  EXPECT_EQ(run({"test", "preset", "put", file}, signedIn()).err,
            "error: test preset put: jelbo API error: the preset needs a command (invalid_preset, "
            "HTTP 422)\n");

  // The preset saved earlier would otherwise appear in the list below.
  platform.withState([](auto& st) { st.presets.clear(); });
  platform.addPreset({{"key", "k"}, {"name", "K"}, {"source", "custom"}, {"createdByName", "Ada"}});
  platform.addPreset(
      {{"key", "builtin"}, {"name", "B"}, {"source", "built-in"}, {"createdByName", ""}});
  // Only the custom preset names its creator. "k" stays ahead of "builtin", so the rows are not
  // sorted by key.
  EXPECT_EQ(run({"test", "preset", "list"}, signedIn()).out,
            "KEY      NAME  FROM\nk        K     custom by Ada\nbuiltin  B     built-in\n");
  EXPECT_EQ(run({"test", "preset", "rm", "k"}, signedIn()).out,
            "Removed the preset k. Suites made from it keep their settings.\n");
}

}  // namespace
}  // namespace jelbo::cmd::testing
