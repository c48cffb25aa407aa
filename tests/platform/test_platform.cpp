// The platform double's own trickier behaviour: paging, authentication, device sign-in scripts,
// faults, and the state machines other tests lean on.
#include "platform/platform_double.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>

namespace jelbo::testing {
namespace {

using namespace std::chrono_literals;

// Percent-encodes a query component the way a careful client does.
std::string encode(std::string_view s) {
  std::string out;
  // The bytes are read as unsigned char because std::isalnum is undefined for negative values,
  // which a plain char could give for bytes above 127. Letters, digits and "-_.~" pass unchanged
  // and the rest become "%" and two uppercase hex digits, so "a&b=c" comes out as "a%26b%3Dc".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Gives each test a freshly started double and a client that speaks real HTTP to it, so no state
// carries over from one test to the next.
class PlatformDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The double has to be running before url() is asked for an address to connect to.
    dbl.start();
    client = std::make_unique<httplib::Client>(dbl.url());
    // Paths go out exactly as the tests spell them. Several tests depend on the difference between
    // "%2F" and "/", or between an encoded and a raw cursor, and automatic encoding would blur it.
    client->set_url_encode(false);
    client->set_read_timeout(5, 0);
    auth = {{"Authorization", "Bearer " + std::string(kDefaultToken)}};
  }

  // Both helpers send the default token. Tests about missing or other tokens call the client
  // directly instead.
  httplib::Result get(const std::string& path) { return client->Get(path, auth); }
  httplib::Result post(const std::string& path, const Json& body) {
    return client->Post(path, auth, body.dump(), "application/json");
  }
  // Dereferences the result, so the request must have been answered; a dropped connection has no
  // body to parse.
  static Json body(const httplib::Result& r) { return Json::parse(r->body); }

  PlatformDouble dbl;
  std::unique_ptr<httplib::Client> client;
  httplib::Headers auth;
};

TEST_F(PlatformDoubleTest, PagingFollowsEncodedCursorsAndHonoursLimit) {
  for (int i = 0; i < 5; ++i) dbl.addCluster({{"name", fmt::format("c{}", i)}});

  // A page size of 0 leaves the request's limit in charge; otherwise the smaller of the two wins.
  // Five clusters with limit 2 come as 2, 2, 1, and with page size 3 and limit 200 as 3, 2.
  struct Case {
    std::size_t pageSize;
    int limit;
    std::vector<std::size_t> pages;
  };
  for (const Case& tc : {Case{0, 200, {5}}, Case{0, 2, {2, 2, 1}}, Case{3, 200, {3, 2}}}) {
    SCOPED_TRACE(fmt::format("pageSize {} limit {}", tc.pageSize, tc.limit));
    dbl.setPageSize(tc.pageSize);
    std::vector<std::size_t> pages;
    std::vector<std::string> names;
    std::string cursor;
    // The first request carries no cursor, and later ones pass back the one just received. The
    // last page is recognised by an absent or empty nextCursor, which value() turns into "" and so
    // ends the loop.
    do {
      std::string path = fmt::format("/api/v1/clusters?limit={}", tc.limit);
      if (!cursor.empty()) path += "&cursor=" + encode(cursor);
      auto r = get(path);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body;
      Json page = body(r);
      pages.push_back(page["items"].size());
      for (const Json& c : page["items"]) names.push_back(c["name"]);
      cursor = page.value("nextCursor", "");
      if (!cursor.empty()) {
        // The cursor must contain characters that have a meaning in a query string, otherwise a
        // client that forgets to encode it would still page correctly and its mistake would stay
        // hidden.
        EXPECT_NE(cursor.find('&'), std::string::npos);
        EXPECT_NE(cursor.find('='), std::string::npos);
      }
    } while (!cursor.empty());
    EXPECT_EQ(pages, tc.pages);
    EXPECT_EQ(names, (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4"}));
  }

  // A cursor sent without encoding falls apart at its "&" and is refused.
  dbl.setPageSize(2);
  // With five clusters and two per page the first answer is sure to have a next cursor.
  std::string cursor = body(get("/api/v1/clusters?limit=200"))["nextCursor"];
  auto raw = get("/api/v1/clusters?limit=200&cursor=" + cursor);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 400);
  EXPECT_EQ(body(raw)["code"], "bad_cursor");
}

TEST_F(PlatformDoubleTest, TokensAreCheckedAndRevocationEndsThem) {
  // Sent without the auth headers, unlike the get() helper.
  auto none = client->Get("/api/v1/me");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(body(none)["code"], "unauthorized");
  EXPECT_EQ(get("/api/v1/health")->status, 200);  // open to all

  // The token is good here, so the answer is about the path: 404 and not 401.
  auto missing = get("/api/v1/no/such/thing");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(body(missing)["code"], "not_found");
  // The pattern leaves out "/api/v1" yet matches the full path, and "**" spans several segments,
  // here "such/thing". Unknown paths are logged too.
  EXPECT_EQ(dbl.requestsTo("GET", "/no/**").size(), 1u);

  // The request revokes the very token that authorises it. It still succeeds, but the next request
  // with that token gets 401, so nothing needing the default token can follow.
  auto revoke = client->Post(fmt::format("/api/v1/api-tokens/{}/revoke", kDefaultTokenId), auth, "",
                             "application/json");
  EXPECT_EQ(revoke->status, 204);
  EXPECT_EQ(get("/api/v1/me")->status, 401);
  EXPECT_EQ(dbl.state().revokedTokenIds, std::vector<std::string>{std::string(kDefaultTokenId)});
}

TEST_F(PlatformDoubleTest, RequestLogKeepsRawPathQueryHeadersAndBody) {
  dbl.addDeployment({{"id", "d1"}, {"name", "shop"}});
  // The space is already encoded, which lets the log show both forms: query keeps "sh%20op" as
  // sent, while queryParam() decodes it to "sh op".
  auto r = get("/api/v1/deployments?limit=200&q=sh%20op");
  ASSERT_TRUE(r);
  // The answer is not looked at; only the log entry and the recorded permission check matter
  // below.
  post("/api/v1/me/can-i", {{"permission", "deployment:exec"}, {"scope", nullptr}});

  auto log = dbl.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/api/v1/deployments");
  EXPECT_EQ(log[0].query, "limit=200&q=sh%20op");
  EXPECT_EQ(log[0].queryParam("q"), "sh op");
  // The lookup uses lower case although the client sent "Authorization", so header names are
  // matched without regard to case.
  EXPECT_EQ(log[0].header("authorization"), "Bearer " + std::string(kDefaultToken));
  EXPECT_EQ(log[0].status, 200);
  EXPECT_FALSE(log[0].hasHeader("REMOTE_ADDR"));  // only what the client sent
  EXPECT_EQ(log[1].json()["scope"], nullptr);
  EXPECT_EQ(dbl.state().permissionChecks.at(0)["permission"], "deployment:exec");

  dbl.clearRequests();
  EXPECT_TRUE(dbl.requests().empty());
}

TEST_F(PlatformDoubleTest, EncodedSlashStaysInsideOneSegment) {
  Json preset{{"name", "Unit"},
              {"spec", {{"container", {{"repository", "python"}}}, {"command", "pytest"}}}};
  // "%2F" must be decoded only after the path is split into segments. The preset then has the
  // single name "team/unit", which is the key it is stored under.
  auto put =
      client->Put("/api/v1/test-presets/team%2Funit", auth, preset.dump(), "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(dbl.state().presetBodies.count("team/unit"), 1u);

  // A dry run answers 204 where a real write answers 200, and leaves no preset behind.
  auto dryRun = client->Put("/api/v1/test-presets/other?dryRun=true", auth, preset.dump(),
                            "application/json");
  EXPECT_EQ(dryRun->status, 204);
  EXPECT_EQ(dbl.state().presetBodies.count("other"), 0u);

  // The encoded form finds the stored preset again, while a plain slash makes two segments and
  // reaches no preset.
  EXPECT_EQ(client->Delete("/api/v1/test-presets/team%2Funit", auth)->status, 204);
  EXPECT_EQ(client->Delete("/api/v1/test-presets/team/unit", auth)->status, 404);
}

// --- device sign-in ------------------------------------------------------------------------------

class DeviceFlowTest : public PlatformDoubleTest {
 protected:
  // Sent without a token, since a device that is signing in has none yet. Returns the device code
  // that poll() needs.
  std::string startCode() {
    auto r = client->Post("/api/v1/device-codes", Json{{"clientName", "laptop"}}.dump(),
                          "application/json");
    EXPECT_EQ(r->status, 201);
    Json started = body(r);
    EXPECT_FALSE(started["userCode"].get<std::string>().empty());
    return started["deviceCode"];
  }
  // Hands back the whole result so that callers can check error statuses and Retry-After as well
  // as the body.
  httplib::Result poll(const std::string& code) {
    return client->Post("/api/v1/device-tokens", Json{{"deviceCode", code}}.dump(),
                        "application/json");
  }
};

TEST_F(DeviceFlowTest, ScriptedPollsComeFirstThenApprovalIssuesAWorkingToken) {
  // Each poll uses up one entry, in order. An entry with only httpStatus set stands for a failing
  // answer, one with status set for a normal 200 reply.
  dbl.scriptDevicePolls({
      {.httpStatus = 429},
      {.status = "slow_down"},
      {.status = "slow_down", .interval = 10},
      {.httpStatus = 502, .retryAfter = "30"},
  });
  // Scripted polls count towards the six: polls 1 to 4 take the script, poll 5 finds it used up
  // and says "pending", and poll 6 is approved.
  dbl.approveDeviceAfterPolls(6);
  std::string code = startCode();

  // An empty interval means that the key must be missing from the reply, not merely zero or null.
  struct Want {
    int http;
    std::string status;
    std::optional<int> interval;
    std::string retryAfter;
  };
  for (const Want& w :
       {Want{429, "", {}, ""}, Want{200, "slow_down", {}, ""}, Want{200, "slow_down", 10, ""},
        Want{502, "", {}, "30"}, Want{200, "pending", {}, ""}}) {
    auto r = poll(code);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, w.http);
    EXPECT_EQ(r->get_header_value("Retry-After"), w.retryAfter);
    // Error answers are judged by status and Retry-After alone, so their bodies are not parsed.
    if (w.http != 200) continue;
    Json b = body(r);
    EXPECT_EQ(b["status"], w.status);
    if (w.interval)
      EXPECT_EQ(b["interval"], *w.interval);
    else
      EXPECT_FALSE(b.contains("interval"));
  }

  Json approved = body(poll(code));
  ASSERT_EQ(approved["status"], "approved");
  EXPECT_EQ(approved["orgId"], "org-1");
  std::string token = approved["token"];
  // Uses the issued token rather than the default one, which shows that approval registered it
  // with the double.
  auto me = client->Get("/api/v1/me", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(dbl.state().tokens.at(token), approved["tokenId"]);

  // An approved code yields its token once; a seventh poll reports it as used.
  EXPECT_EQ(body(poll(code))["status"], "used");
}

TEST_F(DeviceFlowTest, DenialExpiryAndUnknownCodes) {
  std::string refused = startCode();
  EXPECT_EQ(body(poll(refused))["status"], "pending");
  // Denial reaches a code that was already handed out and had just been pending.
  dbl.denyDevice();
  EXPECT_EQ(body(poll(refused))["status"], "denied");

  // A negative lifetime puts the expiry in the past from the start, so no waiting is needed. It
  // has to be set before startCode() creates the code.
  dbl.withState([](PlatformState& st) { st.device.expiresIn = -1s; });
  EXPECT_EQ(body(poll(startCode()))["status"], "expired");

  // A code that was never issued is a bad request, not a status inside a 200 reply.
  EXPECT_EQ(poll("dc_unknown")->status, 400);
}

TEST_F(DeviceFlowTest, ApprovalAfterADelay) {
  // The first poll has to arrive within these 150 ms to see "pending". The 200 ms sleep then
  // passes the delay, whether it is counted from this call or from the creation of the code.
  dbl.approveDeviceAfter(150ms);
  std::string code = startCode();
  EXPECT_EQ(body(poll(code))["status"], "pending");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(body(poll(code))["status"], "approved");
}

// --- faults ------------------------------------------------------------------------------------

TEST_F(PlatformDoubleTest, FailuresApplyTheirCountThenStop) {
  // The final argument is the count: two requests get 503 with Retry-After 7, and the third
  // reaches the normal handler and gets 200.
  dbl.failPath("GET", "/clusters", 503, R"({"code":"unavailable","message":"later"})", "7", 2);
  // "*" as the method matches the GETs below, and kAlways keeps the fault until it is cleared. The
  // pattern needs one more segment after "clusters", so the plain list is untouched.
  dbl.failPathWith("*", "/api/v1/clusters/*", 500, "internal", "boom", kAlways);
  for (int i = 0; i < 2; ++i) {
    auto r = get("/api/v1/clusters");
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->get_header_value("Retry-After"), "7");
    EXPECT_EQ(body(r)["message"], "later");
  }
  EXPECT_EQ(get("/api/v1/clusters")->status, 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/api/v1/clusters/abc")->status, 500);
  // "*" stays within a segment.
  EXPECT_EQ(get("/api/v1/clusters/abc/settings")->status, 404);
  dbl.clearFaults();
  // With the fault gone the normal answer shows through: no cluster "abc" was added, hence 404.
  EXPECT_EQ(get("/api/v1/clusters/abc")->status, 404);
  // Failed requests are still logged, with the status answered.
  EXPECT_EQ(dbl.requestsTo("GET", "/clusters").at(0).status, 503);
}

TEST_F(PlatformDoubleTest, DroppedAndDelayedConnections) {
  // No count is given, and the default is one: the first request is dropped and the next succeeds.
  dbl.closePath("GET", "/me");
  auto dropped = get("/api/v1/me");
  EXPECT_FALSE(dropped);
  // A dropped request is logged although no status was sent, which the log shows as 0.
  EXPECT_EQ(dbl.requestsTo("GET", "/me").at(0).status, 0);
  EXPECT_EQ(get("/api/v1/me")->status, 200);

  dbl.delayPath("GET", "/me", 1500ms);
  // Zero seconds plus 200,000 microseconds, far shorter than the 1500 ms delay, so the client
  // gives up first.
  client->set_read_timeout(0, 200'000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(get("/api/v1/me"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Stopping does not wait for the delay to run out.
  start = std::chrono::steady_clock::now();
  dbl.stop();
  // About 1.3 s of the delay is left when the client times out, so a stop that waited for it would
  // break the one-second bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// --- state machines
// ---------------------------------------------------------------------------------

TEST_F(PlatformDoubleTest, RunsStepThroughTheirScriptWhenRead) {
  std::string dep = dbl.addDeployment({{"name", "shop"}});
  std::string suite = dbl.addSuite({{"suite", {{"name", "smoke"}}}});
  // canRun false makes a suite that can be asked for but not started; its id comes back under
  // "skipped" and gets no run.
  dbl.addSuite({{"suite", {{"id", "locked"}, {"name", "locked"}}}, {"canRun", false}});
  // Taken by the next run created, so it must be queued before the post below.
  dbl.queueRunScript({{{"status", "running"}}, {{"status", "failed"}, {"message", "2 failed"}}});

  auto started =
      post("/api/v1/test-runs", {{"suiteIds", {suite, "locked"}}, {"deploymentId", dep}});
  ASSERT_EQ(started->status, 201) << started->body;
  Json batch = body(started);
  EXPECT_EQ(batch["skipped"], Json::array({"locked"}));
  std::string id = batch["runs"][0]["id"];
  // The creating request reports "queued" without using a script step; the first read then gives
  // "running".
  EXPECT_EQ(batch["runs"][0]["status"], "queued");

  std::vector<std::string> seen;
  // Each read moves the run one step on, and the last step repeats once the script is used up:
  // "running", "failed", "failed".
  for (int i = 0; i < 3; ++i) seen.push_back(body(get("/api/v1/test-runs/" + id))["run"]["status"]);
  EXPECT_EQ(seen, (std::vector<std::string>{"running", "failed", "failed"}));

  // The next run takes the default script.
  Json second = body(post("/api/v1/test-runs", {{"suiteIds", {suite}}, {"deploymentId", dep}}));
  std::string id2 = second["runs"][0]["id"];
  seen.clear();
  // Unlike the queued script, the default one begins with "queued", so four reads are needed to
  // reach "passed".
  for (int i = 0; i < 4; ++i)
    seen.push_back(body(get("/api/v1/test-runs/" + id2))["run"]["status"]);
  EXPECT_EQ(seen, (std::vector<std::string>{"queued", "starting", "running", "passed"}));
  // Runs are listed newest first, so a limit of one returns the second run.
  Json newest = body(get("/api/v1/test-runs?limit=1"));
  ASSERT_EQ(newest["items"].size(), 1u);
  EXPECT_EQ(newest["items"][0]["id"], id2);
}

TEST_F(PlatformDoubleTest, ImportScanStaysScanningForTheConfiguredReads) {
  std::string id = dbl.addCluster({{"name", "hub"}});
  ImportState imp;
  imp.scan = {{"state", "done"}, {"tools", {{{"tool", "argocd"}}}}};
  // The finished result is held back for two reads. The POST that requests the scan also answers
  // "scanning" but does not count as one of them, so the third GET is the first to say "done".
  imp.scanningPolls = 2;
  dbl.setImport(id, imp);

  auto requested = client->Post(fmt::format("/api/v1/clusters/{}/import-scans", id), auth, "",
                                "application/json");
  ASSERT_LT(requested->status, 300) << requested->body;
  EXPECT_EQ(body(requested)["state"], "scanning");
  std::vector<std::string> states;
  for (int i = 0; i < 3; ++i)
    states.push_back(body(get(fmt::format("/api/v1/clusters/{}/import-scan", id)))["state"]);
  EXPECT_EQ(states, (std::vector<std::string>{"scanning", "scanning", "done"}));
}

TEST_F(PlatformDoubleTest, WorkerNamesAreUniqueAndPatchesAreStrict) {
  std::string group = dbl.addWorkerGroup({{"name", "runners"}});
  Json created = body(
      post("/api/v1/test-workers", {{"groupId", group}, {"name", "box"}, {"description", ""}}));
  // No slots were sent, so this is the default. The token stands beside the worker object in the
  // reply, not inside it.
  EXPECT_EQ(created["worker"]["slots"], 2);
  EXPECT_FALSE(created["token"].get<std::string>().empty());

  // The same name in the same group is refused, even with the description left out.
  auto again = post("/api/v1/test-workers", {{"groupId", group}, {"name", "box"}});
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(body(again)["code"], "conflict");

  std::string path = "/api/v1/test-workers/" + created["worker"]["id"].get<std::string>();
  // Keys are matched by exact case, and an unknown one is refused rather than ignored, so a
  // misspelt field cannot pass as a successful change.
  auto patch = client->Patch(path, auth, Json{{"Slots", 4}}.dump(), "application/json");
  EXPECT_EQ(patch->status, 400);
  patch = client->Patch(path, auth, Json{{"slots", 4}}.dump(), "application/json");
  EXPECT_EQ(body(patch)["slots"], 4);
}

}  // namespace
}  // namespace jelbo::testing
