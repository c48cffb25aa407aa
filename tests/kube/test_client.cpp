/*
 * Drives the Kubernetes REST client through an in-memory transport, so the exact requests it
 * builds and the errors it makes from scripted answers can be checked without a network. A client
 * test fills a RestConfig, hands newClient a shared ScriptedHttp and later reads the recorded
 * requests back by index, so the order of the calls in a test decides which index its checks use.
 * The exec plugin tests also start real shell scripts, which leave small files in a temporary
 * directory as evidence of how they were called. Path building and timestamp parsing are checked
 * directly, with no client at all.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "kube/client.hpp"
#include "kube/exec.hpp"
#include "kube/pki.hpp"
#include "net/http.hpp"
#include "sys/process.hpp"

namespace jelbo::kube {
namespace {

namespace fs = std::filesystem;

// Answers every request with the next scripted response and keeps what was sent.
class ScriptedHttp : public net::HttpClient {
 public:
  // Kept in call order. A request is recorded before its answer is picked, so one that is answered
  // with 401 or 404 counts here too.
  std::vector<net::Request> sent;
  std::vector<net::Response> answers;

  // The transport itself never fails here: an error status still arrives as a successful Result
  // holding a Response, and it is the client that has to turn it into an error.
  core::Result<net::Response> send(const net::Request& req) override {
    sent.push_back(req);
    // With nothing scripted the answer is a 200 with an empty JSON object, so tests that only look
    // at requests need no script.
    if (answers.empty()) return net::Response{200, {}, "{}"};
    // Copied out first, because erasing the front element would invalidate a reference to it.
    net::Response r = answers.front();
    answers.erase(answers.begin());
    return r;
  }
  // Names are compared exactly, case included, and the first match wins. An absent header reads as
  // an empty string, which is how a test asserts that no Authorization was sent. An index past the
  // recorded requests throws from at() rather than reading beyond the vector.
  std::string header(size_t i, std::string_view name) const {
    for (const auto& [k, v] : sent.at(i).headers)
      if (k == name) return v;
    return {};
  }
};

// An empty group name means the core group under /api; a named group goes under /apis with the
// group in the path. An empty namespace drops the namespaces segment for cluster-scoped objects.
TEST(ResourcePath, CoreAndNamedGroupsNamespacedAndClusterScoped) {
  EXPECT_EQ(resourcePath({"", "v1", "secrets"}, "ns1", "s"), "/api/v1/namespaces/ns1/secrets/s");
  // A Namespace is itself cluster-scoped, so its name is passed as the object name and the
  // namespace argument stays empty.
  EXPECT_EQ(resourcePath({"", "v1", "namespaces"}, "", "jelbo-system"),
            "/api/v1/namespaces/jelbo-system");
  EXPECT_EQ(resourcePath({"apps", "v1", "deployments"}, "a", "d"),
            "/apis/apps/v1/namespaces/a/deployments/d");
  EXPECT_EQ(resourcePath({"rbac.authorization.k8s.io", "v1", "clusterroles"}, "", "r"),
            "/apis/rbac.authorization.k8s.io/v1/clusterroles/r");
  // Namespace and name are escaped one by one: the slash in "a/b" becomes %2F and so cannot add a
  // path segment.
  EXPECT_EQ(resourcePath({"", "v1", "secrets"}, "n s", "a/b"),
            "/api/v1/namespaces/n%20s/secrets/a%2Fb");
}

TEST(RestClient, RequestsCarryTheVerbPathQueryAndCredentials) {
  auto http = std::make_shared<ScriptedHttp>();
  RestConfig cfg;
  // The host carries a path of its own, which has to stay in front of /api and /apis in each URL
  // below.
  cfg.host = "https://k.example:6443/prefix";
  cfg.bearerToken = "tok";
  cfg.caData = "CA";
  cfg.tlsServerName = "api.internal";
  cfg.proxyURL = "http://proxy:3128";
  auto client = newClient(cfg, {.http = http});
  ASSERT_TRUE(client);
  core::Context ctx;

  // The five calls fix the indexes used below: 0 is the apply, 1 the get, 2 the delete, 3 the
  // dry-run apply and 4 the create.
  ASSERT_TRUE((*client)->apply(ctx, {"apps", "v1", "deployments"}, "ns", "d", R"({"a":1})"));
  ASSERT_TRUE((*client)->get(ctx, {"", "v1", "secrets"}, "ns", "s"));
  ASSERT_TRUE((*client)->del(ctx, {"", "v1", "namespaces"}, "", "ns"));
  ASSERT_TRUE((*client)->apply(ctx, {"", "v1", "secrets"}, "ns", "s", "{}", {.dryRun = true}));
  // Create takes no object name, so the POST goes to the collection and the URL ends with the
  // resource.
  ASSERT_TRUE((*client)->create(ctx, {"authorization.k8s.io", "v1", "selfsubjectaccessreviews"}, "",
                                R"({"b":2})"));

  ASSERT_EQ(http->sent.size(), 5u);
  EXPECT_EQ(http->sent[3].url,
            "https://k.example:6443/prefix/api/v1/namespaces/ns/secrets/s"
            "?fieldManager=jelbo-cli&force=true&dryRun=All");
  EXPECT_EQ(http->sent[4].method, "POST");
  EXPECT_EQ(http->sent[4].url,
            "https://k.example:6443/prefix/apis/authorization.k8s.io/v1/selfsubjectaccessreviews");
  EXPECT_EQ(http->header(4, "Content-Type"), "application/json");
  EXPECT_EQ(http->sent[4].body, R"({"b":2})");
  // An apply is a PATCH whose content type asks the server for server-side apply. The fieldManager
  // names the owner of the fields sent, and force=true takes over fields that another manager owns
  // instead of failing with a conflict.
  EXPECT_EQ(http->sent[0].method, "PATCH");
  EXPECT_EQ(http->sent[0].url,
            "https://k.example:6443/prefix/apis/apps/v1/namespaces/ns/deployments/d"
            "?fieldManager=jelbo-cli&force=true");
  EXPECT_EQ(http->header(0, "Content-Type"), "application/apply-patch+yaml");
  EXPECT_EQ(http->sent[0].body, R"({"a":1})");
  EXPECT_EQ(http->sent[1].method, "GET");
  EXPECT_EQ(http->sent[1].url, "https://k.example:6443/prefix/api/v1/namespaces/ns/secrets/s");
  EXPECT_EQ(http->sent[2].method, "DELETE");
  EXPECT_EQ(http->sent[2].url, "https://k.example:6443/prefix/api/v1/namespaces/ns");
  EXPECT_EQ(http->sent[2].body, "");
  // TLS settings and the proxy travel inside each request rather than in the transport, which is
  // why one transport can serve clients with different configurations.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(http->header(i, "Authorization"), "Bearer tok");
    EXPECT_EQ(http->sent[i].tls.caPem, "CA");
    EXPECT_EQ(http->sent[i].tls.serverName, "api.internal");
    EXPECT_EQ(http->sent[i].proxy, "http://proxy:3128");
  }
}

TEST(RestClient, BasicAuthAndTokenFile) {
  // The process id keeps test runs that go on at the same time from sharing the file.
  fs::path tokenFile = fs::temp_directory_path() / ("kube-token-" + std::to_string(::getpid()));
  // The unnamed stream is closed at the end of the statement, so the text is on disk before the
  // client reads it. The spaces and the newline around the token must be trimmed, as they would
  // otherwise end up in the header.
  std::ofstream(tokenFile) << "  from-file\n";
  auto http = std::make_shared<ScriptedHttp>();
  RestConfig cfg;
  cfg.host = "https://k";
  // Both sources are set on purpose: the file has to win over the inline token.
  cfg.bearerToken = "stale";
  cfg.bearerTokenFile = tokenFile.string();
  auto client = *newClient(cfg, {.http = http});
  ASSERT_TRUE(client->get({}, {"", "v1", "secrets"}, "n", "s"));
  EXPECT_EQ(http->header(0, "Authorization"), "Bearer from-file");
  fs::remove(tokenFile);

  RestConfig basic;
  basic.host = "https://k";
  basic.username = "admin";
  basic.password = "pw";
  client = *newClient(basic, {.http = http});
  ASSERT_TRUE(client->get({}, {"", "v1", "secrets"}, "n", "s"));
  // Index 1, because the second client shares the transport and the first client's request is
  // still at index 0. The header value is the base64 form of "admin:pw".
  EXPECT_EQ(http->header(1, "Authorization"), "Basic YWRtaW46cHc=");
}

// The server only says "Unauthorized" to a certificate whose time is over; the client says why.
TEST(RestClient, AnExpiredClientCertificateIsRefusedBeforeAnyRequest) {
  testing::TestCA ca;
  auto cert = ca.issueClient("someone");
  RestConfig cfg;
  cfg.host = "https://k";
  cfg.certData = cert.certPem;
  cfg.keyData = cert.keyPem;
  auto http = std::make_shared<ScriptedHttp>();
  // The same certificate is accepted at the present time, so the refusal below can only come from
  // the moved clock.
  EXPECT_TRUE(newClient(cfg, {.http = http}));

  // The client reads the time through its `now` dependency, so a clock 48 hours ahead ages the
  // certificate without waiting or issuing a special one.
  auto later = [] { return std::chrono::system_clock::now() + std::chrono::hours(48); };
  auto expired = newClient(cfg, {.http = http, .now = later});
  ASSERT_FALSE(expired);
  // Only the start of the year and the zone are compared, since the full date depends on the day
  // the test runs.
  EXPECT_TRUE(expired.error().text().starts_with("the client certificate expired at 20"))
      << expired.error().text();
  EXPECT_TRUE(expired.error().text().ends_with(" UTC")) << expired.error().text();
  EXPECT_TRUE(http->sent.empty());
}

// A body that is a Kubernetes Status supplies both the message and the reason. For any other body,
// such as plain text or nothing, the text is chosen by HTTP status and the reason stays empty. The
// second 404 case shows that isNotFound does not need the reason: it is true there although the
// reason is empty.
TEST(RestClient, FailuresCarryTheServersStatus) {
  struct Case {
    int status;
    std::string body, text, reason;
    bool notFound;
  };
  const std::vector<Case> cases = {
      {404,
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"secrets \"s\" not found","reason":"NotFound","code":404})",
       "secrets \"s\" not found", "NotFound", true},
      {404, "404 page not found", "the server could not find the requested resource", "", true},
      {403,
       R"({"kind":"Status","message":"secrets is forbidden: User \"x\" cannot get","reason":"Forbidden","code":403})",
       "secrets is forbidden: User \"x\" cannot get", "Forbidden", false},
      {422, "", "the server rejected our request due to an error in our request", "", false},
      {409, R"({"kind":"Status","message":"conflict","reason":"Conflict","code":409})", "conflict",
       "Conflict", false},
  };
  for (const auto& c : cases) {
    auto http = std::make_shared<ScriptedHttp>();
    http->answers.push_back({c.status, {}, c.body});
    RestConfig cfg;
    cfg.host = "https://k";
    auto got = (*newClient(cfg, {.http = http}))->get({}, {"", "v1", "secrets"}, "n", "s");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);
    EXPECT_EQ(isNotFound(got.error()), c.notFound) << c.body;
    // The typed status must still be reachable through the error, so callers can decide by code or
    // reason instead of comparing text.
    const APIStatus* st = core::as<APIStatus>(got.error());
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->code, c.status);
    EXPECT_EQ(st->reason, c.reason);
  }
}

// The plugins here are shell scripts, so these cases run where a shell does; on Windows the
// plugin is started through the same process boundary, whose own tests run there.
#ifndef _WIN32
class ExecPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name depends on the process only, so tests in one process use the same path in turn.
    // TearDown removes it, which is what lets the next test count plugin runs from zero.
    dir_ = fs::temp_directory_path() / ("kube-exec-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A plugin that counts its runs, saves its environment and prints `output`.
  std::string plugin(const std::string& output, int exitCode = 0) {
    fs::path p = dir_ / "plugin.sh";
    // The runs file is appended to, while the others are overwritten and so describe the latest
    // run. The quoted heredoc delimiter keeps the shell from expanding anything in the output. The
    // exit comes last, so a plugin with a failing code has still printed its output.
    std::ofstream(p) << "#!/bin/sh\n"
                     << "echo run >> '" << (dir_ / "runs").string() << "'\n"
                     << "printf '%s' \"$KUBERNETES_EXEC_INFO\" > '" << (dir_ / "info").string()
                     << "'\n"
                     << "printf '%s' \"$PLUGIN_ENV\" > '" << (dir_ / "env").string() << "'\n"
                     << "printf '%s' \"$1\" > '" << (dir_ / "arg").string() << "'\n"
                     << "if [ -t 0 ]; then echo tty > '" << (dir_ / "stdin").string() << "'; fi\n"
                     << "cat <<'EOF'\n"
                     << output << "\nEOF\n"
                     << "exit " << exitCode << "\n";
    // A file written through a stream is not executable, and the runner starts it directly by its
    // path.
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  // One line is written per run. If the plugin was never started there is no file, the first
  // getline fails and the count is 0.
  int runs() {
    std::ifstream in(dir_ / "runs");
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
  // A missing file also reads as an empty string; the check that the plugin had no terminal relies
  // on that.
  std::string file(const char* name) {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // No token, password or certificate is set here, so credentials seen on a request must have come
  // from the plugin. The argument, the environment entry and the cluster info each end up in a
  // file that the script writes.
  RestConfig config(const std::string& command, const std::string& version) {
    RestConfig cfg;
    cfg.host = "https://k.example:6443";
    cfg.caData = "CA PEM";
    ExecConfig ex;
    ex.command = command;
    ex.args = {"--flag"};
    ex.env = {{"PLUGIN_ENV", "from-kubeconfig"}};
    ex.apiVersion = version;
    ex.provideClusterInfo = true;
    cfg.exec = ex;
    return cfg;
  }

  fs::path dir_;
};

TEST_F(ExecPluginTest, TokenIsUsedAndCachedUntilItExpires) {
  std::string cred = R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential",
    "status":{"token":"plugin-token","expirationTimestamp":"2030-01-01T00:00:00Z"}})";
  auto cfg = config(plugin(cred), "client.authentication.k8s.io/v1");
  auto http = std::make_shared<ScriptedHttp>();
  auto now = std::chrono::system_clock::from_time_t(1700000000);  // 2023
  ClientDeps deps{.http = http, .runner = sys::newProcessRunner()};
  // Captured by reference, so assigning to `now` moves the client's time while it keeps its cached
  // credential. The variable is declared before the client and therefore outlives it.
  deps.now = [&now] { return now; };
  auto client = *newClient(cfg, deps);

  ASSERT_TRUE(client->get({}, {"", "v1", "secrets"}, "n", "a"));
  ASSERT_TRUE(client->get({}, {"", "v1", "secrets"}, "n", "b"));
  // The clock stands in 2023 and the token lasts until 2030, so the second request reuses the
  // cached token and the script runs once.
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(http->header(0, "Authorization"), "Bearer plugin-token");
  EXPECT_EQ(http->header(1, "Authorization"), "Bearer plugin-token");

  auto info = nlohmann::json::parse(file("info"));
  EXPECT_EQ(info["kind"], "ExecCredential");
  EXPECT_EQ(info["apiVersion"], "client.authentication.k8s.io/v1");
  EXPECT_EQ(info["spec"]["interactive"], false);
  EXPECT_EQ(info["spec"]["cluster"]["server"], "https://k.example:6443");
  // The CA is held as plain PEM text in the config but handed to the plugin in base64.
  EXPECT_EQ(info["spec"]["cluster"]["certificate-authority-data"], encodeBase64("CA PEM"));
  EXPECT_EQ(file("env"), "from-kubeconfig");
  EXPECT_EQ(file("arg"), "--flag");
  EXPECT_EQ(file("stdin"), "");  // the plugin never gets a terminal

  // One second past the token's expiry, so the next request has to run the plugin again.
  now = *parseRFC3339("2030-01-01T00:00:01Z");
  ASSERT_TRUE(client->get({}, {"", "v1", "secrets"}, "n", "c"));
  EXPECT_EQ(runs(), 2);
  // Back in 2023 the cached token is valid by time again, so only the 401 can explain the third
  // run.
  now = std::chrono::system_clock::from_time_t(1700000000);

  // A refused credential is asked for again on the next request.
  http->answers.push_back({401, {}, ""});
  // The refused request itself fails and is not repeated: a second try would have met the default
  // 200. The following request then runs the plugin, which takes the count from 2 to 3.
  EXPECT_FALSE(client->get({}, {"", "v1", "secrets"}, "n", "d"));
  ASSERT_TRUE(client->get({}, {"", "v1", "secrets"}, "n", "e"));
  EXPECT_EQ(runs(), 3);
}

TEST_F(ExecPluginTest, ClientCertificateFromV1beta1) {
  std::string cred =
      R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential",
    "status":{"clientCertificateData":"CERT","clientKeyData":"KEY"}})";
  auto http = std::make_shared<ScriptedHttp>();
  auto client = *newClient(config(plugin(cred), "client.authentication.k8s.io/v1beta1"),
                           {.http = http, .runner = sys::newProcessRunner()});
  ASSERT_TRUE(client->get({}, {"", "v1", "secrets"}, "n", "a"));
  EXPECT_EQ(http->sent[0].tls.clientCertPem, "CERT");
  EXPECT_EQ(http->sent[0].tls.clientKeyPem, "KEY");
  // The status holds no token, so the certificate and key are the only credentials and no
  // Authorization header is added.
  EXPECT_EQ(http->header(0, "Authorization"), "");
}

// newClient succeeds in these cases, as the plugin is not run until the first request. That
// request then fails before anything reaches the transport.
TEST_F(ExecPluginTest, PluginFailures) {
  struct Case {
    std::string output;
    int exit;
    std::string want;
  };
  // The first case shows that a non-zero exit is reported ahead of what the output lacks. In the
  // version case the token is present, yet the mismatch alone is enough to refuse it.
  const std::vector<Case> cases = {
      {"{}", 3, "exec plugin: executable PLUGIN failed with exit status 3"},
      {"not json", 0, "exec plugin: decoding stdout: "},
      {R"({"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"x"}})",
       0,
       "exec plugin: exec plugin is configured to use API version client.authentication.k8s.io/v1, "
       "plugin returned version client.authentication.k8s.io/v1beta1"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential"})", 0,
       "exec plugin: exec plugin didn't return a status field"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{}})", 0,
       "exec plugin: exec plugin didn't return a token or cert/key pair"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"clientKeyData":"K"}})",
       0, "exec plugin: exec plugin returned only certificate or key, not both"},
  };
  for (const auto& c : cases) {
    std::string cmd = plugin(c.output, c.exit);
    auto http = std::make_shared<ScriptedHttp>();
    auto client = *newClient(config(cmd, "client.authentication.k8s.io/v1"),
                             {.http = http, .runner = sys::newProcessRunner()});
    auto got = client->get({}, {"", "v1", "secrets"}, "n", "a");
    ASSERT_FALSE(got) << c.output;
    std::string want = c.want;
    // The script's path holds the process id, so it is filled in at run time; 6 is the length of
    // "PLUGIN". The search minds case, so the lower-case "plugin" in the other messages is left
    // alone.
    if (auto p = want.find("PLUGIN"); p != std::string::npos) want.replace(p, 6, cmd);
    EXPECT_TRUE(got.error().text().starts_with(want)) << got.error().text();
    EXPECT_TRUE(http->sent.empty());
  }

  auto cfg = config("jelbo-no-such-plugin", "client.authentication.k8s.io/v1");
  // The hint is added after a blank line when the executable cannot be found.
  cfg.exec->installHint = "Install it from your cloud's tools.";
  auto got = (*newClient(cfg, {.http = std::make_shared<ScriptedHttp>(),
                               .runner = sys::newProcessRunner()}))
                 ->get({}, {"", "v1", "secrets"}, "n", "a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "exec plugin: executable jelbo-no-such-plugin not found\n\nInstall it from your "
            "cloud's tools.");
}
#endif  // !_WIN32

// Noon at +02:00 is 10:00 UTC, the same instant as the base, and ".5" adds 500 milliseconds. A
// zone is required, so a date and time without one is refused, as are a bare date and month 13.
TEST(ParseRFC3339, AcceptsOffsetsAndFractions) {
  auto base = *parseRFC3339("2024-05-01T10:00:00Z");
  EXPECT_EQ(*parseRFC3339("2024-05-01T12:00:00+02:00"), base);
  EXPECT_EQ(*parseRFC3339("2024-05-01T10:00:00.5Z") - base, std::chrono::milliseconds(500));
  for (const char* bad : {"2024-05-01", "2024-05-01T10:00:00", "2024-13-01T10:00:00Z", "x"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

}  // namespace
}  // namespace jelbo::kube
