/*
 * Checks the worker's side of its HTTP protocol with the platform: how messages become JSON and
 * back, what each request carries, which error a bad answer gives, and when an end report is sent
 * again. The encoding and decoding tests work on strings alone, while the client tests set answers
 * on a local WorkerPlatform, call the client, then look at the result and at the requests the
 * platform saw. Retry waits go through an injected sleep function that records them, so a test of
 * many seconds of backoff runs at once. The expected error texts are compared word for word, and
 * isFinal itself works from such a text, so rewording a message affects more than its display.
 */
#include "worker/protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/chrono.h>

#include "net/http.hpp"
#include "worker/worker_platform.hpp"

namespace jelbo::worker {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::WorkerPlatform;

// The full text expected for a 401, shared by the heartbeat and end report tests; a change of the
// client's message has to be made here too.
constexpr const char* kRejected =
    "the server rejected the worker token — check JELBO_WORKER_TOKEN, or rotate it on the "
    "Workers page";

// Records the retry waits instead of sleeping them.
struct Waits {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  // The returned function captures this object's address, so the Waits must stay in place for as
  // long as the client may wait. It answers false once the context is done, which tells the client
  // to stop retrying; the wait is recorded even then.
  ProtocolClient::Sleep sleep() {
    return [this](const core::Context& ctx, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      return !ctx.done();
    };
  }
};

class ProtocolTest : public ::testing::Test {
 protected:
  WorkerPlatform platform;
  Waits waits;
  // Declared last because its initializer uses platform and waits; members are built in
  // declaration order and destroyed in reverse, so the client goes first. The extra slashes on the
  // base URL must not reach the request path: the tests look requests up as "/heartbeat".
  ProtocolClient client{platform.url() + "//", "wtok-secret", nullptr, waits.sleep()};
};

TEST(ProtocolEncoding, HeartbeatMembers) {
  HeartbeatIn in{.hostname = "build-7",
                 .os = "linux",
                 .arch = "amd64",
                 .version = "1.2.3",
                 .dockerVersion = "24.0.7",
                 .cpus = 8,
                 .memoryMb = 16384};
  // The whole object is compared, so the sandbox members must be absent while unset, whereas an
  // empty running list must still appear as [].
  EXPECT_EQ(json::parse(encodeHeartbeatIn(in)), json::parse(R"({
    "hostname": "build-7", "os": "linux", "arch": "amd64", "version": "1.2.3",
    "dockerVersion": "24.0.7", "cpus": 8, "memoryMb": 16384, "running": []})"));

  in.sandboxEngine = "podman";
  in.sandboxLevel = "reduced";
  in.sandboxNote = "no internal networks";
  in.running = {"r1", "r2"};
  // 2^40 is 1099511627776, beyond 32 bits, so a narrowing anywhere on the way to the JSON would
  // show.
  in.memoryMb = std::int64_t{1} << 40;
  json j = json::parse(encodeHeartbeatIn(in));
  EXPECT_EQ(j["sandboxEngine"], "podman");
  EXPECT_EQ(j["sandboxLevel"], "reduced");
  EXPECT_EQ(j["sandboxNote"], "no internal networks");
  EXPECT_EQ(j["running"], json::parse(R"(["r1","r2"])"));
  EXPECT_EQ(j["memoryMb"].get<std::int64_t>(), std::int64_t{1} << 40);
}

TEST(ProtocolEncoding, DoneReport) {
  // An exit code that was not set is written as an explicit null, which keeps it apart from 0, a
  // real success. An empty error and flags that are false are left out.
  struct Case {
    DoneIn in;
    const char* want;
  } cases[] = {
      {{}, R"({"exitCode": null})"},
      {{.exitCode = 0}, R"({"exitCode": 0})"},
      {{.exitCode = 137, .error = "out of memory"},
       R"({"exitCode": 137, "error": "out of memory"})"},
      {{.timedOut = true}, R"({"exitCode": null, "timedOut": true})"},
      {{.exitCode = 1, .cancelled = true}, R"({"exitCode": 1, "cancelled": true})"},
  };
  // Both sides are parsed first, so member order and spacing do not matter.
  for (const auto& c : cases) EXPECT_EQ(json::parse(encodeDoneIn(c.in)), json::parse(c.want));
}

TEST(ProtocolDecoding, JobMembersAndUnknownOnes) {
  // The members "somethingNew" and "more" are unknown to the decoder and must be skipped without
  // an error, so that a platform may add members without breaking this worker.
  auto jobs = decodeClaimOut(R"({"jobs": [{
    "runId": "r-1", "token": "rt", "image": "alpine:3", "dockerConfigJson": "{}",
    "command": "make test", "shell": true, "workingDir": "/src",
    "env": [{"name": "A", "value": "1"}, {"name": "B", "value": ""}],
    "secretEnvNames": ["A"], "resultsFormat": "junit", "resultsPath": "out/*.xml",
    "timeoutSeconds": 600, "cpus": "1.5", "memoryBytes": 8589934592, "sandbox": "reduced",
    "egressHosts": [{"host": "example.test", "ports": [443, 8443]}, {"host": "b.test"}],
    "somethingNew": {"x": 1}}], "more": true})");
  ASSERT_TRUE(jobs) << jobs.error().text();
  // Has to stop the test on failure, since front() on an empty vector is undefined.
  ASSERT_EQ(jobs->size(), 1u);
  const Job& j = jobs->front();
  EXPECT_EQ(j.runId, "r-1");
  EXPECT_EQ(j.token, "rt");
  EXPECT_EQ(j.image, "alpine:3");
  EXPECT_EQ(j.dockerConfigJson, "{}");
  EXPECT_EQ(j.command, "make test");
  EXPECT_TRUE(j.shell);
  EXPECT_EQ(j.workingDir, "/src");
  ASSERT_EQ(j.env.size(), 2u);
  EXPECT_EQ(j.env[0].name, "A");
  EXPECT_EQ(j.env[0].value, "1");
  EXPECT_EQ(j.env[1].name, "B");
  EXPECT_EQ(j.secretEnvNames, std::vector<std::string>{"A"});
  EXPECT_EQ(j.resultsFormat, "junit");
  EXPECT_EQ(j.resultsPath, "out/*.xml");
  EXPECT_EQ(j.timeoutSeconds, 600);
  EXPECT_EQ(j.cpus, "1.5");
  // 8589934592 is 2^33 (8 GiB), which does not fit a 32-bit integer.
  EXPECT_EQ(j.memoryBytes, 8589934592);
  EXPECT_EQ(j.sandbox, "reduced");
  ASSERT_EQ(j.egressHosts.size(), 2u);
  EXPECT_EQ(j.egressHosts[0].host, "example.test");
  EXPECT_EQ(j.egressHosts[0].ports, (std::vector<int>{443, 8443}));
  // A host given without "ports" decodes to an empty list, not to an error.
  EXPECT_TRUE(j.egressHosts[1].ports.empty());
}

TEST_F(ProtocolTest, RequestsCarryTokenAndJson) {
  platform.reply("/heartbeat", 200, R"({"workerId":"w-1","name":"box","group":"g","slots":3,
                                        "enabled":true,"stop":["r9"],"extra":1})");
  // The star matches any run id; the request is later looked up under its actual path,
  // /runs/r-7/progress.
  platform.reply("/runs/*/progress", 204, "");
  auto out = client.heartbeat({}, HeartbeatIn{.hostname = "h"});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->workerId, "w-1");
  EXPECT_EQ(out->name, "box");
  EXPECT_EQ(out->group, "g");
  EXPECT_EQ(out->slots, 3);
  EXPECT_TRUE(out->enabled);
  EXPECT_EQ(out->stop, std::vector<std::string>{"r9"});
  // A 204 without a body counts as success here.
  ASSERT_TRUE(client.progress({}, "r-7", "Pulling alpine:3"));

  auto beat = platform.seen("/heartbeat");
  ASSERT_EQ(beat.size(), 1u);
  EXPECT_EQ(beat[0].authorization, "Bearer wtok-secret");
  EXPECT_EQ(beat[0].contentType, "application/json");
  EXPECT_EQ(beat[0].body["running"], json::array());
  auto progress = platform.seen("/runs/r-7/progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].body, json::parse(R"({"message":"Pulling alpine:3"})"));
}

// An empty body and an empty object are both valid answers: missing members keep their zero
// values, so a heartbeat answered this way reads as not enabled with no slots.
TEST_F(ProtocolTest, EmptyRepliesAreZeroValues) {
  platform.reply("/heartbeat", 200, "");
  platform.reply("/claim", 200, "{}");
  auto beat = client.heartbeat({}, {});
  ASSERT_TRUE(beat) << beat.error().text();
  EXPECT_EQ(beat->workerId, "");
  EXPECT_EQ(beat->slots, 0);
  EXPECT_FALSE(beat->enabled);
  EXPECT_TRUE(beat->stop.empty());

  auto jobs = client.claim({}, 2);
  ASSERT_TRUE(jobs) << jobs.error().text();
  EXPECT_TRUE(jobs->empty());
  // The count given to claim() travels as "free".
  EXPECT_EQ(platform.seen("/claim").at(0).body, json::parse(R"({"free":2})"));
}

TEST_F(ProtocolTest, StatusErrors) {
  // For the 502 case, the body is 299 + 2 + 1048576 = 1048877 bytes, as "é" takes two bytes in
  // UTF-8. A cut after 300 bytes would split that character, so the quote ends after the 299
  // letters and the total size follows.
  struct Case {
    int status;
    std::string body;
    // The whole message, except for status 200, where it is a prefix because the JSON parser's own
    // wording follows. A quoted body is trimmed; an empty one leaves the space after the status.
    std::string want;
    // False for 401, which has an error of its own, and for a 200 whose body cannot be decoded.
    bool unexpected;
  } cases[] = {
      {401, "nope", kRejected, false},
      {404, "  run not found\n", "unexpected status: /heartbeat: 404 run not found", true},
      {500, "", "unexpected status: /heartbeat: 500 ", true},
      {302, "", "unexpected status: /heartbeat: 302 ", true},
      // An error page of megabytes is quoted short, cut on a character boundary.
      {502, std::string(299, 'a') + "é" + std::string(1 << 20, 'b'),
       "unexpected status: /heartbeat: 502 " + std::string(299, 'a') + "… (1048877 bytes)", true},
      {200, R"({"slots":"two"})", "decode /heartbeat: ", false},
      {200, "{not json", "decode /heartbeat: ", false},
      {200, R"(["a"])", "decode /heartbeat: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each pass relies on the new answer taking the place of the one set before for the same path.
    platform.reply("/heartbeat", c.status, c.body, "text/plain");
    auto out = client.heartbeat({}, {});
    ASSERT_FALSE(out);
    if (c.status == 200) {
      EXPECT_TRUE(out.error().text().starts_with(c.want)) << out.error().text();
    } else {
      EXPECT_EQ(out.error().text(), c.want);
    }
    EXPECT_EQ(core::is(out.error(), ErrUnexpectedStatus), c.unexpected);
    EXPECT_EQ(core::is(out.error(), ErrWorkerTokenRejected), c.status == 401);
  }
}

TEST_F(ProtocolTest, OverlongReplyIsCutBeforeDecoding) {
  // In full this is valid JSON of 8388619 bytes (8 MiB of x and 11 bytes around them), so a
  // decoding error can come only from the reply having been cut.
  platform.reply("/heartbeat", 200, R"({"name":")" + std::string(8 << 20, 'x') + R"("})");
  auto out = client.heartbeat({}, {});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().text().starts_with("decode /heartbeat: "));
  EXPECT_LT(out.error().text().size(), 1000u) << "the reply is quoted in the error";
}

// One answer of the platform to an end report.
struct DoneAnswer {
  int status;
  std::string retryAfter;  // none when empty
  std::string date;        // the answer's Date header, none when empty
};

// What came of one end report: attempts is counted by the platform, waits by the client's sleep,
// so a run of n attempts should show n - 1 waits.
struct DoneOutcome {
  core::Status st;
  size_t attempts;
  std::vector<std::chrono::nanoseconds> waits;
};

// Sends one end report to a platform that gives `answers` in turn, the last one again and again.
DoneOutcome reportTo(std::vector<DoneAnswer> answers) {
  // A platform and a Waits of its own for each call, so that counts and waits from one case do not
  // run into the next.
  WorkerPlatform peer;
  Waits w;
  ProtocolClient cl(peer.url(), "t", nullptr, w.sleep());
  // The handler captures by copy; the shared pointer lets its copies advance one counter, and the
  // atomic keeps that sound when requests are served on other threads.
  auto n = std::make_shared<std::atomic<size_t>>(0);
  peer.on("/runs/*/done", [=](const testing::Seen&, httplib::Response& res) {
    // With answers 429, 503, 200 the indexes go 0, 1, 2 and then stay at 2. At least one answer is
    // required, since size() - 1 would wrap around on an empty list.
    const DoneAnswer& a = answers[std::min((*n)++, answers.size() - 1)];
    res.status = a.status;
    if (!a.retryAfter.empty()) res.set_header("Retry-After", a.retryAfter);
    if (!a.date.empty()) res.set_header("Date", a.date);
  });
  auto st = cl.done({}, "r-1", DoneIn{.exitCode = 0});
  return {st, peer.count("/runs/r-1/done"), w.waits};
}

TEST_F(ProtocolTest, DoneRetries) {
  using std::chrono::seconds;
  // The waits double from one second, and the sixth, 32 by doubling, is held to 30. Seven waits
  // lie between the eight attempts made by default.
  const std::vector<std::chrono::nanoseconds> allWaits = {
      seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30), seconds(30)};
  struct Case {
    const char* name;
    std::vector<int> statuses;  // one per attempt; the last repeats
    size_t attempts;
    bool ok;
  } cases[] = {
      {"accepted at once", {200}, 1, true},
      {"token rejected", {401}, 1, false},
      {"run unknown", {404}, 1, false},
      {"bad request", {400}, 1, false},
      {"forbidden", {403}, 1, false},
      {"unprocessable", {422}, 1, false},
      {"server error until the end", {500}, 8, false},
      {"too many requests, then accepted", {429, 503, 200}, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DoneAnswer> answers;
    for (int status : c.statuses) answers.push_back({status, "", ""});
    auto [st, attempts, waits] = reportTo(answers);
    EXPECT_EQ(bool(st), c.ok);
    EXPECT_EQ(attempts, c.attempts);
    // Takes the first attempts - 1 waits: three attempts give 1 s and 2 s, a single one gives
    // none.
    std::vector<std::chrono::nanoseconds> want(allWaits.begin(),
                                               allWaits.begin() + (c.attempts - 1));
    EXPECT_EQ(waits, want);
    if (!st && c.statuses.back() == 401) {
      EXPECT_EQ(st.error().text(), kRejected);
    }
    if (!st && c.statuses.back() == 500) {
      EXPECT_EQ(st.error().text(), "unexpected status: /runs/r-1/done: 500 ");
    }
  }
}

// An answer that asks for a pause gets it before the next attempt, within the 30-second cap;
// the doubling waits go on from where they were.
TEST_F(ProtocolTest, DoneHonoursRetryAfter) {
  using std::chrono::seconds;
  // Serves as the answer's Date header, so a Retry-After date is measured from it and the result
  // does not depend on when the test runs: 01:00:09 less 01:00:00 is 9 s.
  const std::string date = "Tue, 05 Jan 2027 01:00:00 GMT";
  struct Case {
    const char* name;
    std::vector<DoneAnswer> answers;  // one per attempt, then 200
    // Each wait is the longer of the pause asked for and the current backoff, up to 30 s. Asked
    // for 3 s at first, the client waits 3 and not 1, then goes on with 2 and 4, as the asked
    // pause used up the first step. Asked for 1 s when the backoff stands at 4, it waits 4. An
    // unreadable or past value leaves the plain backoff, as does the header on a 500.
    std::vector<std::chrono::nanoseconds> waits;
  } cases[] = {
      {"seconds", {{429, "5", ""}}, {seconds(5)}},
      {"asked twice", {{429, "5", ""}, {429, "5", ""}}, {seconds(5), seconds(5)}},
      {"then plain failures",
       {{429, "3", ""}, {500, "", ""}, {502, "", ""}},
       {seconds(3), seconds(2), seconds(4)}},
      {"shorter than the backoff",
       {{500, "", ""}, {500, "", ""}, {429, "1", ""}},
       {seconds(1), seconds(2), seconds(4)}},
      {"unavailable", {{503, "7", ""}}, {seconds(7)}},
      {"capped", {{429, "120", ""}}, {seconds(30)}},
      {"huge", {{429, "99999999999999999999", ""}}, {seconds(30)}},
      {"date from the answer's own clock",
       {{429, "Tue, 05 Jan 2027 01:00:09 GMT", date}},
       {seconds(9)}},
      {"obsolete date forms",
       {{429, "Tuesday, 05-Jan-27 01:00:12 GMT", date}, {429, "Tue Jan  5 01:00:20 2027", date}},
       {seconds(12), seconds(20)}},
      {"date in the past", {{429, "Tue, 05 Jan 2027 00:59:00 GMT", date}}, {seconds(1)}},
      {"unreadable",
       {{429, "soon", ""}, {429, "-5", ""}, {429, "5s", ""}},
       {seconds(1), seconds(2), seconds(4)}},
      {"not a pause status", {{500, "9", ""}}, {seconds(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answers = c.answers;
    // The closing 200 ends the retries, so there is one wait for each answer listed in the case.
    answers.push_back({200, "", ""});
    auto outcome = reportTo(answers);
    EXPECT_TRUE(outcome.st);
    EXPECT_EQ(outcome.waits, c.waits);
  }

  // Without a Date header a date counts from this machine's clock.
  auto in = std::chrono::system_clock::now() + std::chrono::seconds(20);
  net::Response resp{.status = 429, .headers = {{"retry-after", ""}}};
  // HTTP dates hold whole seconds, so rounding down loses up to one second, and a little more time
  // passes before the clock is read again; hence the range of 18 to 20 below.
  resp.headers[0].second =
      fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", std::chrono::floor<std::chrono::seconds>(in));
  auto wait = net::retryAfter(resp, std::chrono::system_clock::now());
  ASSERT_TRUE(wait);
  EXPECT_GE(wait->count(), 18);
  EXPECT_LE(wait->count(), 20);
}

TEST(HttpDate, TheThreeForms) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  // Every form must give this same UTC time, including the one whose two-digit year 94 has to be
  // read as 1994.
  auto want = sys_days(1994y / November / 6) + 8h + 49min + 37s;
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "  Sun, 06 Nov 1994 08:49:37 GMT "}) {
    auto got = net::parseHttpDate(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // Refused are a missing or different zone, an unknown month, a day or hour that does not exist,
  // trailing text and the ISO form. Spaces around a good date, by contrast, are accepted above.
  for (const char* text : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 CET",
                           "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 25:49:37 GMT",
                           "Sun, 06 Nov 1994 08:49:37 GMT trailing", "1994-11-06T08:49:37Z"})
    EXPECT_FALSE(net::parseHttpDate(text)) << text;
}

TEST_F(ProtocolTest, RetryWaitEndsWithTheContext) {
  platform.reply("/runs/*/done", 503, "busy");
  core::Context ctx = core::Context::detached();
  // The sleep function cancels the caller's context during the first wait, as if the worker were
  // stopped right then, and reports the wait as broken off.
  ProtocolClient cl(platform.url(), "t", nullptr,
                    [&](const core::Context& c, std::chrono::nanoseconds) {
                      ctx.cancel();
                      return !c.done();
                    });
  auto st = cl.done(ctx, "r-2", {});
  ASSERT_FALSE(st);
  // The cancellation replaces the 503 as the reported error, still with the path in front.
  EXPECT_EQ(st.error().text(), "/runs/r-2/done: context canceled");
  EXPECT_TRUE(core::is(st.error(), core::ErrCanceled));
  EXPECT_EQ(platform.count("/runs/r-2/done"), 1u);
}

TEST_F(ProtocolTest, TransportFailureNamesThePathAndIsRetried) {
  int port;
  {
    // Lives just long enough to be given a port; once it is destroyed nothing should listen there,
    // and a connection fails.
    WorkerPlatform gone;
    // Searches from the end, because the first colon of the URL belongs to "http:".
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  Waits w;
  ProtocolClient cl("http://127.0.0.1:" + std::to_string(port), "t", nullptr, w.sleep());
  // The last argument limits the attempts to three, which leaves two waits between them.
  auto st = cl.done({}, "r-3", {}, 3);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("/runs/r-3/done: ")) << st.error().text();
  EXPECT_EQ(w.waits.size(), 2u);
}

// isFinal decides from the error's text, so the layout "unexpected status: path: code" matters to
// it. Of the statuses tried, 400, 403, 404 and 422 are final; 408, 409 and 429 are not, although
// they are client errors too. The 4040 case makes sure that the whole number is compared and not
// just its first three digits, and an error without a status is not final.
TEST(ProtocolIsFinal, OnlyTheFourClientStatuses) {
  struct Case {
    const char* text;
    bool final;
  } cases[] = {
      {"unexpected status: /claim: 400 bad", true},
      {"unexpected status: /claim: 403 ", true},
      {"unexpected status: /runs/x/done: 404 gone", true},
      {"unexpected status: /claim: 422 invalid", true},
      {"unexpected status: /claim: 408 ", false},
      {"unexpected status: /claim: 409 conflict", false},
      {"unexpected status: /claim: 429 ", false},
      {"unexpected status: /claim: 500 ", false},
      {"unexpected status: /claim: 4040 ", false},
      {"/claim: connection refused", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isFinal(core::Error(c.text)), c.final) << c.text;
}

}  // namespace
}  // namespace jelbo::worker
