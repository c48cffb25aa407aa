/*
 * Tests the agent's reporting client, its JSON encoder for log requests and the log shipper,
 * without a network. A fake transport records what the client sends and replies from a function
 * the test supplies, so checks look both at the returned error or value and at the recorded
 * requests. The log tests go one layer further: text written to the shipper is masked, cut into
 * numbered chunks and posted through the same client, then parsed back out of the recorded bodies.
 * Waits and tick lengths are chosen per test, so that either the timer or the amount of text
 * decides when something is sent.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "testagent/report.hpp"

namespace jelbo::testagent {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Answers requests from a function and records them.
class FakeHttp : public net::HttpClient {
 public:
  std::function<core::Result<net::Response>(const net::Request&)> answer = [](const net::Request&) {
    return net::Response{200, {}, "{}"};
  };
  // The request is recorded before the answer is computed, so attempts that fail are counted too.
  // The answer function is copied under the lock but called outside it, which lets it take locks
  // of its own, or run slowly, without blocking requests().
  core::Result<net::Response> send(const net::Request& req) override {
    std::function<core::Result<net::Response>(const net::Request&)> a;
    {
      std::lock_guard lock(mu);
      reqs.push_back(req);
      a = answer;
    }
    return a(req);
  }
  // Returns a copy, so a test can walk through the list while the log shipper is still adding
  // requests to it.
  std::vector<net::Request> requests() {
    std::lock_guard lock(mu);
    return reqs;
  }
  std::mutex mu;
  std::vector<net::Request> reqs;
};

// Shortens only the waits between attempts; the number of attempts stays at its default, which the
// retry test below pins at five. Tests that need a single attempt set it themselves.
ClientOptions fast() {
  ClientOptions o;
  o.firstWait = 1ms;
  o.maxWait = 4ms;
  return o;
}

TEST(Client, RetriesServerErrorsButNotClientErrors) {
  struct Case {
    int status;
    int wantAttempts;
  };
  // 429 is retried like the 5xx statuses although it is a 4xx one, while 400 and 404 end the call
  // after one request.
  for (auto tc : {Case{503, 5}, Case{429, 5}, Case{500, 5}, Case{400, 1}, Case{404, 1}}) {
    auto http = std::make_shared<FakeHttp>();
    // The blanks and the newline around the body check that the reply text is trimmed before it
    // goes into the error: "  nope \n" must come out as "nope".
    http->answer = [&](const net::Request&) { return net::Response{tc.status, {}, "  nope \n"}; };
    Client c("http://cb/api/v1/test-agent/runs/r", "tok", http, fast());
    auto st = c.post(core::Context(), "/finish", "{}");
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::is(st.error(), ErrServerRejected));
    EXPECT_EQ(st.error().text(),
              fmt::format("server rejected the request: /finish: {} nope", tc.status));
    EXPECT_EQ(http->requests().size(), static_cast<std::size_t>(tc.wantAttempts)) << tc.status;
  }
}

TEST(Client, RequestShapeAndTransportRetries) {
  auto http = std::make_shared<FakeHttp>();
  int calls = 0;
  http->answer = [&](const net::Request&) -> core::Result<net::Response> {
    // The first two calls fail in transport and the third succeeds, so exactly three requests are
    // recorded. The reply also carries a key named extra, which must not upset the parsing.
    if (++calls < 3) return core::fail(core::errorf("connection refused"));
    return net::Response{
        200, {}, R"({"files":[{"path":"a/b.txt","content":"x"}],"runInTestsDir":true,"extra":1})"};
  };
  Client c("http://cb/api/v1/test-agent/runs/r", "tok", http, fast());
  auto info = c.Start(core::Context(), "0.1.0", "box");
  ASSERT_TRUE(info) << info.error().text();
  ASSERT_EQ(info->files.size(), 1u);
  EXPECT_EQ(info->files[0].path, "a/b.txt");
  EXPECT_TRUE(info->runInTestsDir);
  auto reqs = http->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].url, "http://cb/api/v1/test-agent/runs/r/start");
  EXPECT_EQ(net::headerValue(reqs[2].headers, "Authorization"), "Bearer tok");
  EXPECT_EQ(net::headerValue(reqs[2].headers, "Content-Type"), "application/json");
  EXPECT_EQ(json::parse(reqs[2].body), (json{{"agentVersion", "0.1.0"}, {"host", "box"}}));
  EXPECT_EQ(reqs[2].timeout, 20s);

  // A transport failure on every attempt is returned as it is.
  http->answer = [](const net::Request&) -> core::Result<net::Response> {
    return core::fail(core::errorf("connection refused"));
  };
  auto st = c.post(core::Context(), "/heartbeat", "{}");
  ASSERT_FALSE(st);
  // No path is put in front here, unlike the error for a rejected request or for a context that
  // ended during the wait.
  EXPECT_EQ(st.error().text(), "connection refused");
}

TEST(Client, ContextEndingDuringBackoffStops) {
  auto http = std::make_shared<FakeHttp>();
  http->answer = [](const net::Request&) { return net::Response{503, {}, ""}; };
  ClientOptions slow;
  // The wait is far longer than the 50 ms the context allows, so the call can only end in time if
  // the wait itself is interrupted. One recorded request shows that no second attempt followed.
  slow.firstWait = 10s;
  Client c("http://cb", "tok", http, slow);
  auto ctx = core::Context().withTimeout(50ms);
  auto st = c.post(ctx, "/logs", "{}");
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::is(st.error(), core::ErrDeadlineExceeded));
  EXPECT_EQ(st.error().text(), "/logs: context deadline exceeded");
  EXPECT_EQ(http->requests().size(), 1u);
}

// A 200 reply whose body can't be parsed is still a success: Start yields no files and Heartbeat
// yields false, rather than an error.
TEST(Client, RepliesThatAreNotJsonCountAsEmpty) {
  auto http = std::make_shared<FakeHttp>();
  http->answer = [](const net::Request&) { return net::Response{200, {}, "<html>ok</html>"}; };
  Client c("http://cb", "tok", http, fast());
  auto info = c.Start(core::Context(), "v", "h");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->files.empty());
  auto cancel = c.Heartbeat(core::Context());
  ASSERT_TRUE(cancel);
  EXPECT_FALSE(*cancel);
}

TEST(Client, ResultsGoInSlicesOfAThousand) {
  auto http = std::make_shared<FakeHttp>();
  Client c("http://cb", "tok", http, fast());
  std::vector<Case> cases(2500, Case{"id", "s", "n", "passed"});
  // Only the first case gets these two values, so the checks below can compare a record that has
  // the keys with one that must leave them out. Zero durations and empty messages, in contrast,
  // are still written.
  cases[0].flaky = true;
  cases[0].retries = 2;
  ASSERT_TRUE(c.Results(core::Context(), cases));
  auto reqs = http->requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<std::size_t> sizes;
  for (auto& r : reqs) sizes.push_back(json::parse(r.body)["results"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
  auto first = json::parse(reqs[0].body)["results"];
  EXPECT_EQ(first[0], (json{{"testId", "id"},
                            {"suite", "s"},
                            {"name", "n"},
                            {"status", "passed"},
                            {"durationMs", 0},
                            {"message", ""},
                            {"failure", ""},
                            {"flaky", true},
                            {"retries", 2}}));
  EXPECT_FALSE(first[1].contains("flaky"));
  EXPECT_FALSE(first[1].contains("retries"));

  // The first failing slice ends the call.
  http->reqs.clear();
  http->answer = [](const net::Request&) { return net::Response{400, {}, ""}; };
  EXPECT_FALSE(c.Results(core::Context(), cases));
  // 400 is not retried, so one request means the slices after the first were never sent; with 2500
  // cases a full run would make three.
  EXPECT_EQ(http->requests().size(), 1u);
}

TEST(Client, FinishRecord) {
  auto http = std::make_shared<FakeHttp>();
  Client c("http://cb", "tok", http, fast());
  Finish never;
  never.error = "Couldn't start";
  ASSERT_TRUE(c.SendFinish(core::Context(), never));
  Finish done;
  done.exitCode = 124;
  done.timedOut = true;
  done.note = "n";
  ASSERT_TRUE(c.SendFinish(core::Context(), done));
  auto reqs = http->requests();
  // An unset exit code is written as an explicit null, while timedOut and note are left out when
  // they were not set. The second record shows the reverse: error is absent and the code is a
  // number.
  EXPECT_EQ(json::parse(reqs[0].body), (json{{"exitCode", nullptr}, {"error", "Couldn't start"}}));
  EXPECT_EQ(json::parse(reqs[1].body),
            (json{{"exitCode", 124}, {"timedOut", true}, {"note", "n"}}));
}

TEST(Client, ArtifactsAndPut) {
  auto http = std::make_shared<FakeHttp>();
  http->answer = [](const net::Request& r) -> core::Result<net::Response> {
    // The body is longer than the error may quote: of the 600 characters only the first 512 are
    // expected in the text.
    if (r.method == "PUT") return net::Response{403, {}, std::string(600, 'd')};
    return net::Response{200, {}, R"({"uploads":[{"path":"a.png","url":"https://store/1"}]})"};
  };
  Client c("http://cb", "tok", http, fast());
  auto ups = c.Artifacts(core::Context(), {{"a.png", "image/png", 10}, {"b", "", 3}});
  ASSERT_TRUE(ups);
  ASSERT_EQ(ups->size(), 1u);
  EXPECT_EQ((*ups)[0].url, "https://store/1");
  std::string png = ::testing::TempDir() + "a-" + std::to_string(::getpid()) + ".png";
  std::ofstream(png) << "0123456789";
  auto st = c.Put(core::Context(), "https://store/1", "image/png", png, 10);
  // Removed before the assertions, because a failing ASSERT leaves the function at once and would
  // leave the file behind. The recorded request holds only the path, so the later checks don't
  // need the file.
  std::remove(png.c_str());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "server rejected the request: upload: 403 " + std::string(512, 'd'));
  auto reqs = http->requests();
  ASSERT_EQ(reqs.size(), 2u);  // no retry of uploads
  EXPECT_EQ(json::parse(reqs[0].body),
            (json{{"files",
                   {{{"path", "a.png"}, {"contentType", "image/png"}, {"size", 10}},
                    {{"path", "b"}, {"size", 3}}}}}));
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].bodyFile, png);
  // The bearer token belongs to the agent's own server and must not travel to the upload URL.
  EXPECT_EQ(net::headerValue(reqs[1].headers, "Authorization"), "");
  EXPECT_EQ(net::headerValue(reqs[1].headers, "Content-Type"), "image/png");
  EXPECT_EQ(reqs[1].timeout, 600s);
}

// The upload declares the size that was offered; a file that changed since is not sent.
TEST(Client, PutSendsTheOfferedSizeOrNothing) {
  std::string path = ::testing::TempDir() + "put-" + std::to_string(::getpid()) + ".log";
  std::ofstream(path) << "0123456789";
  auto http = std::make_shared<FakeHttp>();
  Client c("http://cb", "tok", http, fast());
  ASSERT_TRUE(c.Put(core::Context(), "https://store/1", "", path, 10));
  ASSERT_EQ(http->requests().size(), 1u);
  EXPECT_EQ(http->requests()[0].bodyFile, path);
  // The file still holds 10 bytes but 7 are declared, so the call must fail before a request is
  // made; the count below stays at one.
  auto st = c.Put(core::Context(), "https://store/2", "", path, 7);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "upload: the file changed since it was offered: 7 bytes offered, "
            "10 bytes now");
  EXPECT_EQ(http->requests().size(), 1u);
  std::remove(path.c_str());
}

// Trailing zeros of the fraction are dropped, and with them the point: 120 ms gives .12, one
// nanosecond needs all nine digits, and a whole second has no fraction at all.
TEST(Rfc3339, FractionDigits) {
  using namespace std::chrono;
  sys_seconds base = sys_days{2024y / 3 / 5} + 7h + 8min + 9s;
  EXPECT_EQ(rfc3339Nano(base), "2024-03-05T07:08:09Z");
  EXPECT_EQ(rfc3339Nano(base + 120ms), "2024-03-05T07:08:09.12Z");
  EXPECT_EQ(rfc3339Nano(base + 1ns), "2024-03-05T07:08:09.000000001Z");
}

// The hand-written encoder of log requests must write exactly what the JSON library writes,
// including its replacement of invalid UTF-8.
TEST(LogsBody, MatchesTheJsonLibrary) {
  std::mt19937 rng(99);
  // The order matters: the six pieces that are not valid UTF-8 must stay last, since the long
  // rounds below leave them out by count. Joined at random they can also form valid text, for
  // example \xE2\x82 followed by \x80, so the encoder has to judge the joined bytes and not single
  // pieces.
  const std::string pieces[] = {"plain ascii text ",
                                "a longer run of plain text, past sixteen bytes ",
                                "\"",
                                "\\",
                                "\n",
                                "\t",
                                "\x01",
                                "\x1f",
                                "\x7f",
                                "/",
                                "\u00e9",
                                "\u20ac",
                                "\U0001F600",
                                "\xC0\x80",
                                "\xED\xA0\x80",
                                "\xF4\x90\x80\x80",
                                "\xE2\x82",
                                "\xFF",
                                "\x80"};
  auto library = [](const std::string& s) {
    // Non-ASCII characters are kept as they are, and the replace handler substitutes invalid bytes
    // where the default handler would throw.
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  for (int round = 0; round < 5000; ++round) {
    std::string s;
    // Zero pieces is a possible draw, so the empty string is covered as well.
    for (int i = 0, n = static_cast<int>(rng() % 12); i < n; ++i)
      s += pieces[rng() % std::size(pieces)];
    std::string got;
    appendJsonString(got, s);
    // The failure message escapes non-ASCII characters, so that differences in them are readable
    // in the test output.
    ASSERT_EQ(got, library(s)) << json(s).dump(-1, ' ', true, json::error_handler_t::replace);
  }
  // Long texts: runs that grow six-fold when escaped, runs of characters and of plain blocks,
  // each appended behind text already in the buffer.
  const std::string shapes[] = {std::string(100000, '\x01'), std::string(70001, '"'),
                                [] {
                                  std::string t;
                                  while (t.size() < 90000) t += "\u2022\u2022\u2022\u2022 ";
                                  return t;
                                }(),
                                std::string(49152, 'x') + "\n"};
  for (const std::string& shape : shapes) {
    // Starting with text in the buffer checks that the encoder appends and doesn't overwrite or
    // miscount what is already there.
    std::string got = "{\"text\":";
    appendJsonString(got, shape);
    ASSERT_EQ(got, "{\"text\":" + library(shape)) << shape.substr(0, 20);
  }
  // Every other long text is well-formed: the last six pieces are not UTF-8.
  for (int round = 0; round < 200; ++round) {
    std::string s;
    // Even rounds draw from the first 13 of the 19 pieces, odd rounds from all of them.
    const std::size_t choices = std::size(pieces) - (round % 2 == 0 ? 6 : 0);
    for (int i = 0, n = static_cast<int>(rng() % 4000); i < n; ++i) s += pieces[rng() % choices];
    std::string got;
    appendJsonString(got, s);
    ASSERT_EQ(got, library(s)) << "round " << round;
  }
  Chunk a{1, "stdout", "line \"one\"\n", "2024-03-05T07:08:09.12Z"};
  Chunk b{2, "agent", "jelbo: \u2022\n", "2024-03-05T07:08:09Z"};
  json want = {{"chunks",
                {{{"seq", 1}, {"stream", "stdout"}, {"text", a.text}, {"at", a.at}},
                 {{"seq", 2}, {"stream", "agent"}, {"text", b.text}, {"at", b.at}}}}};
  // The library keeps object keys sorted, so the hand-written body must put them in the order at,
  // seq, stream, text to be equal byte for byte.
  EXPECT_EQ(logsBody({&a, &b}), want.dump());
  EXPECT_EQ(logsBody({}), R"({"chunks":[]})");
}

// Collects the chunks the shipper sends.
struct LogSink {
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  // Gives one inner list per recorded request to /logs, failed attempts included, so a chunk that
  // was sent again appears in more than one list.
  std::vector<std::vector<json>> batches() {
    std::vector<std::vector<json>> out;
    for (auto& r : http->requests()) {
      if (!r.url.ends_with("/logs")) continue;
      std::vector<json> b;
      json body = json::parse(r.body);
      for (auto& c : body["chunks"]) b.push_back(c);
      out.push_back(b);
    }
    return out;
  }
};

TEST(Logs, CutsIntoChunksWithoutSplittingCharacters) {
  LogSink sink;
  ClientOptions o = fast();
  o.attempts = 1;
  Client c("http://cb", "tok", sink.http, o);
  // With a tick of one hour the timer plays no part; chunks leave because a buffer is full or
  // because Close ships the rest.
  Logs logs(core::Context(), c, Mask(), 1h);
  logs.Write("agent", "jelbo: hi\n");
  // 102,400 bytes give two full chunks of 49,152 and a rest of 4,096.
  logs.Write("stdout", std::string(100 * 1024, 'a'));
  // 49,151 ASCII bytes, then a three-byte character across the limit.
  logs.Write("stderr", std::string(49151, 'b') + "\u20ac" + "tail");
  logs.Close(core::Context());
  std::vector<json> all;
  for (auto& b : sink.batches()) all.insert(all.end(), b.begin(), b.end());
  ASSERT_EQ(all.size(), 6u);
  std::vector<std::pair<std::string, std::size_t>> shape;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Numbers start at 1 and run on across streams and requests, not per stream.
    EXPECT_EQ(all[i]["seq"], i + 1);
    shape.emplace_back(all[i]["stream"], all[i]["text"].get<std::string>().size());
  }
  EXPECT_EQ(shape, (std::vector<std::pair<std::string, std::size_t>>{{"agent", 10},
                                                                     {"stdout", 49152},
                                                                     {"stdout", 49152},
                                                                     {"stdout", 4096},
                                                                     {"stderr", 49151},
                                                                     {"stderr", 7}}));
  // The character would occupy bytes 49,151 to 49,153, past the limit of 49,152, so the chunk ends
  // one byte early and the next one starts with all three bytes: 3 + 4 = 7.
  EXPECT_EQ(all[5]["text"], "\u20actail");
  EXPECT_TRUE(all[0]["at"].get<std::string>().ends_with("Z"));
}

TEST(Logs, ShortWritesWaitForTheTickFullBuffersShipAtOnce) {
  LogSink sink;
  Client c("http://cb", "tok", sink.http, fast());
  Logs logs(core::Context(), c, Mask(), 500ms);
  logs.Write("stdout", "short\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(sink.batches().empty());
  logs.Write("stdout", std::string(49152, 'x'));
  // Polls for about 200 ms at least; together with the 100 ms sleep this normally ends before the
  // 500 ms tick, so a batch seen here was triggered by the full buffer.
  for (int i = 0; i < 100 && sink.batches().empty(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(sink.batches().size(), 1u);  // well before the tick
  // The six bytes written first go out along with the large write; together they exceed one chunk,
  // hence two.
  EXPECT_EQ(sink.batches()[0].size(), 2u);
  logs.Close(core::Context());
}

TEST(Logs, FailedChunksKeepTheirPlaceAndNumbers) {
  LogSink sink;
  bool down = true;
  // Guards down, which the answer function reads while the shipper is sending and the test changes
  // later.
  std::mutex mu;
  sink.http->answer = [&](const net::Request&) {
    std::lock_guard lock(mu);
    return net::Response{down ? 503 : 200, {}, "{}"};
  };
  ClientOptions o = fast();
  // One attempt per send, so a failed tick ends quickly and leaves its chunk pending.
  o.attempts = 1;
  Client c("http://cb", "tok", sink.http, o);
  Logs logs(
      core::Context(), c,
      [](std::string_view t) {
        std::string s(t);
        if (auto p = s.find("pw"); p != s.npos) s.replace(p, 2, "**");
        return s;
      },
      1ms);
  std::vector<std::pair<std::string, std::string>> echoed;
  logs.Echo = [&](const std::string& s, std::string_view t) { echoed.emplace_back(s, t); };
  // While the server is down every tick cuts one more chunk and fails to send it.
  logs.Write("agent", "pw line\n");
  for (std::size_t i = 1; i <= 250; ++i) {
    // Waiting until the previous line is a pending chunk of its own keeps two lines from being
    // merged into one, which would spoil the exact counts below.
    for (int k = 0; k < 2000 && logs.pendingCount() < i; ++k) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(logs.pendingCount(), i);
    logs.Write("stdout", fmt::format("line {}\n", i));
  }
  for (int k = 0; k < 2000 && logs.pendingCount() < 251; ++k) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard lock(mu);
    down = false;
  }
  logs.Close(core::Context());
  auto batches = sink.batches();
  ASSERT_GE(batches.size(), 4u);
  // The 251 pending chunks go out at most 100 to a request, so the last three requests are the
  // successful ones. The fourth required above is at least one failed attempt.
  std::size_t firstOk = batches.size() - 3;
  std::vector<std::size_t> sizes;
  for (std::size_t i = firstOk; i < batches.size(); ++i) sizes.push_back(batches[i].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 51}));
  // The successful requests start with the chunk every failed one started with.
  EXPECT_EQ(batches[0][0], batches[firstOk][0]);
  EXPECT_EQ(batches[firstOk][0]["seq"], 1);
  EXPECT_EQ(batches[firstOk][0]["text"], "** line\n");
  EXPECT_EQ(batches.back().back()["seq"], 251);
  EXPECT_EQ(batches.back().back()["text"], "line 250\n");
  // Echo receives the masked text, the same as the server does.
  EXPECT_EQ(echoed.front(), (std::pair<std::string, std::string>{"agent", "** line\n"}));
  EXPECT_EQ(logs.pendingCount(), 0u);
  // Writes after the final ship are not sent.
  logs.Write("stdout", "late");
  EXPECT_EQ(sink.batches().size(), batches.size());
}

}  // namespace
}  // namespace jelbo::testagent
