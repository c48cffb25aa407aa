/*
 * Runs the `jelbo agents` commands (enable, status, disable) against a platform double and a
 * Kubernetes API double, and compares exit codes, printed text and what is left on both sides. A
 * test usually puts state or faults into the doubles, runs a command through the fixture, then
 * reads back runtimes, Secrets and requests. The two doubles, the recorded sleeps and the cluster
 * made in setup are shared by the steps of one test, so later steps build on earlier ones unless
 * they clear something first. Several tests rest on the order inside a command: flags, login, dry
 * run, runtime token, apply, wait.
 */
#include <regex>

#include "kube_fixture.hpp"

namespace jelbo::cmd::testing {
namespace {

using jelbo::testing::Json;
using jelbo::testing::KubeFault;

// Rows that run without a login expect this line. It comes after the flag and key checks, so a row
// that expects it must pass valid flags, or an earlier error would be printed instead.
constexpr const char* kNotLoggedInLine =
    "error: not logged in: run `jelbo login`, or pass --token / JELBO_TOKEN\n";

class AgentsCmd : public KubeCommandTest {
 protected:
  // The base class is set up first because the lines after it already use the platform double and
  // the kubeconfig helper. The cluster is registered under the name prod, and its id is kept
  // because runtimes are filed by id while the commands are mostly given the name.
  void SetUp() override {
    KubeCommandTest::SetUp();
    clusterId = platform.addCluster({{"name", "prod"}});
    cfg = certKubeconfig();
  }

  // The operator's Deployment as `cluster connect` leaves it.
  void seedOperator(const std::string& gateway = "https://gw.example") {
    // The gateway address is one of the container's arguments, beside an unrelated one, so enable
    // has to pick it out of the list. A test that leaves this Deployment out has to pass
    // --gateway-url or expect a refusal.
    api.seed("apps", "deployments",
             {{"apiVersion", "apps/v1"},
              {"kind", "Deployment"},
              {"metadata", {{"name", "jelbo-operator"}, {"namespace", "jelbo-system"}}},
              {"spec",
               {{"template",
                 {{"spec",
                   {{"containers",
                     {{{"name", "operator"},
                       {"args", {"--identity-secret=x", "--gateway-url=" + gateway}}}}}}}}}}}});
  }

  // A missing Secret comes back as the text "<absent>", so a comparison fails with something
  // readable. The key itself must be present and hold base64, since it is read and decoded without
  // a further check.
  std::string secretValue(const std::string& name, const std::string& key) {
    auto s = api.object("", "secrets", "jelbo-agents", name);
    if (!s) return "<absent>";
    return *kube::decodeBase64((*s)["data"][key].get<std::string>());
  }

  // A cluster with no runtimes has no entry, and operator[] then gives an empty list, so tests can
  // ask for empty() without looking for the entry first.
  std::vector<Json> runtimes() { return platform.state().agentRuntimes[clusterId]; }

  // Extra flags go after the fixed ones. Entries of env are laid over the signed-in kubeconfig
  // environment and replace a variable of the same name.
  Outcome enable(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args{"agents", "enable", "--cluster", "prod"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto e = withKube(cfg);
    for (auto& [k, v] : env) e[k] = v;
    return run(args, e);
  }

  std::string clusterId, cfg;
};

// The document of the rendered YAML that holds `needle`.
std::string documentWith(const std::string& yaml, const std::string& needle) {
  // Only the first place that holds the needle counts. In "a\n---\nb: x\n---\nc" the needle "x" is
  // at 9, the separator before it at 2, so the document begins at 6; the next separator begins at
  // 10, and the result is "b: x". The newline before the closing separator is not part of the
  // result.
  auto at = yaml.find(needle);
  if (at == std::string::npos) return "";
  auto begin = yaml.rfind("---\n", at);
  // The first document may have no separator before it and then begins at 0. Otherwise the four
  // characters of "---\n" are skipped.
  begin = begin == std::string::npos ? 0 : begin + 4;
  auto end = yaml.find("\n---\n", at);
  return yaml.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Each row holds the arguments, whether the run is signed in, and the expected error. Texts that
// stop after a colon leave out the reason that follows, which comes from the system or the flag
// parser. An unset variable and an empty one give the same message, and a key file with nothing
// but white space counts as no key at all, so it gets the same text as a command without any key
// flag.
TEST_F(AgentsCmd, FlagsAndKeyAreCheckedBeforeAnyRequest) {
  std::string noKey =
      "error: no model key was given: pass --model-key-file <file> (or - for standard input), "
      "--model-key-env <VARIABLE>, or --model-secret <existing Secret in the jelbo-agents "
      "namespace>; without one agents have no model to call\n";
  expectRefusedBeforeAnyRequest(
      {
          {{"agents", "enable", "--dry-run", "--no-model-key"},
           false,
           "error: say which cluster: --cluster <name>\n"},
          {{"agents", "enable", "--cluster", "prod", "--model-key-env", "JELBO_TEST_UNSET_KEY"},
           true,
           "error: --model-key-env: JELBO_TEST_UNSET_KEY is empty or not set\n"},
          {{"agents", "enable", "--cluster", "prod", "--model-key-env", "EMPTY_KEY"},
           true,
           "error: --model-key-env: EMPTY_KEY is empty or not set\n"},
          {{"agents", "enable", "--cluster", "prod", "--model-key-file", files.file("absent")},
           true,
           "error: read --model-key-file: "},
          {{"agents", "enable", "--cluster", "prod"}, true, noKey},
          {{"agents", "enable", "--cluster", "prod", "--model-key-file", write("blank", " \n\t")},
           true,
           noKey},
          {{"agents", "enable", "--cluster", "prod", "--no-model-key", "--gateway-ca-file",
            files.file("absent")},
           true,
           "error: read --gateway-ca-file: "},
          {{"agents", "enable", "--cluster", "prod", "--no-model-key"}, false, kNotLoggedInLine},
          {{"agents", "status"}, false, "error: say which cluster: --cluster <name>\n"},
          {{"agents", "status", "--cluster", "prod"}, false, kNotLoggedInLine},
          {{"agents", "disable"}, true, "error: say which cluster: --cluster <name>\n"},
          {{"agents", "disable", "--cluster", "prod"}, false, kNotLoggedInLine},
          {{"agents", "enable", "--cluster", "prod", "--no-model-key", "--timeout", "soon"},
           true,
           "error: "},
      },
      {{"EMPTY_KEY", ""}});
}

// No login is in the environment and the cluster is off limits, so values that only a real install
// could know, the gateway address and the runtime token, must be printed as placeholders.
TEST_F(AgentsCmd, DryRunPrintsPlaceholdersWithoutTokenOrCluster) {
  forbidKube();
  auto o = run(
      {"agents", "enable", "--cluster", "prod", "--dry-run", "--no-model-key", "--sandboxes", "3",
       "--allow-private-host", "a.internal,b.internal", "--allow-private-host", "c.internal"},
      {{"JELBO_IMAGE_NAMESPACE", "mirror.local/jelbo"}});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("value: <gateway-url>\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("token: <runtime-token>\n"), std::string::npos);
  EXPECT_NE(o.out.find("image: mirror.local/jelbo/agent-runtime:0.1.0\n"), std::string::npos);
  EXPECT_NE(o.out.find("image: mirror.local/jelbo/agent-base:0.1.0\n"), std::string::npos);
  // The flag was given twice, once with a comma list. Both forms add to one list, in the order
  // given.
  EXPECT_NE(o.out.find("value: a.internal,b.internal,c.internal\n"), std::string::npos);
  EXPECT_NE(o.out.find("replicas: 3\n"), std::string::npos);
  // With --no-model-key the name must not turn up anywhere in the output: neither the Secret
  // itself nor a mount that refers to it is rendered.
  EXPECT_EQ(o.out.find("jelbo-agent-model"), std::string::npos);
  EXPECT_TRUE(platform.requests().empty());

  // The environment variable holds a usable key, so what is refused here is the pair of sources,
  // not a missing value. The check holds for a dry run too.
  auto both = run({"agents", "enable", "--cluster", "prod", "--dry-run", "--model-secret", "mine",
                   "--model-key-env", "KEY"},
                  {{"KEY", "sk-1"}});
  EXPECT_EQ(both.code, 1);
  EXPECT_EQ(both.err,
            "error: agents enable: invalid agent install options: give a model key or the name of "
            "a Secret that holds it, not both\n");
}

// All cases are dry runs, so the key can be read from the rendered Secret without a cluster. They
// cover where the key comes from, which flag wins when two are given, and how much is read.
TEST_F(AgentsCmd, ModelKeyFromStdinFileOrEnvironment) {
  forbidKube();
  // White space stands on both sides of the key, so the expected "sk-from-file" shows that both
  // ends are trimmed and not just the final newline.
  std::string file = write("key", "\n  sk-from-file  \n");
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string stdinText;
    std::string key;
  } cases[] = {
      {"stdin", {"--model-key-file", "-"}, "sk-from-stdin\n", "sk-from-stdin"},
      {"file", {"--model-key-file", file}, "", "sk-from-file"},
      {"env", {"--model-key-env", "MODEL_KEY"}, "", "sk-from-env"},
      {"file wins", {"--model-key-env", "MODEL_KEY", "--model-key-file", file}, "", "sk-from-file"},
      // At most 64 KiB are read; the rest stays unread.
      {"long stdin",
       {"--model-key-file", "-"},
       "  " + std::string(100000, 'k'),
       std::string(65534, 'k')},
  };
  // In the long case the input is two spaces and 100000 letters. The first 65536 bytes are the two
  // spaces and 65534 letters, and trimming drops the spaces, which leaves the 65534 letters the
  // case expects.
  for (const auto& c : cases) {
    stdinText = c.stdinText;
    std::vector<std::string> args{"agents", "enable", "--cluster", "prod", "--dry-run"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto o = run(args, {{"MODEL_KEY", "sk-from-env"}});
    ASSERT_EQ(o.code, 0) << c.name << ": " << o.err;
    // The needle ends in a newline so that a longer name with the same beginning cannot match.
    // Looking only inside this document keeps a "key:" line elsewhere in the output from passing
    // the check.
    std::string secret = documentWith(o.out, "name: jelbo-agent-model\n");
    EXPECT_NE(secret.find("key: " + c.key + "\n"), std::string::npos) << c.name;
    // One more letter after the key would mean that more than the limit was read. For the short
    // keys this check is trivially true.
    EXPECT_EQ(secret.find("key: " + c.key + "k"), std::string::npos) << c.name;
  }
}

// The first run is a full install with waiting, the second a rerun with other flags over what the
// first left. The order matters: the second half compares its Secrets with the values saved from
// the first.
TEST_F(AgentsCmd, EnableInstallsWaitsAndKeepsTheWorkerTokenOnRerun) {
  seedOperator("https://gw.example:8443");
  // The runtime shows as connected only after one listing has passed. That makes the wait
  // deterministic: list, sleep three seconds, list again, which is the one sleep and the two GET
  // requests checked below.
  platform.withState([](auto& st) { st.connectRuntimesAfterPolls = 1; });
  auto o = enable({"--model-key-env", "MODEL_KEY"}, {{"MODEL_KEY", "sk-1"}});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "Installed the agent runtime for prod in namespace jelbo-agents (gateway "
            "https://gw.example:8443).\n"
            "Waiting for the runtime to connect (up to 2m0s)...\n"
            "Connected: 4 slot(s), isolation container, self-test passed. Agents can now run in "
            "prod.\n");
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(3)}));
  EXPECT_EQ(platform.requestsTo("GET", "/clusters/*/agent-runtimes").size(), 2u);

  // The platform's record is keyed by the token itself, so the first key is the value that the
  // Secret in the cluster must hold. It is kept for the comparison after the rerun.
  auto first = platform.state().agentRuntimeTokens;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(secretValue("jelbo-agent-runtime-token", "token"), first.begin()->first);
  EXPECT_EQ(secretValue("jelbo-agent-model", "key"), "sk-1");
  std::string worker = secretValue("jelbo-agent-worker", "token");
  EXPECT_EQ(worker.size(), 40u);
  auto runtime = api.object("apps", "deployments", "jelbo-agents", "jelbo-agent-runtime");
  ASSERT_TRUE(runtime);
  // The address is looked up by position: first container, first variable. A new variable placed
  // before it in the manifest breaks this check even when the value is right.
  EXPECT_EQ((*runtime)["spec"]["template"]["spec"]["containers"][0]["env"][0]["value"],
            "https://gw.example:8443");

  // Again, without a key and without waiting: a new runtime token, the same worker token.
  sleeps.clear();
  // The operator's Deployment still names gw.example:8443, so the output also shows that
  // --gateway-url goes before the address found in the cluster.
  auto again = enable({"--no-model-key", "--no-wait", "--gateway-url", "https://other.gw"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out,
            "Installed the agent runtime for prod in namespace jelbo-agents (gateway "
            "https://other.gw).\n"
            "No model key was given: agents have no model to call until you add one with `jelbo "
            "agents enable` again.\n"
            "Check it with: jelbo agents status --cluster prod\n");
  EXPECT_TRUE(sleeps.empty());
  // Worker and runtime tokens are treated differently on purpose: the worker token is kept across
  // reruns, while the runtime token is issued anew and must be one the platform knows.
  EXPECT_EQ(secretValue("jelbo-agent-worker", "token"), worker);
  std::string second = secretValue("jelbo-agent-runtime-token", "token");
  EXPECT_NE(second, first.begin()->first);
  EXPECT_EQ(platform.state().agentRuntimeTokens.count(second), 1u);
  // Applying is whole-object: the model Secret left out this time stays (nothing deletes it),
  // but the runtime no longer mounts it.
  auto rt = *api.object("apps", "deployments", "jelbo-agents", "jelbo-agent-runtime");
  for (const auto& v : rt["spec"]["template"]["spec"]["volumes"]) EXPECT_NE(v["name"], "model-key");
}

// The operator is not seeded here, so there is no Deployment to read an address from.
TEST_F(AgentsCmd, EnableNeedsTheOperatorsGatewayOrTheFlag) {
  auto o = enable({"--no-model-key"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "error: the gateway's address could not be found in the cluster (is the operator "
            "installed with `jelbo cluster connect`?); give it with --gateway-url\n");
  // The missing address must be noticed before a runtime is registered, or each failed try would
  // leave one behind on the platform.
  EXPECT_TRUE(runtimes().empty());

  // There is still no gateway address to be found, yet the error is about the name, so the cluster
  // is looked up on the platform before the address is.
  auto unknown = run({"agents", "enable", "--cluster", "staging", "--no-model-key"}, withKube(cfg));
  EXPECT_EQ(unknown.err, "error: agents enable: no cluster with that name or id: \"staging\"\n");

  auto broken = run({"agents", "enable", "--cluster", "prod", "--no-model-key", "--kubeconfig",
                     files.file("absent")},
                    signedIn());
  EXPECT_TRUE(broken.err.starts_with("error: kubeconfig: ")) << broken.err;
}

// A cluster that refuses an object is found out by the dry run, before the runtime token is made
// and before anything is applied.
TEST_F(AgentsCmd, ARefusalIsFoundBeforeTheTokenIsMade) {
  seedOperator();
  // The count already includes the seeded operator. Comparing with it, and not with zero, shows
  // that the refused install added nothing.
  std::size_t before = api.objectCount();
  // The fault matches the dry run and the real apply alike, as both are PATCH requests on the same
  // path. The "(dry run)" in the message tells which of them met it.
  api.addFault(KubeFault{.method = "PATCH",
                         .pathPrefix = "/apis/networking.k8s.io/v1/namespaces/jelbo-agents",
                         .status = 403,
                         .message = "networkpolicies is forbidden"});
  auto o = enable({"--no-model-key"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "error: agents enable: the cluster cannot take the runtime (nothing was changed): "
            "apply NetworkPolicy/jelbo-agent-default-deny (dry run): networkpolicies is "
            "forbidden\n");
  EXPECT_TRUE(runtimes().empty());
  EXPECT_EQ(api.objectCount(), before);
}

// This is the counterpart of the refusal above: the failure comes after the runtime token exists,
// so the error has to say how long that token stays good.
TEST_F(AgentsCmd, ApplyFailureNamesTheRuntimeTokensExpiry) {
  seedOperator();
  // The dry run passes; the apply itself is refused.
  api.addFault(KubeFault{
      .method = "PATCH",
      .pathPrefix = "/apis/apps/v1/namespaces/jelbo-agents/deployments/jelbo-agent-runtime",
      .status = 422,
      .reason = "Invalid",
      .message = "deployments are not allowed",
      .after = 1});
  auto o = enable({"--no-model-key"});
  EXPECT_EQ(o.code, 1);
  // Exactly one runtime was registered, which shows that the token was made between the dry run
  // and the apply. `.after = 1` lets the first matching request through, the dry run, and refuses
  // the second.
  ASSERT_EQ(runtimes().size(), 1u);
  // The expiry depends on when the test runs, so a pattern stands in for the clock. regex_match
  // needs the whole text to fit, so anything printed before or after the line fails the test.
  std::regex line(
      "error: agents enable: install the runtime \\(the token is good until [0-2][0-9]:[0-5][0-9] "
      "UTC; run again for a new one\\): apply Deployment/jelbo-agent-runtime: deployments are "
      "not allowed\n");
  EXPECT_TRUE(std::regex_match(o.err, line)) << o.err;
  // Objects before the failing one stay.
  EXPECT_TRUE(api.object("", "secrets", "jelbo-agents", "jelbo-agent-runtime-token"));
}

// A cluster too old for an API the objects use: the error names the API, not a bare 404.
TEST_F(AgentsCmd, AnAPITheServerLacksIsNamed) {
  seedOperator();
  api.addFault(KubeFault{.method = "PATCH",
                         .pathPrefix = "/apis/networking.k8s.io/v1",
                         .status = 404,
                         .reason = "NotFound",
                         .message = "the server could not find the requested resource"});
  auto o = enable({"--no-model-key"});
  EXPECT_EQ(o.code, 1);
  // Only the end of the message is compared. It must name the resource with its group and version
  // and still carry the server's own words.
  EXPECT_TRUE(
      o.err.ends_with(": apply NetworkPolicy/jelbo-agent-default-deny (dry run): the server does "
                      "not serve networkpolicies.networking.k8s.io/v1: the server could "
                      "not find the requested resource\n"))
      << o.err;
}

// Three waits run in turn: one that ends in a failed self-test, one that runs out of time, and one
// with failing listings. All of them must exit with 0, because the install itself has succeeded by
// then.
TEST_F(AgentsCmd, WaitReportsInWordsAndNeverFails) {
  seedOperator();
  // A runtime made earlier that connected and failed its self-test comes first in the list.
  platform.withState([&](auto& st) {
    st.agentRuntimes[clusterId].push_back({{"id", "rt-old"},
                                           {"createdAt", "2026-01-01T00:00:00Z"},
                                           {"revoked", false},
                                           {"connected", true},
                                           {"lastConnectedAt", nullptr},
                                           {"version", "0.1.0"},
                                           {"isolation", "gvisor"},
                                           {"selfTestPassed", false},
                                           {"selfTestDetail", "egress to 1.1.1.1 was allowed"},
                                           {"slotsTotal", 1},
                                           {"inFlight", 0}});
    // With 0 a runtime counts as connected from the first listing on. The message still speaks of
    // rt-old, because it stands before the runtime this command adds.
    st.connectRuntimesAfterPolls = 0;
  });
  auto failed = enable({"--no-model-key"});
  ASSERT_EQ(failed.code, 0) << failed.err;
  EXPECT_TRUE(failed.out.ends_with(
      "Connected, but its sandbox self-test failed: egress to 1.1.1.1 was allowed\nOn a cluster "
      "whose network does not enforce NetworkPolicy, use --selftest-advisory (development "
      "only).\n"))
      << failed.out;

  // A zero timeout still looks once.
  platform.withState([&](auto& st) {
    // Clearing the list removes rt-old, whose failed self-test would otherwise end this wait at
    // once. With -1 the new runtime stays unconnected, so the time limit is what ends the wait.
    st.agentRuntimes[clusterId].clear();
    st.connectRuntimesAfterPolls = -1;
  });
  platform.clearRequests();
  sleeps.clear();
  auto late = enable({"--no-model-key", "--timeout", "0s"});
  ASSERT_EQ(late.code, 0) << late.err;
  EXPECT_TRUE(late.out.ends_with(
      "Waiting for the runtime to connect (up to 0s)...\n"
      "The runtime has not connected yet. Check: kubectl -n jelbo-agents get pods; kubectl -n "
      "jelbo-agents logs deploy/jelbo-agent-runtime; jelbo agents status --cluster prod\n(If the "
      "images are not pulled, build or push them and pass --runtime-image and "
      "--sandbox-image.)\n"))
      << late.out;
  // The requests and sleeps were cleared before the command, so these counts belong to this run
  // alone: one look, and no sleep after it.
  EXPECT_EQ(platform.requestsTo("GET", "/clusters/*/agent-runtimes").size(), 1u);
  EXPECT_TRUE(sleeps.empty());

  // A listing that fails is passed over.
  platform.withState([](auto& st) { st.connectRuntimesAfterPolls = 0; });
  // The last argument limits the fault to two answers. Two listings fail, each is followed by a
  // sleep, and the third finds the runtime connected, which gives the two sleeps expected below.
  platform.failPath("GET", "/clusters/*/agent-runtimes", 503, "", std::nullopt, 2);
  sleeps.clear();
  auto flaky = enable({"--no-model-key"});
  ASSERT_EQ(flaky.code, 0) << flaky.err;
  EXPECT_EQ(sleeps.size(), 2u);
  EXPECT_NE(flaky.out.find("self-test passed"), std::string::npos);
}

TEST_F(AgentsCmd, StatusTable) {
  // The environment has a login but no kubeconfig: status is answered from the platform alone.
  auto none = run({"agents", "status", "--cluster", "prod"}, signedIn());
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out,
            "No agent runtime in prod. Enable agents with: jelbo agents enable --cluster prod\n");

  // Builds one runtime record with only the fields that differ between rows as parameters. The
  // others are fixed, as the table does not show them.
  auto rt = [](std::string id, bool revoked, bool connected, bool passed, std::string isolation,
               int inFlight, int slots, std::string version) {
    return Json{{"id", id},
                {"createdAt", "2026-01-01T00:00:00Z"},
                {"revoked", revoked},
                {"connected", connected},
                {"version", version},
                {"isolation", isolation},
                {"selfTestPassed", passed},
                {"selfTestDetail", ""},
                {"slotsTotal", slots},
                {"inFlight", inFlight}};
  };
  platform.withState([&](auto& st) {
    // The three records cover the three states. The widths follow the longest cell or heading plus
    // two spaces: "disconnected" has 12 characters, so SELF-TEST begins 14 after STATE. The last
    // column is not padded, so the empty version leaves the line ending in the two spaces after "0
    // of 0".
    st.agentRuntimes[clusterId] = {rt("rt-1", true, false, true, "gvisor", 0, 2, "0.0.9"),
                                   rt("rt-22", false, true, true, "container", 3, 4, "0.1.0"),
                                   rt("rt-333", false, false, false, "", 0, 0, "")};
  });
  // The cluster is given by its id here and by its name in the run above; both are accepted.
  auto o = run({"agents", "status", "--cluster", clusterId}, signedIn());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "RUNTIME  STATE         SELF-TEST   ISOLATION  JOBS    VERSION\n"
            "rt-1     revoked       passed      gvisor     0 of 2  0.0.9\n"
            "rt-22    connected     passed      container  3 of 4  0.1.0\n"
            "rt-333   disconnected  not passed             0 of 0  \n");

  platform.failPathWith("GET", "/clusters/*/agent-runtimes", 403, "forbidden", "not yours");
  auto refused = run({"agents", "status", "--cluster", "prod"}, signedIn());
  EXPECT_EQ(refused.err,
            "error: agents status: jelbo API error: not yours (forbidden, HTTP 403)\n");
  auto unknown = run({"agents", "status", "--cluster", "nope"}, signedIn());
  EXPECT_EQ(unknown.err, "error: agents status: no cluster with that name or id: \"nope\"\n");
}

// Covers what disable removes and what it leaves, and the order of its two halves: the platform's
// revocation comes before anything that needs the cluster.
TEST_F(AgentsCmd, DisableRevokesFirstThenRemovesTheNamespace) {
  seedOperator();
  ASSERT_EQ(enable({"--model-key-env", "K", "--no-wait"}, {{"K", "sk"}}).code, 0);
  // A Secret the person made for --model-secret goes with the namespace.
  api.seed("", "secrets",
           {{"apiVersion", "v1"},
            {"kind", "Secret"},
            {"metadata", {{"name", "my-model"}, {"namespace", "jelbo-agents"}}}});
  auto o = run({"agents", "disable", "--cluster", "prod"}, withKube(cfg));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Removed the agent runtime from prod. Its runtimes are revoked in Jelbo.\n");
  for (const auto& rt : runtimes()) EXPECT_TRUE(rt["revoked"].get<bool>());
  // Object keys contain the namespace and the name, so this one search covers the objects inside
  // jelbo-agents, the Secret made by hand, and the namespace object itself.
  for (const auto& key : api.objectKeys())
    EXPECT_EQ(key.find("jelbo-agents"), std::string::npos) << key;
  // The operator lives in another namespace and has to outlast the removal of the agents.
  EXPECT_TRUE(api.object("apps", "deployments", "jelbo-system", "jelbo-operator"));

  // Nothing there is fine; a cluster that cannot be reached leaves the runtimes revoked.
  EXPECT_EQ(run({"agents", "disable", "--cluster", "prod"}, withKube(cfg)).code, 0);
  platform.clearRequests();
  auto broken = run(
      {"agents", "disable", "--cluster", "prod", "--kubeconfig", files.file("absent")}, signedIn());
  EXPECT_TRUE(broken.err.starts_with("error: kubeconfig: ")) << broken.err;
  // The DELETE was sent although the kubeconfig could not be read, so the runtimes lose their
  // access even when the cluster cannot be cleaned up.
  EXPECT_EQ(platform.requestsTo("DELETE", "/clusters/*/agent-runtimes").size(), 1u);

  // The answer has an empty body, so there is no message of the platform to show and the text
  // falls back to the bare HTTP status.
  platform.failPath("DELETE", "/clusters/*/agent-runtimes", 500, "");
  auto refused = run({"agents", "disable", "--cluster", "prod"}, withKube(cfg));
  EXPECT_EQ(refused.err, "error: agents disable: revoke the runtimes: jelbo API error: HTTP 500\n");
}

}  // namespace
}  // namespace jelbo::cmd::testing
