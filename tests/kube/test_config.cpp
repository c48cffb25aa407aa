/*
 * Checks how kubeconfig files, the KUBECONFIG list, an explicit path and a pod's service account
 * become one RestConfig. Tests write their files under a temporary directory and pass LoadOptions
 * whose environment lookup, home and in-cluster root all lead there, so the machine's own settings
 * play no part. loadConfig yields the merged files, loadRestConfig picks a context and resolves
 * its cluster and user, and buildClient goes on to make a client from the result. An explicit path
 * beats KUBECONFIG, and the pod's own configuration is used when no kubeconfig selects a context.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "kube/client.hpp"
#include "kube/config.hpp"
#include "net/http.hpp"
#include "sys/paths.hpp"

namespace jelbo::kube {
namespace {

namespace fs = std::filesystem;

class KubeconfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kubecfg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an earlier run with the same process id and test name would otherwise be loaded
    // as if this test had written them.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home/.kube");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Parent directories are made on demand, and writing the same name again replaces the file,
  // which the table of error cases relies on.
  std::string write(const std::string& rel, const std::string& text) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }

  LoadOptions options(std::map<std::string, std::string> env = {}) {
    LoadOptions o;
    // The map is captured by value because the parameter is gone once this function returns, while
    // the lookup is called later. An unset variable gives nullopt, which is distinct from one set
    // to an empty string.
    o.getenv = [env](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.home = (dir_ / "home").string();
    // This directory does not exist until a test writes service account files below it.
    o.inClusterRoot = (dir_ / "pod").string();
    return o;
  }

  fs::path dir_;
};

// The context is always named after the cluster plus "-ctx". An empty `current` leaves out the
// current-context line but still defines the context. `userBody` is placed after four spaces, so
// each further line in it must bring its own indentation, as in "token: t\n    username: x".
std::string config(const std::string& current, const std::string& clusterName,
                   const std::string& server, const std::string& user = "u",
                   const std::string& userBody = "token: t") {
  return "apiVersion: v1\nkind: Config\n" +
         (current.empty() ? std::string() : "current-context: " + current + "\n") +
         "clusters:\n- name: " + clusterName + "\n  cluster:\n    server: " + server +
         "\ncontexts:\n- name: " + clusterName + "-ctx\n  context:\n    cluster: " + clusterName +
         "\n    user: " + user + "\nusers:\n- name: " + user + "\n  user:\n    " + userBody + "\n";
}

TEST_F(KubeconfigTest, ListInKubeconfigMergesFirstValueWins) {
  // b.yaml sets no current context; a.yaml does; both define cluster "shared".
  std::string a = write("a.yaml", config("shared-ctx", "shared", "https://from-a:6443"));
  std::string b = write("b.yaml", config("", "shared", "https://from-b:6443"));
  std::string c = write("c.yaml", config("other-ctx", "other", "https://from-c:6443"));
  const std::string sep(1, sys::kPathListSeparator);
  // The order is b, a file that does not exist, a, an empty entry, then c. The missing file and
  // the empty entry are skipped without an error.
  auto opts = options({{"KUBECONFIG", b + sep + "/does/not/exist" + sep + a + sep + sep + c}});
  auto cfg = loadConfig(opts);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->currentContext, "shared-ctx");  // the first file that sets one
  EXPECT_EQ(cfg->clusters.at("shared").server, "https://from-b:6443");  // first file wins
  EXPECT_EQ(cfg->clusters.at("other").server, "https://from-c:6443");

  auto rc = loadRestConfig(opts);
  ASSERT_TRUE(rc) << rc.error().text();
  // The selected context name comes from a.yaml but the server from b.yaml: files are merged entry
  // by entry before the context is resolved.
  EXPECT_EQ(rc->host, "https://from-b:6443");
  EXPECT_EQ(rc->bearerToken, "t");

  // A context in the options overrides the merged current-context.
  opts.context = "other-ctx";
  EXPECT_EQ(loadRestConfig(opts)->host, "https://from-c:6443");
}

TEST_F(KubeconfigTest, DefaultFileExplicitPathAndTheRawListAsExplicitPath) {
  write("home/.kube/config", config("home-ctx", "home", "https://home:6443"));
  std::string one = write("one.yaml", config("one-ctx", "one", "https://one:6443"));
  std::string two = write("two.yaml", config("two-ctx", "two", "https://two:6443"));

  EXPECT_EQ(loadRestConfig(options())->host, "https://home:6443");

  // An explicit file is read alone, whatever KUBECONFIG says.
  auto opts = options({{"KUBECONFIG", two}});
  opts.explicitPath = one;
  EXPECT_EQ(loadRestConfig(opts)->host, "https://one:6443");

  // A command's --kubeconfig defaults to the raw variable: a list there is the list.
  const std::string list = two + sys::kPathListSeparator + one;
  opts = options({{"KUBECONFIG", list}});
  // Taken as one file name this text would not exist. Both files are merged instead: two.yaml
  // comes first and sets the current context, and asking for one-ctx afterwards shows that
  // one.yaml was read as well.
  opts.explicitPath = list;
  auto rc = loadRestConfig(opts);
  ASSERT_TRUE(rc) << rc.error().text();
  EXPECT_EQ(rc->host, "https://two:6443");
  opts.context = "one-ctx";
  EXPECT_EQ(loadRestConfig(opts)->host, "https://one:6443");

  opts = options();
  opts.explicitPath = (dir_ / "missing.yaml").string();
  // A missing file is an error when it is named explicitly, while a missing entry in the
  // KUBECONFIG list is passed over.
  auto missing = loadRestConfig(opts);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("missing.yaml: no such file"), std::string::npos);
}

TEST_F(KubeconfigTest, ResolutionErrors) {
  struct Case {
    std::string name, text, context, want;
  };
  // Each case breaks one thing. In the last one the key is valid base64, so the error must name
  // the certificate field, and its offset 0 is the first '%'.
  const std::vector<Case> cases = {
      {"unknown context", config("c-ctx", "c", "https://c"), "nope",
       "context \"nope\" does not exist"},
      {"current context missing", config("gone", "c", "https://c"), "",
       "context \"gone\" does not exist"},
      {"no server", config("c-ctx", "c", "\"\""), "", "cluster \"c\" has no server defined"},
      {"token and basic auth", config("c-ctx", "c", "https://c", "u", "token: t\n    username: x"),
       "", "username/password or bearer token may be set, but not both"},
      {"certificate without key",
       config("c-ctx", "c", "https://c", "u", "client-certificate: c.pem"), "",
       "user \"u\" needs both a client certificate and a client key, or neither"},
      {"legacy auth provider",
       config("c-ctx", "c", "https://c", "u", "auth-provider:\n      name: gcp"), "",
       "user \"u\" uses the auth provider \"gcp\", which is not supported; use an exec credential "
       "plugin"},
      {"bad exec version",
       config("c-ctx", "c", "https://c", "u", "exec:\n      command: x\n      apiVersion: v9"), "",
       "user \"u\": exec plugin API version \"v9\" is not supported (use "
       "client.authentication.k8s.io/v1 or v1beta1)"},
      {"bad base64",
       config("c-ctx", "c", "https://c", "u",
              "client-certificate-data: '%%%%'\n    client-key-data: eA=="),
       "", "users \"u\": client-certificate-data: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto opts = options();
    opts.explicitPath = write("cfg.yaml", c.text);
    opts.context = c.context;
    auto rc = loadRestConfig(opts);
    ASSERT_FALSE(rc) << c.name;
    // Only the end is compared, which leaves room for text in front of the message.
    EXPECT_TRUE(rc.error().text().ends_with(c.want)) << c.name << ": " << rc.error().text();
  }
}

TEST_F(KubeconfigTest, RelativePathsAreRelativeToTheirFile) {
  std::string text =
      "current-context: c\nclusters:\n- name: k\n  cluster:\n    server: https://k:6443\n"
      "    certificate-authority: certs/ca.pem\n    tls-server-name: api.internal\n"
      "    proxy-url: http://proxy:3128\n"
      "contexts:\n- name: c\n  context: {cluster: k, user: u}\n"
      "users:\n- name: u\n  user:\n    client-certificate: certs/c.pem\n    client-key: "
      "/abs/k.pem\n"
      "    exec:\n      command: ./bin/plugin\n      apiVersion: client.authentication.k8s.io/v1\n";
  // The file lies in sub/dir, so certs/ca.pem has to resolve to sub/dir/certs/ca.pem. None of the
  // certificate files exist: loading only works out their paths and does not open them.
  auto opts = options({{"KUBECONFIG", write("sub/dir/config", text)}});
  auto rc = loadRestConfig(opts);
  ASSERT_TRUE(rc) << rc.error().text();
  std::string base = (dir_ / "sub/dir").string();
  EXPECT_EQ(rc->caFile, base + "/certs/ca.pem");
  EXPECT_EQ(rc->certFile, base + "/certs/c.pem");
  // An absolute path is kept as written.
  EXPECT_EQ(rc->keyFile, "/abs/k.pem");
  // A command containing a slash is joined to the file's directory as it stands, so the "./" stays
  // in the result.
  EXPECT_EQ(rc->exec->command, base + "/./bin/plugin");
  EXPECT_EQ(rc->tlsServerName, "api.internal");
  EXPECT_EQ(rc->proxyURL, "http://proxy:3128");

  // A bare command name is left for the PATH search.
  text.replace(text.find("./bin/plugin"), 12, "my-plugin");
  opts = options({{"KUBECONFIG", write("sub/dir/config", text)}});
  EXPECT_EQ(loadRestConfig(opts)->exec->command, "my-plugin");
}

TEST_F(KubeconfigTest, DataFieldsAreDecoded) {
  std::string text =
      "current-context: c\nclusters:\n- name: k\n  cluster:\n    server: k.example:6443\n"
      "    certificate-authority-data: " +
      encodeBase64("CA PEM") +
      "\ncontexts:\n- name: c\n  context: {cluster: k, user: u}\n"
      "users:\n- name: u\n  user:\n    client-certificate-data: " +
      encodeBase64("CERT") + "\n    client-key-data: " + encodeBase64("KEY") + "\n";
  auto opts = options();
  opts.explicitPath = write("cfg", text);
  auto rc = loadRestConfig(opts);
  ASSERT_TRUE(rc) << rc.error().text();
  EXPECT_EQ(rc->host, "https://k.example:6443");  // a server without a scheme is HTTPS
  // The base64 layer is removed while loading, so the client receives plain text in these fields.
  EXPECT_EQ(rc->caData, "CA PEM");
  EXPECT_EQ(rc->certData, "CERT");
  EXPECT_EQ(rc->keyData, "KEY");
}

TEST_F(KubeconfigTest, InClusterConfigurationIsTheFallback) {
  std::map<std::string, std::string> pod = {{"KUBERNETES_SERVICE_HOST", "10.96.0.1"},
                                            {"KUBERNETES_SERVICE_PORT", "443"}};
  // No kubeconfig and no service account: nothing to go on.
  auto none = loadRestConfig(options(pod));
  ASSERT_FALSE(none);
  // Callers can tell "nothing configured" from a broken configuration by this error value, without
  // comparing text.
  EXPECT_TRUE(core::is(none.error(), ErrEmptyConfig));

  // The files sit at the paths used in a real pod, with the in-cluster root in place of "/".
  write("pod/var/run/secrets/kubernetes.io/serviceaccount/token", "sa-token\n");
  write("pod/var/run/secrets/kubernetes.io/serviceaccount/ca.crt", "CA");
  auto rc = loadRestConfig(options(pod));
  ASSERT_TRUE(rc) << rc.error().text();
  EXPECT_TRUE(rc->inCluster);
  EXPECT_EQ(rc->host, "https://10.96.0.1:443");
  EXPECT_EQ(rc->caFile,
            (dir_ / "pod/var/run/secrets/kubernetes.io/serviceaccount/ca.crt").string());
  // The token's path is stored rather than its text; the client reads the token from the file.
  EXPECT_EQ(rc->bearerTokenFile,
            (dir_ / "pod/var/run/secrets/kubernetes.io/serviceaccount/token").string());

  // An IPv6 address needs brackets in the URL, as its own colons could not be told from the one
  // before the port.
  pod["KUBERNETES_SERVICE_HOST"] = "fd00::1";
  EXPECT_EQ(loadRestConfig(options(pod))->host, "https://[fd00::1]:443");

  // Without the variables the files alone do not make a pod.
  EXPECT_FALSE(loadRestConfig(options()));

  // A kubeconfig that selects a context wins over the pod's own configuration.
  write("home/.kube/config", config("h-ctx", "h", "https://h:6443"));
  // The service account files and both variables are still in place here, so this shows precedence
  // and not a mere fallback.
  EXPECT_EQ(loadRestConfig(options(pod))->host, "https://h:6443");
}

TEST_F(KubeconfigTest, BuildClientPrefixesTheStepThatFailed) {
  auto opts = options();
  opts.explicitPath = (dir_ / "nope").string();
  // Loading fails first, so empty dependencies are enough for this half of the test.
  ClientDeps deps;
  auto c = buildClient(opts, deps);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with("kubeconfig: stat ")) << c.error().text();

  // This file loads without error even though the CA is absent, because only its path is resolved.
  // Reading it is part of making the client, hence the other prefix. The context names no user,
  // which is accepted.
  opts.explicitPath = write("cfg",
                            "current-context: c\nclusters:\n- name: k\n  cluster:\n"
                            "    server: https://k\n    certificate-authority: nope.pem\n"
                            "contexts:\n- name: c\n  context: {cluster: k}\n");
  // Needed only to supply a transport; the failure comes before any request could be sent.
  struct NoHttp : net::HttpClient {
    core::Result<net::Response> send(const net::Request&) override { return net::Response{}; }
  };
  deps.http = std::make_shared<NoHttp>();
  c = buildClient(opts, deps);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with("kubernetes client: read the certificate authority: "))
      << c.error().text();
}

}  // namespace
}  // namespace jelbo::kube
