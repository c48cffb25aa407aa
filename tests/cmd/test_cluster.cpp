/*
 * Runs the `jelbo cluster` commands (connect, uninstall, disconnect) against a platform double and
 * a Kubernetes API double, and checks messages, requests and the objects left behind. Connect gets
 * the most attention: it dry-runs its objects against the cluster, then registers the cluster if
 * asked to, makes a join token and applies the objects. Tests put a fault at one of these steps
 * and check that the later ones did not happen. A last test leaves the doubles aside and checks
 * how an expiry time is turned into text, for which it changes the time zone of the process.
 */
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <optional>

#include "core/json.hpp"
#include "kube_fixture.hpp"

namespace jelbo::cmd::testing {
namespace {

using jelbo::testing::Json;
using jelbo::testing::KubeFault;

// Unlike the agents commands, these name the flag and the variable that can supply the token. The
// text is compared as it stands, so a change of wording in the command has to be made here too.
constexpr const char* kNeedToken =
    "error: --token (or JELBO_TOKEN) is required to call the API; run `jelbo login` to sign in\n";

// Adds helpers that read what the platform issued and what the cluster received, so that tests can
// compare the two sides and need no fixed tokens or times.
class ClusterCmd : public KubeCommandTest {
 protected:
  std::string addCluster(const std::string& name) { return platform.addCluster({{"name", name}}); }
  // Tokens are counted from 0 in the order they were issued, so a rerun of connect is found at 1.
  // at() throws for an unknown cluster or a token that was not made, which fails the test there.
  std::string joinTokenOf(const std::string& clusterId, std::size_t i = 0) {
    return platform.state().joinTokens.at(clusterId).at(i)["token"];
  }
  // "15:04 UTC" of the i-th join token the platform issued for the cluster.
  std::string expiryOf(const std::string& clusterId, std::size_t i = 0) {
    std::string at = platform.state().joinTokens.at(clusterId).at(i)["expiresAt"];
    // Cuts the clock out of an ISO 8601 time: in "2026-03-01T14:05:00Z" the five characters from
    // 11 are "14:05". The zone is appended as fixed text, so the stored time must be in UTC.
    return at.substr(11, 5) + " UTC";
  }
  // The key must be present and its value valid base64, as neither is checked here.
  static std::string decoded(const Json& secret, const std::string& key) {
    return *kube::decodeBase64(secret["data"][key].get<std::string>());
  }
};

// Counts separators and adds one, so "a\n---\nb" gives 2 and an empty text 0. A "---" at the very
// start has no newline before it and is not counted, which is right, since it opens the first
// document and does not divide two.
std::size_t documents(const std::string& yaml) {
  // After a match the search moves on by one character only. The newline that ends one separator
  // can also begin the next, and a longer step would miss that one.
  std::size_t n = yaml.empty() ? 0 : 1, pos = 0;
  while ((pos = yaml.find("\n---\n", pos)) != std::string::npos) ++n, ++pos;
  return n;
}

// Each row holds the arguments, whether the run is signed in, and the expected error or its
// beginning. Rows that expect a flag error without a login show that the flag is checked before
// the token. Files are part of this: the CA file and the snapshot keys are read and checked before
// a request is made, even for a dry run.
TEST_F(ClusterCmd, FlagsAreCheckedBeforeAnyRequest) {
  std::string gw = "https://gw.example";
  expectRefusedBeforeAnyRequest({
      {{"cluster", "connect", "--cluster-id", "c1"}, true, "error: --gateway-url is required\n"},
      {{"cluster", "connect", "--gateway-url", gw, "--cluster-id", "c1", "--create", "--name", "n"},
       true,
       "error: --cluster-id and --create cannot be used together\n"},
      {{"cluster", "connect", "--gateway-url", gw, "--name", "n"},
       true,
       "error: give --cluster-id, or --create with --name\n"},
      {{"cluster", "connect", "--gateway-url", gw, "--cluster-id", "c1"}, false, kNeedToken},
      {{"cluster", "connect", "--gateway-url", gw, "--create", "--name", "n", "--dry-run",
        "--gateway-ca-file", files.file("absent.pem")},
       false,
       "error: read --gateway-ca-file: "},
      {{"cluster", "connect", "--gateway-url", gw, "--cluster-id", "c1", "--snapshot-keys-file",
        write("keys.pem", "not a key\n")},
       true,
       "error: --snapshot-keys-file: it must hold only PEM public keys"},
      // The cluster check comes before the token check.
      {{"cluster", "disconnect"},
       false,
       "error: say which cluster: jelbo cluster disconnect <name-or-id> (`jelbo clusters` lists "
       "them)\n"},
      {{"cluster", "disconnect", "prod", "--cluster-id", "c1"},
       false,
       "error: give the cluster once: by its name or id, or with --cluster-id\n"},
      {{"cluster", "disconnect", "prod"}, false, kNeedToken},
      {{"cluster", "disconnect", "--cluster-id", "c1"}, false, kNeedToken},
      {{"cluster", "connect", "extra"}, true, "error: "},
  });
}

// Three renderings without a login or a cluster: a connect limited to some namespaces, a plain
// connect, and an uninstall.
TEST_F(ClusterCmd, DryRunsNeedNeitherTokenNorKubeconfig) {
  forbidKube();
  // Settings come from several places at once. --namespaces is given twice, in both spellings, and
  // the values join in order to apps,web,batch. The gateway comes from the environment in place of
  // the flag, and the image namespace ends in a slash that must not be doubled in the image name.
  auto o =
      run({"cluster", "connect", "--dry-run", "--create", "--name", "new", "--namespaces=apps,web",
           "--namespaces", "batch", "--disable-capabilities", "exec,logs"},
          {{"JELBO_GATEWAY_URL", "https://gw.example:443"},
           {"JELBO_IMAGE_NAMESPACE", "registry.local/mirror/"}});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find("join-token: <join-token>\n"), std::string::npos);
  EXPECT_NE(o.out.find("- --gateway-url=https://gw.example:443\n"), std::string::npos);
  EXPECT_NE(o.out.find("image: registry.local/mirror/operator:0.1.0\n"), std::string::npos);
  EXPECT_NE(o.out.find("- --namespaces=apps,web,batch\n"), std::string::npos);
  EXPECT_NE(o.out.find("- --disable-capabilities=exec,logs\n"), std::string::npos);
  // Namespace-limited: no preview deployer, two Roles and bindings per namespace (with cutover).
  EXPECT_EQ(o.out.find("jelbo-preview-deployer\n"), std::string::npos);

  auto plain = run({"cluster", "connect", "--dry-run", "--cluster-id", "c1", "--gateway-url",
                    "https://gw.example"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  // Eleven documents are the default set. The same number returns below as the count of installed
  // objects and of delete requests, so an object added to the default set changes all of those
  // checks.
  EXPECT_EQ(documents(plain.out), 11u);
  EXPECT_NE(plain.out.find("image: ghcr.io/jelbo-dev/operator:0.1.0\n"), std::string::npos);

  auto removal = run({"cluster", "uninstall", "--dry-run"});
  ASSERT_EQ(removal.code, 0) << removal.err;
  // Uninstall renders the same set as connect, since it must delete what connect installs. It has
  // no image or token to give, so both appear as placeholders.
  EXPECT_EQ(documents(removal.out), 11u);
  EXPECT_NE(removal.out.find("image: placeholder\n"), std::string::npos);
  EXPECT_NE(removal.out.find("join-token: <join-token>\n"), std::string::npos);
  // Checked once at the end, this covers all three runs.
  EXPECT_TRUE(platform.requests().empty());
}

// A P-256 public key in PEM.
std::string p256PublicKey() {
  // A new key is generated for each call, so no key material has to be kept with the tests.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  // data points into the memory the BIO owns. The string must copy it before BIO_free, after which
  // the pointer is dangling.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// Snapshot keys alone leave commands unpinned, so connect refuses them until a flag accepts that.
// The same arguments are run twice, and the added flag is the only difference between refusal and
// success.
TEST_F(ClusterCmd, SnapshotKeysWithoutCommandKeyNeedConsent) {
  forbidKube();
  std::string keys = write("snapshot.pem", p256PublicKey());
  std::vector<std::string> args{"cluster",
                                "connect",
                                "--dry-run",
                                "--create",
                                "--name",
                                "n",
                                "--gateway-url",
                                "https://gw",
                                "--snapshot-keys-file",
                                keys};
  auto refused = run(args);
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(
      refused.err.starts_with("error: --snapshot-keys-file holds snapshot keys and no command key"))
      << refused.err;

  args.push_back("--allow-unpinned-commands");
  auto o = run(args);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("keys.pem: |"), std::string::npos);
  // The search for "keys.pem: |" above would also match "command-keys.pem: |". This check rules
  // that out and shows that only the snapshot keys were rendered.
  EXPECT_EQ(o.out.find("command-keys.pem"), std::string::npos);
  EXPECT_NE(o.out.find("--snapshot-pinned-keys-file=/etc/jelbo/snapshot-keys/keys.pem"),
            std::string::npos);
}

// A full install followed by a rerun over it. The first half checks how the objects get there, the
// second that a rerun replaces the join token and adds no objects.
TEST_F(ClusterCmd, ConnectWithClientCertificateInstallsTheOperator) {
  std::string id = addCluster("prod");
  std::string ca =
      write("gateway-ca.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  auto o = run({"cluster", "connect", "--cluster-id", id, "--gateway-url", "https://gw.example",
                "--gateway-ca-file", ca},
               withKube(certKubeconfig()));
  // Only the exit code is required here with ASSERT, because every later check would fail without
  // a finished install and hide the message that matters.
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Installed the operator in namespace jelbo-system. The join token expires at " +
                       expiryOf(id) + ".\n");

  // The default set plus the CA ConfigMap, each checked by a dry run first and then applied
  // once, all with the client certificate.
  EXPECT_EQ(api.objectCount(), 12u);
  std::size_t applied = 0, dryRuns = 0;
  for (const auto& r : api.requests()) {
    // The certificate has to be presented on all requests, not just the first, so the check comes
    // before the filter on the method.
    EXPECT_EQ(r.clientCN, "jelbo-admin");
    if (r.method != "PATCH") continue;
    // The dry run's query begins with the same text as the apply's, so the whole string is
    // compared. A search for the shorter one would count both kinds as applied.
    if (r.query == "fieldManager=jelbo-cli&force=true") ++applied;
    if (r.query == "fieldManager=jelbo-cli&force=true&dryRun=All") ++dryRuns;
  }
  EXPECT_EQ(applied, 12u);
  EXPECT_EQ(dryRuns, 12u);
  auto secret = api.object("", "secrets", "jelbo-system", "jelbo-operator-join");
  ASSERT_TRUE(secret);
  EXPECT_EQ(decoded(*secret, "join-token"), joinTokenOf(id));
  // The CA file is carried over byte for byte into ca.crt, including its final newline. The
  // content is not a real certificate, and connect takes it as it is.
  auto cm = api.object("", "configmaps", "jelbo-system", "jelbo-gateway-ca");
  ASSERT_TRUE(cm);
  EXPECT_EQ((*cm)["data"]["ca.crt"],
            "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");

  // A rerun makes a new join token and leaves the cluster as it was otherwise.
  ASSERT_EQ(run({"cluster", "connect", "--cluster-id", id, "--gateway-url", "https://gw.example",
                 "--gateway-ca-file", ca},
                withKube(certKubeconfig()))
                .code,
            0);
  EXPECT_EQ(api.objectCount(), 12u);
  // Two different tokens on the platform are not enough by themselves: the next check makes sure
  // that the Secret in the cluster now holds the second one, or the operator would go on with the
  // old token.
  EXPECT_NE(joinTokenOf(id, 1), joinTokenOf(id, 0));
  EXPECT_EQ(
      decoded(*api.object("", "secrets", "jelbo-system", "jelbo-operator-join"), "join-token"),
      joinTokenOf(id, 1));
}

// The token comes from a program that the kubeconfig names, and the context is picked by a flag.
// The second run leaves the flag out to show that it was the context that made the difference.
TEST_F(ClusterCmd, ConnectWithExecPluginAndExplicitContext) {
  std::string id = addCluster("lab");
  // The API double has to know the token that the plugin prints, or it would refuse the first run
  // as well.
  api.addToken("from-plugin");
  // The script prints a complete ExecCredential with the token in its status. Mode 0700 is needed
  // because the client runs the file as a command.
  std::string plugin = write(
      "plugin.sh",
      "#!/bin/sh\nprintf '%s\\n' "
      R"('{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"from-plugin"}}')"
      "\n",
      0700);
  // The current context names a user with a wrong token; --context picks the plugin's.
  std::string ca = write("ca.pem", api.caPem());
  // Both contexts point at the same cluster and differ only in the user, so a different result can
  // only come from the credentials. The server's certificate is signed by the double's own CA,
  // which the kubeconfig therefore has to name.
  std::string cfg =
      write("multi",
            "apiVersion: v1\nkind: Config\ncurrent-context: wrong\nclusters:\n- name: double\n  "
            "cluster:\n    server: " +
                api.url() + "\n    certificate-authority: " + ca +
                "\ncontexts:\n- name: wrong\n  context:\n    cluster: double\n    user: bad\n"
                "- name: plugin\n  context:\n    cluster: double\n    user: exec\n"
                "users:\n- name: bad\n  user:\n    token: nope\n- name: exec\n  user:\n    exec:\n"
                "      apiVersion: client.authentication.k8s.io/v1\n      command: " +
                plugin + "\n      interactiveMode: Never\n");
  auto o = run({"cluster", "connect", "--cluster-id", id, "--gateway-url", "https://gw.example",
                "--kubeconfig", cfg, "--context", "plugin", "--no-cutover"},
               signedIn());
  ASSERT_EQ(o.code, 0) << o.err;
  // Without cutover the default eleven objects are two fewer.
  EXPECT_EQ(api.objectCount(), 9u);
  // The wrong user's token "nope" must not appear on any request, not even on a first try before
  // the context is chosen.
  for (const auto& r : api.requests()) EXPECT_EQ(r.authorization, "Bearer from-plugin");

  // The same kubeconfig without --context falls back to the current one, whose user the server
  // does not accept.
  auto refused = run({"cluster", "connect", "--cluster-id", id, "--gateway-url",
                      "https://gw.example", "--kubeconfig", cfg},
                     signedIn());
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            "error: the cluster cannot take the operator (nothing was changed): apply "
            "Namespace/jelbo-system (dry run): Unauthorized\n");
  // The one token is from the first run. The refused run stopped at its dry run and asked the
  // platform for none.
  EXPECT_EQ(platform.state().joinTokens.at(id).size(), 1u);
}

// -o json names the new cluster's id in a record a script can read, and nothing else is printed.
TEST_F(ClusterCmd, ConnectWithJsonGivesTheNewId) {
  // Without -o json a connect that creates a cluster prints a line when it is registered. That
  // line would break the JSON, so parsing the whole output also shows that it was left out.
  auto o = run({"cluster", "connect", "--create", "--name", "fresh", "--gateway-url",
                "https://gw.example", "-o", "json"},
               withKube(certKubeconfig()));
  ASSERT_EQ(o.code, 0) << o.err;
  auto j = core::parseJson(o.out);
  ASSERT_TRUE(j) << o.out;
  // The new cluster is the last in the platform's list, and its id is read from there because the
  // platform chooses it.
  std::string id = platform.state().clusters.back()["id"];
  EXPECT_EQ((*j)["clusterId"], id);
  EXPECT_EQ((*j)["created"], true);
  EXPECT_EQ((*j)["name"], "fresh");
  EXPECT_EQ((*j)["namespace"], "jelbo-system");
  // Only the type is checked, as the time itself depends on when the test runs.
  EXPECT_TRUE((*j)["joinTokenExpiresAt"].is_string()) << o.out;
}

// A cluster that cannot take the install is found out before the platform hears of it: nothing
// is registered and nothing in the cluster changes.
TEST_F(ClusterCmd, CreateChecksTheClusterBeforeRegistering) {
  // With one cluster already there, the final count of 1 shows that nothing was added and that
  // what existed was not removed.
  platform.addCluster({{"name", "existing"}});
  std::string cert = certKubeconfig();
  // The address is the local machine at port 1, where nothing is expected to listen, so the
  // connection fails at once and no outside network is needed.
  std::string unreachable =
      write("unreachable",
            "apiVersion: v1\nkind: Config\ncurrent-context: c\nclusters:\n- name: "
            "x\n  cluster:\n    server: https://127.0.0.1:1\ncontexts:\n- name: c\n  "
            "context:\n    cluster: x\n    user: u\nusers:\n- name: u\n  user:\n    "
            "token: t\n");
  struct Case {
    std::string name;
    std::string kubeconfig;
    std::optional<KubeFault> fault;
    // Only the beginning is compared, because connection and file errors end in words of the
    // system that differ between machines.
    std::string err;  // the error's start
  };
  const std::vector<Case> cases = {
      {"no kubeconfig", files.file("missing"), {}, "error: kubeconfig: "},
      {"unreachable",
       unreachable,
       {},
       "error: the cluster cannot take the operator (nothing was "
       "registered or changed): apply Namespace/jelbo-system (dry "
       "run): "},
      // A refusal of a cluster-wide object comes from its dry run, in the server's words.
      {"no cluster roles", cert,
       KubeFault{.method = "PATCH",
                 .pathPrefix = "/apis/rbac.authorization.k8s.io/v1/clusterroles",
                 .status = 403,
                 .message = "clusterroles is forbidden: User \"limited\" cannot patch resource"},
       "error: the cluster cannot take the operator (nothing was registered or changed): apply "
       "ClusterRole/jelbo-operator (dry run): clusterroles is forbidden: User \"limited\" cannot "
       "patch resource\n"},
      // A right the dry run cannot show, in the namespace the install makes (the server finds
      // no namespace there): asked for with a review.
      {"may not create secrets there", cert,
       KubeFault{.method = "POST",
                 .pathPrefix = "/api/v1/namespaces/jelbo-system/secrets",
                 .status = 403},
       "error: the cluster cannot take the operator (nothing was registered or changed): "
       "Secret/jelbo-operator-join: the user may not create secrets in namespace jelbo-system\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault stays in the double until it is cleared. Without this, the refusal of one row would
    // also hit the next and give the wrong message.
    api.clearFaults();
    if (c.fault) api.addFault(*c.fault);
    auto o = run({"cluster", "connect", "--create", "--name", "fresh", "--gateway-url",
                  "https://gw.example", "--kubeconfig", c.kubeconfig},
                 signedIn());
    EXPECT_EQ(o.code, 1);
    // Empty output means that the line announcing a registered cluster was not printed in any of
    // the cases.
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    // Exactly one newline means the error is a single line, so no second message or advice follows
    // the reason.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(api.objectCount(), 0u);
  }
  // Both checks are made after the loop and so cover all the cases together. The first rules out
  // an attempt to register, the second a change by any other way.
  EXPECT_TRUE(platform.requestsTo("POST", "/clusters").empty());
  EXPECT_EQ(platform.state().clusters.size(), 1u);
}

// Once the cluster is registered, a failure names the command that goes on with it.
TEST_F(ClusterCmd, AFailureAfterRegisteringNamesTheClusterToGoOnWith) {
  std::string cfg = certKubeconfig();
  // The fault hits the step right after registration. It does not last: the rerun below gets its
  // join token from the same path.
  platform.failPath("POST", "/clusters/*/join-tokens", 503, "{}");
  auto o = run({"cluster", "connect", "--create", "--name", "fresh", "--tier", "staging",
                "--environment", "env-1", "--gateway-url", "https://gw.example"},
               withKube(cfg));
  EXPECT_EQ(o.code, 1);
  auto st = platform.state();
  // The cluster stays registered after the failure. Its id is needed for the rest of the test,
  // hence ASSERT before the list is indexed.
  ASSERT_EQ(st.clusters.size(), 1u);
  std::string id = st.clusters[0]["id"];
  // The id is printed as soon as the cluster exists, so it is known to the user even though the
  // command fails later.
  EXPECT_EQ(o.out, "Registered cluster fresh (" + id + ")\n");
  EXPECT_TRUE(o.err.starts_with("error: create a join token: jelbo API error: ")) << o.err;
  EXPECT_TRUE(
      o.err.ends_with(" (cluster fresh is registered: to go on, run this again with "
                      "--cluster-id " +
                      id + " instead of --create)\n"))
      << o.err;
  auto create = platform.requestsTo("POST", "/clusters");
  ASSERT_EQ(create.size(), 1u);
  // The whole body is compared, so a field sent without its flag would fail too. --environment
  // becomes environmentId on the way.
  EXPECT_EQ(create[0].json(),
            (Json{{"name", "fresh"}, {"tier", "staging"}, {"environmentId", "env-1"}}));

  // As told: the same cluster, installed.
  auto again =
      run({"cluster", "connect", "--cluster-id", id, "--gateway-url", "https://gw"}, withKube(cfg));
  ASSERT_EQ(again.code, 0) << again.err;
  // Still one cluster: following the advice goes on with the registered one and does not make a
  // second.
  EXPECT_EQ(platform.state().clusters.size(), 1u);
  EXPECT_EQ(api.objectCount(), 11u);

  // The platform's refusal of a name, with the name left to it.
  auto dup =
      run({"cluster", "connect", "--create", "--name", "fresh", "--gateway-url", "https://gw"},
          withKube(cfg));
  EXPECT_EQ(dup.code, 1);
  EXPECT_TRUE(dup.err.starts_with("error: create the cluster: jelbo API error: ")) << dup.err;

  // The requests of the earlier install are dropped, so that the loop below looks only at the run
  // with the unknown id.
  api.clearRequests();
  auto unknown = run({"cluster", "connect", "--cluster-id", "nope", "--gateway-url", "https://gw"},
                     withKube(cfg));
  EXPECT_TRUE(unknown.err.starts_with("error: create a join token: jelbo API error: "))
      << unknown.err;
  // The advice to run again with --cluster-id belongs to a cluster this run has just registered.
  // Here none was, and the id given is itself what is wrong.
  EXPECT_TRUE(unknown.err.find("--cluster-id") == std::string::npos) << unknown.err;
  // All that reached the cluster were dry runs, so the platform's refusal of the id came before
  // anything was applied.
  for (const auto& r : api.requests()) EXPECT_NE(r.query.find("dryRun=All"), std::string::npos);
}

// The operator is installed first and a workload of someone else placed beside it. What counts
// afterwards is that exactly the second is left.
TEST_F(ClusterCmd, UninstallRemovesTheDefaultSetOnly) {
  std::string id = addCluster("prod");
  std::string cfg = certKubeconfig();
  ASSERT_EQ(
      run({"cluster", "connect", "--cluster-id", id, "--gateway-url", "https://gw"}, withKube(cfg))
          .code,
      0);
  api.seed("", "namespaces",
           {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "shop"}}}});
  api.seed("apps", "deployments",
           {{"apiVersion", "apps/v1"},
            {"kind", "Deployment"},
            {"metadata", {{"name", "web"}, {"namespace", "shop"}}}});
  // Clearing both records means that the eleven requests below are the uninstall's own, and that
  // the check on the platform at the end speaks only of uninstall.
  api.clearRequests();
  platform.clearRequests();

  // Only a kubeconfig is given and no login: the command works on the cluster alone, which is why
  // its message points to disconnect for the credentials.
  auto o = run({"cluster", "uninstall"}, {{"KUBECONFIG", cfg}});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "Removed the operator and its namespace. Workloads in other namespaces were not "
            "touched. Run `jelbo cluster disconnect <name-or-id>` to revoke the cluster's "
            "credentials (`jelbo clusters` lists them).\n");
  EXPECT_EQ(api.objectKeys(),
            (std::vector<std::string>{"deployments/shop/web", "namespaces//shop"}));
  auto reqs = api.requests();
  // One delete request for each object of the default set, with no listing or lookup before it.
  ASSERT_EQ(reqs.size(), 11u);
  // The order is checked at both ends. The operator's Deployment goes first and the namespace
  // last, since deleting a namespace takes everything inside it along.
  EXPECT_EQ(reqs.front().path, "/apis/apps/v1/namespaces/jelbo-system/deployments/jelbo-operator");
  EXPECT_EQ(reqs.back().path, "/api/v1/namespaces/jelbo-system");

  // Nothing left to remove is not a failure; a refusal is.
  EXPECT_EQ(run({"cluster", "uninstall"}, {{"KUBECONFIG", cfg}}).code, 0);
  // The Deployment is already gone, which does not count as a failure, so the run gets as far as
  // the first RBAC object. The error names that object, and with it the place where the removal
  // stopped.
  api.addFault(KubeFault{.method = "DELETE", .pathPrefix = "/apis/rbac", .status = 403});
  auto refused = run({"cluster", "uninstall", "--kubeconfig", cfg});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.starts_with(
      "error: uninstall: delete ClusterRoleBinding/jelbo-operator-cutover: "))
      << refused.err;
  EXPECT_TRUE(platform.requests().empty());
}

// The cluster may not be touched here, and the environment has a login but no kubeconfig. Revoking
// has to work even for a cluster that can no longer be reached.
TEST_F(ClusterCmd, DisconnectRevokesOnThePlatformOnly) {
  forbidKube();
  std::string id = addCluster("prod");
  auto o = run({"cluster", "disconnect", "--cluster-id", id}, signedIn());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Credentials revoked.\n");
  EXPECT_EQ(platform.state().revokedCredentials, std::vector<std::string>{id});

  // An id given with --cluster-id goes to the platform as it is, so the error is the platform's
  // answer. The name at the end of this test is looked up first and fails with the command's own
  // message.
  auto missing = run({"cluster", "disconnect", "--cluster-id", "nope"}, signedIn());
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("error: revoke credentials: jelbo API error: "))
      << missing.err;

  // By the name the cluster list shows, or by its id, as the other cluster commands take it.
  std::string other = addCluster("eu-west");
  // The name and the id must lead to the same cluster. back() is the newest entry, so the second
  // pass checks its own revocation and not that of the first.
  for (const std::string& arg : {std::string("eu-west"), other}) {
    auto named = run({"cluster", "disconnect", arg}, signedIn());
    ASSERT_EQ(named.code, 0) << named.err;
    EXPECT_EQ(named.out, "Credentials revoked.\n");
    EXPECT_EQ(platform.state().revokedCredentials.back(), other);
  }
  auto unknown = run({"cluster", "disconnect", "nosuch"}, signedIn());
  EXPECT_EQ(unknown.code, 1);
  EXPECT_TRUE(unknown.err.starts_with("error: no cluster with that name or id: \"nosuch\""))
      << unknown.err;
}

#ifndef _WIN32  // the zone by its tz database name, which Windows' C library does not read
// The zone is set to a known one because the text depends on it: an offset equal to the local one
// at that moment is shown by name, any other as digits.
TEST(ExpiryText, ShowsTheClockAndZoneAsReceived) {
  const char* old = getenv("TZ");
  // The value is copied before setenv, which may invalidate the pointer that getenv gave.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  // The C library keeps its own copy of the zone. tzset makes it read TZ again, here and after the
  // old value is put back.
  tzset();
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2026-03-01T14:05:00Z", "14:05 UTC"},
      {"2026-03-01T09:05:59.123456Z", "09:05 UTC"},
      {"2026-03-01T14:05:00+05:30", "14:05 +0530"},
      {"2026-03-01T14:05:00-08:00", "14:05 -0800"},
      // The local zone's offset at that moment takes its name.
      {"2026-01-15T08:00:00+01:00", "08:00 CET"},
      {"2026-07-15T08:00:00+02:00", "08:00 CEST"},
      {"2026-07-15T08:00:00+01:00", "08:00 +0100"},
      {"soon", "soon"},
  };
  // In July Berlin is at +02:00, so 08:00+02:00 gives "08:00 CEST", while 08:00+01:00 on the same
  // day does not match and stays "08:00 +0100". Seconds are cut and not rounded: 09:05:59 gives
  // "09:05". Text that is not a time comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(expiryText(c.in), c.out) << c.in;
  // An unset TZ and an empty one mean different things to the C library, so a variable that was
  // not there is removed and not set to an empty text. Other tests in the same process depend on
  // it being put back.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
#endif

}  // namespace
}  // namespace jelbo::cmd::testing
