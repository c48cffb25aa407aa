// The client end to end over real TLS against the Kubernetes API double: kubeconfig credentials,
// server-side apply and delete of the rendered objects, and the cluster-side agent steps.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agentsinstall/agentsinstall.hpp"
#include "install/install.hpp"
#include "kube/client.hpp"
#include "kube/kube_double.hpp"
#include "net/http.hpp"
#include "sys/process.hpp"

namespace jelbo::kube {
namespace {

namespace fs = std::filesystem;
using testing::KubeApiDouble;

// Writes a kubeconfig that points at a KubeApiDouble and builds the client from it with the real
// transport and process runner. The loading of files, the TLS handshake and the credentials are
// therefore exercised together, and the double's record of requests and objects is what the tests
// compare with.
class KubeTls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kube-tls-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The certs directory is created here because write() does not make parent directories.
    fs::create_directories(dir_ / "certs");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& rel, const std::string& text) {
    std::ofstream(dir_ / rel) << text;
    return (dir_ / rel).string();
  }

  // A kubeconfig for `server` whose cluster and user sections are given.
  std::string kubeconfig(const std::string& cluster, const std::string& user) {
    // Each call replaces the same file, so a test can build one client after another with
    // different credentials. The two pieces must be indented to fit under their sections, and the
    // cluster piece must end in a newline because the contexts section follows directly.
    return write("config",
                 "apiVersion: v1\nkind: Config\ncurrent-context: test\n"
                 "clusters:\n- name: double\n  cluster:\n" +
                     cluster +
                     "contexts:\n- name: test\n  context:\n"
                     "    cluster: double\n    user: me\n"
                     "users:\n- name: me\n  user:\n" +
                     user);
  }

  // Saves the double's CA beside the kubeconfig and refers to it by a relative path, which is
  // resolved against the directory of the config file. It replaces any ca.pem written earlier.
  std::string clusterWithCA(const KubeApiDouble& api) {
    write("certs/ca.pem", api.caPem());
    return "    server: " + api.url() + "\n    certificate-authority: certs/ca.pem\n";
  }

  core::Result<std::shared_ptr<Client>> client(const std::string& path,
                                               std::chrono::milliseconds timeout = {}) {
    LoadOptions opts;
    opts.explicitPath = path;
    // No variable is ever set, so nothing from the machine's environment can reach the loaded
    // configuration.
    opts.getenv = [](const std::string&) { return std::nullopt; };
    ClientDeps deps{.http = net::newHttpClient(), .runner = sys::newProcessRunner()};
    // A zero duration, the default argument, leaves the client's own time limit in place.
    if (timeout.count()) deps.requestTimeout = timeout;
    return buildClient(opts, deps);
  }

  // Fixed values, so that rendering again gives objects that can be compared. The gateway address
  // is later read back from the cluster by the agent steps.
  static install::Options operatorOptions() {
    install::Options o;
    o.GatewayURL = "https://gw.example:443";
    o.Image = "img";
    return o;
  }

  fs::path dir_;
};

TEST_F(KubeTls, ClientCertificateFromFilesAppliesTwiceWithoutChange) {
  KubeApiDouble api;
  auto cert = api.clientCert();
  write("certs/client.pem", cert.certPem);
  write("certs/client-key.pem", cert.keyPem);
  auto c = client(kubeconfig(clusterWithCA(api),
                             "    client-certificate: certs/client.pem\n"
                             "    client-key: certs/client-key.pem\n"));
  ASSERT_TRUE(c) << c.error().text();

  auto objects = *install::Render(operatorOptions());
  ASSERT_TRUE(install::Apply({}, **c, objects));
  EXPECT_EQ(api.objectCount(), 11u);
  // A copy of the stored object from after the first apply. The comparison after the second apply
  // shows that sending the same content again changes nothing in it.
  auto first = api.object("apps", "deployments", "jelbo-system", "jelbo-operator");
  ASSERT_TRUE(first);

  ASSERT_TRUE(install::Apply({}, **c, objects));
  EXPECT_EQ(api.objectCount(), 11u);
  EXPECT_EQ(api.object("apps", "deployments", "jelbo-system", "jelbo-operator"), first);

  auto reqs = api.requests();
  // Eleven objects applied twice, one request for each.
  ASSERT_EQ(reqs.size(), 22u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  // The namespace is applied first, because the server refuses namespaced objects whose namespace
  // does not exist. The Deployment at index 10 closes the first pass.
  EXPECT_EQ(reqs[0].path, "/api/v1/namespaces/jelbo-system");
  EXPECT_EQ(reqs[0].query, "fieldManager=jelbo-cli&force=true");
  EXPECT_EQ(reqs[0].contentType, "application/apply-patch+yaml");
  // The user is known from the common name in the client certificate, so no Authorization header
  // is needed.
  EXPECT_EQ(reqs[0].clientCN, "jelbo-admin");
  EXPECT_EQ(reqs[0].authorization, "");
  EXPECT_EQ(reqs[10].path, "/apis/apps/v1/namespaces/jelbo-system/deployments/jelbo-operator");
  EXPECT_EQ(reqs[2].path, "/apis/rbac.authorization.k8s.io/v1/clusterroles/jelbo-operator");

  // A field left out of a later apply is gone from the object.
  install::Options o = operatorOptions();
  // Setting a gateway CA makes Render add volumes to the pod template. Applying the earlier
  // objects again removes them, since server-side apply drops fields that the same manager owned
  // and no longer sends.
  o.GatewayCA = "CA";
  ASSERT_TRUE(install::Apply({}, **c, *install::Render(o)));
  EXPECT_TRUE((*api.object("apps", "deployments", "jelbo-system",
                           "jelbo-operator"))["spec"]["template"]["spec"]
                  .contains("volumes"));
  ASSERT_TRUE(install::Apply({}, **c, objects));
  EXPECT_FALSE((*api.object("apps", "deployments", "jelbo-system",
                            "jelbo-operator"))["spec"]["template"]["spec"]
                   .contains("volumes"));
}

TEST_F(KubeTls, TokenExecPluginAndRefusedCredentials) {
  KubeApiDouble api;
  // The CA is given inline here, so this test covers the base64 field instead of the file path.
  std::string cluster = "    server: " + api.url() +
                        "\n    certificate-authority-data: " + encodeBase64(api.caPem()) + "\n";
  auto c = client(kubeconfig(cluster, "    token: " + api.token() + "\n"));
  ASSERT_TRUE(c) << c.error().text();
  auto missing = (*c)->get({}, {"", "v1", "secrets"}, "default", "nope");
  ASSERT_FALSE(missing);
  // A "not found" answer also proves that the token was accepted, as a refused one ends in
  // "Unauthorized" further down.
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_EQ(missing.error().text(), "secrets \"nope\" not found");
  EXPECT_EQ(api.requests().back().authorization, "Bearer " + api.token());

  // The double must know the token that the script prints, or the request would be refused.
  api.addToken("from-plugin");
  std::string plugin = write("plugin.sh",
                             "#!/bin/sh\ncat <<'EOF'\n"
                             R"({"apiVersion":"client.authentication.k8s.io/v1beta1",)"
                             R"("kind":"ExecCredential","status":{"token":"from-plugin"}})"
                             "\nEOF\n");
  // The plugin is started by its path, so the script needs the execute permission.
  fs::permissions(plugin, fs::perms::owner_all);
  // "./plugin.sh" is resolved against the kubeconfig's directory, where write() has put the
  // script.
  c = client(kubeconfig(cluster,
                        "    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n"
                        "      command: ./plugin.sh\n"));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(isNotFound((*c)->get({}, {"", "v1", "secrets"}, "default", "nope").error()));
  EXPECT_EQ(api.requests().back().authorization, "Bearer from-plugin");

  c = client(kubeconfig(cluster, "    token: wrong\n"));
  auto refused = (*c)->get({}, {"", "v1", "secrets"}, "default", "nope");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Unauthorized");
  // A refused request must not look like an absent object, or a caller would conclude that nothing
  // is installed.
  EXPECT_FALSE(isNotFound(refused.error()));
}

TEST_F(KubeTls, ServerVerificationNameOverrideAndExplicitSkip) {
  KubeApiDouble::Config cfg;
  // The server's certificate carries only this name, while the client connects by address.
  cfg.serverNames = {"kubernetes.internal"};
  KubeApiDouble api(cfg);
  std::string token = "    token: " + api.token() + "\n";
  // The object does not exist, so "not found" is the expected reply and counts as success: it
  // shows that the handshake and the login both worked. Other errors are passed on.
  auto get = [&](const std::string& cluster) -> core::Status {
    auto c = client(kubeconfig(cluster, token));
    if (!c) return core::fail(c.error());
    auto r = (*c)->get({}, {"", "v1", "namespaces"}, "", "x");
    if (!r && !isNotFound(r.error())) return core::fail(r.error());
    return {};
  };
  // The certificate does not name 127.0.0.1.
  EXPECT_FALSE(get(clusterWithCA(api)));
  ASSERT_TRUE(get(clusterWithCA(api) + "    tls-server-name: kubernetes.internal\n"));
  // The overriding name is used to check the certificate and is also sent to the server in the
  // handshake.
  EXPECT_EQ(api.requests().back().serverName, "kubernetes.internal");

  // Another CA is never trusted; skipping verification is taken only when asked for.
  testing::TestCA other;
  // Replaces the file written by clusterWithCA. The name override below is correct, so the failure
  // can only be due to the signer.
  write("certs/ca.pem", other.certPem());
  EXPECT_FALSE(get("    server: " + api.url() + "\n    certificate-authority: certs/ca.pem\n" +
                   "    tls-server-name: kubernetes.internal\n"));
  // Neither a CA nor a name override is given, so success shows that the signer and the name both
  // go unchecked.
  EXPECT_TRUE(get("    server: " + api.url() + "\n    insecure-skip-tls-verify: true\n"));
}

TEST_F(KubeTls, ApplyFailureMidListAndDeleteBackward) {
  KubeApiDouble api;
  auto c = *client(kubeconfig(clusterWithCA(api), "    token: " + api.token() + "\n"));
  auto objects = *install::Render(operatorOptions());

  // Matches only PATCH requests for cluster role bindings, which places the failure in the middle
  // of the list.
  api.addFault({.method = "PATCH",
                .pathPrefix = "/apis/rbac.authorization.k8s.io/v1/clusterrolebindings/",
                .status = 403,
                .message = "clusterrolebindings is forbidden"});
  auto st = install::Apply({}, *c, objects);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "apply ClusterRoleBinding/jelbo-operator: clusterrolebindings is forbidden");
  // Apply stops at the first error and does not undo earlier work: the four objects before the
  // binding stay, and nothing after it is created. Keys read resource/namespace/name, so
  // cluster-scoped objects show two slashes. The list is sorted by key and not by time of
  // creation, as the namespace was applied first.
  EXPECT_EQ(api.objectKeys(),
            (std::vector<std::string>{
                "clusterroles//jelbo-operator", "clusterroles//jelbo-preview-deployer",
                "namespaces//jelbo-system", "serviceaccounts/jelbo-system/jelbo-operator"}));

  api.clearFaults();
  // Applying over a half-finished install needs no clean-up; the objects already there are simply
  // applied again.
  ASSERT_TRUE(install::Apply({}, *c, objects));
  EXPECT_EQ(api.objectCount(), 11u);

  // Cleared so that the count below covers the deletes alone.
  api.clearRequests();
  ASSERT_TRUE(install::Delete({}, *c, objects));
  EXPECT_EQ(api.objectCount(), 0u);
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 11u);
  // Deleting runs the list backward: the Deployment, applied last, goes first and the namespace
  // goes last, after the objects inside it.
  EXPECT_EQ(reqs.front().path, "/apis/apps/v1/namespaces/jelbo-system/deployments/jelbo-operator");
  EXPECT_EQ(reqs.back().path, "/api/v1/namespaces/jelbo-system");
  for (const auto& r : reqs) EXPECT_EQ(r.method, "DELETE");

  // Everything is absent now: deleting again still succeeds.
  ASSERT_TRUE(install::Delete({}, *c, objects));

  // A namespaced object without its namespace is addressed at cluster scope and refused.
  kube::ObjectList stray = {
      {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "s"}}}}};
  // Without a namespace the path becomes /api/v1/secrets/s, which the API does not serve for a
  // single Secret. The reply is therefore the general text for a missing resource.
  st = install::Apply({}, *c, stray);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "apply Secret/s: the server could not find the requested resource");
}

// Server-side apply merges keyed lists by every key; an element that leaves out a key the server
// fills in no default for is refused in the real server's words, and a dry run keeps nothing.
TEST_F(KubeTls, KeyedListsAndDryRunsAsTheServerHasThem) {
  KubeApiDouble api;
  auto c = *client(kubeconfig(clusterWithCA(api), "    token: " + api.token() + "\n"));
  kube::ObjectList objects = {
      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "n"}}}},
      {{"apiVersion", "v1"},
       {"kind", "Service"},
       {"metadata", {{"name", "s"}, {"namespace", "n"}}},
       {"spec", {{"ports", kube::Object::array({{{"name", "p"}, {"port", 80}}})}}}},
  };
  // The namespace comes before the Service and is stored although the call as a whole fails.
  auto st = install::Apply({}, *c, objects);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "apply Service/s: failed to create typed patch object: .spec.ports: element 0: "
            "associative list with keys has an element that omits key field \"protocol\" (and "
            "doesn't have default value)");
  // A container port's protocol has a default.
  objects[1]["spec"]["ports"][0]["protocol"] = "TCP";
  // The container port also leaves out its protocol, but that key has a default, so the complaint
  // is about the env entry without a name.
  objects.push_back(
      {{"apiVersion", "apps/v1"},
       {"kind", "Deployment"},
       {"metadata", {{"name", "d"}, {"namespace", "n"}}},
       {"spec",
        {{"template",
          {{"spec",
            {{"containers",
              kube::Object::array({{{"name", "c"},
                                    {"ports", kube::Object::array({{{"containerPort", 80}}})},
                                    {"env", kube::Object::array({{{"value", "v"}}})}}})}}}}}}}});
  st = install::Apply({}, *c, objects);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "apply Deployment/d: failed to create typed patch object: "
            ".spec.template.spec.containers[0].env: element 0: associative list with keys has an "
            "element that omits key field \"name\" (and doesn't have default value)");
  objects[2]["spec"]["template"]["spec"]["containers"][0]["env"][0]["name"] = "E";

  api.clearRequests();
  ASSERT_TRUE(install::CheckApply({}, *c, objects));
  // The Service was stored by the previous Apply, which failed only at the Deployment. The dry run
  // accepts all three objects, yet the Deployment is still absent.
  EXPECT_EQ(api.objectKeys(), (std::vector<std::string>{"namespaces//n", "services/n/s"}));
  ASSERT_TRUE(install::Apply({}, *c, objects));
  EXPECT_EQ(api.objectCount(), 3u);
}

TEST_F(KubeTls, AgentStepsReadWhatTheInstallsWrote) {
  KubeApiDouble api;
  auto c = *client(kubeconfig(clusterWithCA(api), "    token: " + api.token() + "\n"));
  // With no operator in the cluster there is no gateway address to find, and this is reported as a
  // failure.
  EXPECT_FALSE(agentsinstall::gatewayFromOperator({}, *c));
  ASSERT_TRUE(install::Apply({}, *c, *install::Render(operatorOptions())));
  EXPECT_EQ(*agentsinstall::gatewayFromOperator({}, *c), "https://gw.example:443");

  // A token that is not there reads as empty text.
  EXPECT_EQ(agentsinstall::existingWorkerToken({}, *c), "");
  agentsinstall::Options o = agentsinstall::disableOptions();
  o.WorkerToken.clear();
  auto objects = *agentsinstall::Render(o);
  ASSERT_TRUE(install::Apply({}, *c, objects));
  // Compared with the options as they stand after Render, so the token in the cluster and the one
  // in the options must agree.
  EXPECT_EQ(agentsinstall::existingWorkerToken({}, *c), o.WorkerToken);

  // A Secret the user made in the namespace goes with it.
  api.seed("", "secrets",
           {{"apiVersion", "v1"},
            {"kind", "Secret"},
            {"metadata", {{"name", "mine"}, {"namespace", "jelbo-agents"}}}});
  agentsinstall::Options all = agentsinstall::disableOptions();
  // The rendered list knows nothing of the Secret "mine". It disappears because deleting a
  // namespace removes what is in it.
  ASSERT_TRUE(install::Delete({}, *c, *agentsinstall::Render(all)));
  EXPECT_FALSE(api.object("", "secrets", "jelbo-agents", "mine"));
  EXPECT_FALSE(api.object("", "namespaces", "", "jelbo-agents"));
}

TEST_F(KubeTls, CancellationAndTimeLimitsAbortTheRequestInFlight) {
  KubeApiDouble api;
  // No status is set, only a delay of 1500 ms, which is longer than both limits used below.
  api.addFault({.pathPrefix = "/api/v1/namespaces/slow", .delay = std::chrono::milliseconds(1500)});
  auto c = *client(kubeconfig(clusterWithCA(api), "    token: " + api.token() + "\n"),
                   std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto r = c->get({}, {"", "v1", "namespaces"}, "", "slow");
  EXPECT_FALSE(r);
  // The bound lies between the 300 ms limit and the 1500 ms delay. Staying under it shows that the
  // request was given up and not waited out, with room left for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));

  // This time the client has no short limit of its own, so the 200 ms on the context is what must
  // end the request.
  core::Context ctx = core::Context().withTimeout(std::chrono::milliseconds(200));
  auto c2 = *client(kubeconfig(clusterWithCA(api), "    token: " + api.token() + "\n"));
  start = std::chrono::steady_clock::now();
  r = c2->get(ctx, {"", "v1", "namespaces"}, "", "slow");
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
}

}  // namespace
}  // namespace jelbo::kube
