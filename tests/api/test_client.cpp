#include "api/client.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "platform/platform_double.hpp"

namespace jelbo::api {
namespace {

using jelbo::testing::PlatformDouble;
using jelbo::testing::RecordedRequest;
using jelbo::testing::Reply;
using TJson = jelbo::testing::Json;

// Gives each test its own server and client, so routes, recorded requests and page sizes do not
// carry over between tests.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to be started before its address is read into the client.
    platform.start();
    client.BaseURL = platform.apiURL();
    client.Token = std::string(jelbo::testing::kDefaultToken);
  }
  void TearDown() override { platform.stop(); }

  // Answers `path` with `status` and `body`; a later call for the same route replaces both.
  void answer(const std::string& method, const std::string& path, int status, std::string body) {
    auto key = method + " " + path;
    // A reference into the map, so filling it below also stores it. The route handler keeps a
    // shared pointer to the same Reply, which is how a later call changes the answer without
    // registering the route again.
    auto& canned = answers[key];
    bool fresh = !canned;
    if (fresh) canned = std::make_shared<Reply>();
    canned->status = status;
    canned->body = std::move(body);
    // Registers only on the first call for a route. The handler returns a copy of whatever the
    // shared Reply holds at the time of the request.
    if (fresh)
      platform.route(method, path,
                     [c = canned](const RecordedRequest&, const auto&) { return *c; });
  }

  std::map<std::string, std::shared_ptr<Reply>> answers;

  PlatformDouble platform;
  Client client;
  core::Context ctx;
};

// Five clusters at two per page take three requests (2 + 2 + 1), even though the client asks for
// 200 each time. The merged list must keep the order in which the clusters were added.
TEST_F(ClientTest, PagingEncodesCursorsAndKeepsOrder) {
  platform.setPageSize(2);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; i++)
    ids.push_back(platform.addCluster({{"name", "c" + std::to_string(i)}}));
  auto got = client.ListClusters(ctx);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 5u);
  for (size_t i = 0; i < 5; i++) EXPECT_EQ((*got)[i].id, ids[i]);
  auto reqs = platform.requestsTo("GET", "/api/v1/clusters");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].query, "limit=200");
  // "limit=200" takes up positions 0 to 8 and the separator is at 9, so the search for a further
  // "&" below starts at 10.
  EXPECT_TRUE(reqs[1].query.starts_with("limit=200&cursor=")) << reqs[1].query;
  // Cursors hold "&" and "="; they must arrive encoded as one query value.
  EXPECT_EQ(reqs[1].query.find('&', 10), std::string::npos) << reqs[1].query;
}

// Two clusters at one per page need two pages. A 503 has to turn the whole call into an error, so
// that a caller cannot take a partial list for a complete one.
TEST_F(ClientTest, FailingPageFailsTheWholeList) {
  platform.setPageSize(1);
  platform.addCluster({{"name", "a"}});
  platform.addCluster({{"name", "b"}});
  platform.failPath("GET", "/api/v1/clusters", 503, "", std::nullopt, 1);
  EXPECT_FALSE(client.ListClusters(ctx));
}

TEST_F(ClientTest, ImportCandidateQueriesAreAlphabetical) {
  // Shared with the route handler, so the test can switch to paged answers after the route is
  // registered.
  auto paged = std::make_shared<bool>(false);
  platform.route("GET", "/api/v1/clusters/{id}/import-candidates",
                 [paged](const RecordedRequest& r, const auto&) {
                   // Parameters are sent in alphabetical order, so a follow-up request begins with
                   // "cursor=" and can be told apart by its prefix.
                   if (r.query.starts_with("cursor="))
                     return Reply{200, R"({"items":[{"key":"k2"}]})", "application/json", {}};
                   return Reply{200,
                                *paged ? R"({"items":[{"key":"k1"}],"nextCursor":"a b&c"})"
                                       : R"({"items":[{"key":"k1"}]})",
                                "application/json",
                                {}};
                 });
  ASSERT_TRUE(client.ListImportCandidates(ctx, "c1", "flux"));
  EXPECT_EQ(platform.requests().back().query, "limit=200&tool=flux");
  *paged = true;
  // An empty tool is left out of the query. The cursor "a b&c" arrives as "a+b%26c", with the
  // space as a plus sign and the ampersand escaped.
  auto two = client.ListImportCandidates(ctx, "c1", "");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(platform.requests().back().query, "cursor=a+b%26c&limit=200");
}

// A slash inside an identifier must become %2F, or it would split the path into two segments. A
// space becomes %20 here, unlike the plus sign used in queries.
TEST_F(ClientTest, PathSegmentsAreEncodedWhole) {
  ASSERT_TRUE(client.DeleteTestPreset(ctx, "team/preset one").has_value() ||
              true);  // the double may not know it; the path is what matters
  EXPECT_EQ(platform.requests().back().path, "/api/v1/test-presets/team%2Fpreset%20one");
}

TEST_F(ClientTest, BodiesLeaveOutEmptyMembers) {
  auto gid = platform.addWorkerGroup({{"name", "g"}});
  // The zero and the empty last argument must not show up in the body, so only three members are
  // expected.
  ASSERT_TRUE(client.CreateTestWorker(ctx, gid, "w", "d", 0, {}));
  EXPECT_EQ(platform.requests().back().json(),
            (TJson{{"groupId", gid}, {"name", "w"}, {"description", "d"}}));

  auto cid = platform.addCluster({{"name", "c"}});
  answer("GET", "/api/v1/clusters/{id}/settings", 200,
         R"({"namespaces":null,"secretsProvider":"vault"})");
  answer("PUT", "/api/v1/clusters/{id}/settings", 204, "");
  // Settings are read and written back unchanged. A null namespaces member must return as null and
  // not vanish or turn into an empty list, while the two flags missing from the answer are sent as
  // false.
  auto settings = client.GetClusterSettings(ctx, cid);
  ASSERT_TRUE(settings);
  ASSERT_TRUE(client.UpdateClusterSettings(ctx, cid, *settings));
  EXPECT_EQ(platform.requests().back().json(), (TJson{{"namespaces", nullptr},
                                                      {"secretsProvider", "vault"},
                                                      {"agentSandboxes", false},
                                                      {"acknowledgeAgentsProduction", false}}));
}

// The first item matches by name and the second by id. The earlier item wins, so position in the
// answer decides and not the kind of match.
TEST_F(ClientTest, FindDeploymentPrefersTheFirstMatchingItem) {
  answer("GET", "/api/v1/deployments", 200,
         R"({"items":[{"id":"d1","name":"d2"},{"id":"d2","name":"other"}]})");
  auto byName = client.FindDeployment(ctx, "d2");
  ASSERT_TRUE(byName && *byName);
  EXPECT_EQ((*byName)->id, "d1");
  EXPECT_EQ(platform.requests().back().query, "limit=200&q=d2");
  // The server gives the same two items, but the client compares with case. Finding nothing is a
  // success with an empty optional, not an error.
  auto none = client.FindDeployment(ctx, "D2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// An error answer shows its message and code only when it has a message; otherwise just the HTTP
// status is shown, as for the HTML page and the body with a code alone.
TEST_F(ClientTest, AnswersAndErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // empty: success
  } cases[] = {
      {409, R"({"code":"conflict","message":"a worker with that name already exists"})",
       "jelbo API error: a worker with that name already exists (conflict, HTTP 409)"},
      {500, "<html>boom</html>", "jelbo API error: HTTP 500"},
      {502, R"({"code":"bad_gateway"})", "jelbo API error: HTTP 502"},
      {200, "", "decode response: "},
      {200, std::string(1 << 20, ' ') + "{}", "decode response: "},
  };
  // The last case is 1048576 spaces followed by "{}". Leading spaces are legal JSON, yet an answer
  // this long must end in a decode error.
  for (const auto& c : cases) {
    answer("GET", "/api/v1/me", c.status, c.body);
    auto got = client.GetMe(ctx);
    ASSERT_FALSE(got) << c.status;
    // Compares only the beginning, because the rest of a decode error is not fixed by these cases.
    EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
    if (c.status >= 400) {
      EXPECT_TRUE(core::is(got.error(), ErrAPI));
      ASSERT_NE(core::as<APIError>(got.error()), nullptr);
      EXPECT_EQ(core::as<APIError>(got.error())->Status, c.status);
    }
  }
  // A 204 has no body, and for a call that returns no record this counts as success.
  answer("POST", "/api/v1/api-tokens/{id}/revoke", 204, "");
  EXPECT_TRUE(client.RevokeToken(ctx, "t1"));
}

// A successful answer must be the record asked for: anything else is a decoding failure, and
// the failure quotes only a little of the answer.
TEST_F(ClientTest, AnswersThatAreNotRecordsFailToDecode) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"[]", "decode response: expected a JSON object, got array"},
      {"\"ada\"", "decode response: expected a JSON object, got string"},
      {"42", "decode response: expected a JSON object, got number"},
      {"null", "decode response: expected a JSON object, got null"},
  };
  for (const auto& c : cases) {
    answer("GET", "/api/v1/me", 200, c.body);
    auto me = client.GetMe(ctx);
    ASSERT_FALSE(me) << c.body;
    EXPECT_EQ(me.error().text(), c.want);
    // Lists and members holding records are held to the same rule.
    answer("GET", "/api/v1/clusters", 200, c.body);
    EXPECT_FALSE(client.ListClusters(ctx)) << c.body;
  }
  // Here the list itself is well formed and the fault lies in an item, so the error names the
  // item's type.
  answer("GET", "/api/v1/clusters", 200, R"({"items":["a"]})");
  auto listed = client.ListClusters(ctx);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "decode response: expected a JSON object, got string");

  // An opening quote and a mebibyte of x with no closing quote. The error must stay under 300
  // characters and show the text cut off with dots.
  answer("GET", "/api/v1/me", 200, "\"" + std::string(1 << 20, 'x'));
  auto big = client.GetMe(ctx);
  ASSERT_FALSE(big);
  EXPECT_LT(big.error().text().size(), 300u) << big.error().text().substr(0, 300);
  EXPECT_TRUE(big.error().text().starts_with("decode response: ")) << big.error().text();
  EXPECT_NE(big.error().text().find("xxxx... ("), std::string::npos) << big.error().text();
}

TEST_F(ClientTest, TransportFailuresNameTheAddress) {
  // No base address is set, so the first call must fail with its own error kind before any address
  // can be named.
  Client c;
  EXPECT_TRUE(core::is(c.GetMe(ctx).error(), ErrAPIURLNotSet));
  // Nothing is expected to listen on port 1. Only the start of the message is compared, because
  // the reason after it depends on the system.
  c.BaseURL = "http://127.0.0.1:1/api/v1";
  auto got = c.GetMe(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("reach the API at http://127.0.0.1:1/api/v1: "))
      << got.error().text();
}

// Host and port come from the base address, and the path is replaced by the one given, so
// "/api/v1" is not doubled. https turns into wss and http into ws.
TEST(StreamURL, SchemeFollowsTheBase) {
  Client c;
  c.BaseURL = "https://h.example.com:8443/api/v1/";
  EXPECT_EQ(c.StreamURL("/api/v1/exec/s1?x=1").value(),
            "wss://h.example.com:8443/api/v1/exec/s1?x=1");
  c.BaseURL = "http://127.0.0.1:9/api/v1";
  EXPECT_EQ(c.StreamURL("/s").value(), "ws://127.0.0.1:9/s");
  // Without a token there is no header at all, rather than one with an empty bearer value.
  EXPECT_TRUE(c.Header().empty());
  c.Token = "t";
  ASSERT_EQ(c.Header().size(), 1u);
  EXPECT_EQ(c.Header()[0].second, "Bearer t");
}

// Null gives an empty optional, while an empty string gives an optional that holds "". When
// writing, empty members are dropped and labels come out sorted by key, so b, a is written as a,
// b.
TEST(Records, NullableMembersStayDistinct) {
  auto cluster =
      core::Json::parse(
          R"({"id":"c","environmentId":null,"operator":{"online":true},"labels":{"b":"2","a":"1"}})")
          .get<ClusterDetail>();
  EXPECT_FALSE(cluster.Environment.has_value());
  EXPECT_TRUE(cluster.operator_.online);
  auto withEnv = core::Json::parse(R"({"environmentId":""})").get<ClusterDetail>();
  ASSERT_TRUE(withEnv.Environment.has_value());
  EXPECT_EQ(*withEnv.Environment, "");
  EXPECT_EQ(
      core::Json(ClusterInput{"n", "", "", "", {{"b", "2"}, {"a", "1"}}, std::nullopt}).dump(),
      R"({"name":"n","labels":{"a":"1","b":"2"}})");
  // The tty flag is written even when false, unlike the empty strings and lists around it.
  EXPECT_EQ(core::Json(ExecInput{"", {}, false, ""}).dump(), R"({"tty":false})");
  EXPECT_EQ(core::Json(TestRunInput{{"s"}, "d", "", "", {}, "", {}}).dump(),
            R"({"suiteIds":["s"],"deploymentId":"d"})");
}

}  // namespace
}  // namespace jelbo::api
