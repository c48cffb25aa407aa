#include "net/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <cstring>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "net/pki.hpp"
#include "net/servers.hpp"

namespace jelbo::net {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testpeers::ServerRunner;
using testpeers::TestProxy;

// Echoes what arrived: the method, then each header as "name: value", then a blank line and the
// body.
void echo(const httplib::Request& req, httplib::Response& res) {
  std::string out = req.method + "\n";
  for (const auto& [name, value] : req.headers) out += name + ": " + value + "\n";
  out += "\n" + req.body;
  res.set_header("X-Custom-Header", "yes");
  res.set_header("Set-Cookie", "a=1");
  res.set_header("Set-Cookie", "b=2");
  res.set_content(out, "application/octet-stream");
}

// Waits up to `limit` for the test to end, so a stopped server never hangs on a slow handler.
void slowly(std::atomic<bool>& stopping, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!stopping && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
}

void addRoutes(httplib::Server& s, std::atomic<bool>& stopping) {
  for (auto method : {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put,
                      &httplib::Server::Delete, &httplib::Server::Patch})
    (s.*method)("/echo", echo);
  s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("status body", "text/plain");
  });
  s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
  });
  s.Get("/text", [](const httplib::Request&, httplib::Response& res) {
    std::string text;
    for (int i = 0; i < 2000; i++) text += "line " + std::to_string(i) + "\n";
    res.set_content(text, "text/plain");
  });
  s.Get("/slow", [&stopping](const httplib::Request&, httplib::Response& res) {
    slowly(stopping, 5000ms);
    res.set_content("late", "text/plain");
  });
  auto redirect = [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_header("Location", "/echo");
    res.set_header("X-Hop", "first");
  };
  s.Get(R"(/redirect/(\d+))", redirect);
  s.Post(R"(/redirect/(\d+))", redirect);
  s.Put(R"(/redirect/(\d+))", redirect);
  s.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  s.Put("/upload", [](const httplib::Request& req, httplib::Response& res) {
    unsigned long sum = 0;
    for (unsigned char c : req.body) sum = sum * 31 + c;
    res.set_content(std::to_string(req.body.size()) + " " + std::to_string(sum) + " " +
                        req.get_header_value("Content-Length") +
                        " expect=" + req.get_header_value("Expect"),
                    "text/plain");
  });
}

class HttpTest : public ::testing::Test {
 protected:
  HttpTest() {
    auto server = std::make_unique<httplib::Server>();
    addRoutes(*server, stopping_);
    runner_ = std::make_unique<ServerRunner>(std::move(server));
  }
  ~HttpTest() override {
    stopping_ = true;
    client_.reset();  // closes the connections it keeps open, which the server would wait for
    runner_.reset();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(runner_->port()) + path;
  }
  Request get(const std::string& path) const {
    Request r;
    r.url = url(path);
    return r;
  }
  // The echoed headers, one per line, for matching.
  static std::string echoedHeaders(const Response& r) {
    return r.body.substr(0, r.body.find("\n\n") + 1);
  }
  static std::string echoedBody(const Response& r) {
    return r.body.substr(r.body.find("\n\n") + 2);
  }

  std::shared_ptr<HttpClient> client_ = newHttpClient();
  std::atomic<bool> stopping_{false};
  std::unique_ptr<ServerRunner> runner_;
};

TEST_F(HttpTest, SendsHeadersAndBodyAndReturnsTheAnswerAsReceived) {
  Request req = get("/echo");
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}, {"X-Trace", "abc"}};
  req.body = R"({"a":1})";
  auto resp = client_->send(req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_THAT(echoedHeaders(*resp),
              AllOf(HasSubstr("POST\n"), HasSubstr("Content-Type: application/json\n"),
                    HasSubstr("X-Trace: abc\n"), HasSubstr("Content-Length: 7\n")));
  EXPECT_EQ(echoedBody(*resp), R"({"a":1})");
  EXPECT_EQ(resp->header("x-custom-header"), "yes");
  // Names keep their spelling and repeated headers all arrive, in order.
  std::vector<std::string> cookies;
  bool spelled = false;
  for (const auto& [name, value] : resp->headers) {
    if (name == "Set-Cookie") cookies.push_back(value);
    if (name == "X-Custom-Header") spelled = true;
  }
  EXPECT_TRUE(spelled);
  EXPECT_THAT(cookies, ::testing::ElementsAre("a=1", "b=2"));
}

TEST_F(HttpTest, SendsOnlyTheCallersHeadersForEachMethod) {
  struct Case {
    const char* method;
    const char* body;
    const char* contentLength;  // expected header line, or null for none
  } cases[] = {
      {"GET", "", nullptr},
      {"DELETE", "", nullptr},
      {"POST", "", "Content-Length: 0"},
      {"PUT", "x=1", "Content-Length: 3"},
      {"PATCH", "{}", "Content-Length: 2"},
      {"DELETE", "gone", "Content-Length: 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    Request req = get("/echo");
    req.method = c.method;
    req.body = c.body;
    auto resp = client_->send(req);
    ASSERT_TRUE(resp) << resp.error().text();
    std::string headers = echoedHeaders(*resp);
    EXPECT_THAT(headers, HasSubstr(std::string(c.method) + "\n"));
    EXPECT_EQ(echoedBody(*resp), c.body);
    if (c.contentLength)
      EXPECT_THAT(headers, HasSubstr(std::string(c.contentLength) + "\n"));
    else
      EXPECT_THAT(headers, Not(HasSubstr("Content-Length")));
    // None of libcurl's defaults leak out.
    EXPECT_THAT(headers, AllOf(Not(HasSubstr("Accept:")), Not(HasSubstr("Content-Type")),
                               Not(HasSubstr("Expect")), Not(HasSubstr("User-Agent"))));
  }
}

TEST_F(HttpTest, AnyStatusIsAResponse) {
  for (int status : {200, 204, 400, 404, 409, 500, 503}) {
    auto resp = client_->send(get("/status/" + std::to_string(status)));
    ASSERT_TRUE(resp) << status << ": " << resp.error().text();
    EXPECT_EQ(resp->status, status);
  }
  Request head = get("/status/404");
  head.method = "HEAD";
  auto resp = client_->send(head);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "");
}

TEST(StatusLine, TheReasonPhraseWhenTheCodeHasOne) {
  struct {
    int code;
    const char* line;
  } cases[] = {{200, "200 OK"},
               {404, "404 Not Found"},
               {511, "511 Network Authentication Required"},
               {299, "299"},
               {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(statusLine(c.code), c.line);
}

TEST_F(HttpTest, KeepsAtMostMaxBodyBytesWithoutFailing) {
  struct Case {
    std::size_t maxBody;
    std::size_t want;
  } cases[] = {{1000, 1000}, {0, 0}, {1 << 20, 1 << 20}, {(1 << 20) + 1, 1 << 20}};
  for (const auto& c : cases) {
    Request req = get("/big");
    req.maxBody = c.maxBody;
    auto resp = client_->send(req);
    ASSERT_TRUE(resp) << c.maxBody << ": " << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), c.want) << c.maxBody;
  }
}

TEST_F(HttpTest, DecodesGzipItAskedFor) {
  auto resp = client_->send(get("/text"));
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_THAT(resp->body,
              AllOf(::testing::StartsWith("line 0\n"), ::testing::EndsWith("line 1999\n")));
  EXPECT_EQ(resp->header("Content-Encoding"), "");

  Request own = get("/text");
  own.headers = {{"Accept-Encoding", "gzip"}};
  resp = client_->send(own);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->header("Content-Encoding"), "gzip");  // the caller decodes what it asked for
}

TEST_F(HttpTest, TimesOut) {
  Request req = get("/slow");
  req.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto resp = client_->send(req);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "request timed out after 200ms");
  EXPECT_LT(took, 2s);
}

TEST_F(HttpTest, CancellingTheContextFromAnotherThreadAbortsTheRequest) {
  Request req = get("/slow");
  req.ctx = core::Context::detached();
  std::thread canceller([ctx = req.ctx] {
    std::this_thread::sleep_for(150ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = client_->send(req);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "request canceled: context canceled");
  EXPECT_TRUE(core::is(resp.error(), core::ErrCanceled));
  EXPECT_LT(took, 1s);

  // A context that is already done sends nothing; a deadline reads as such.
  auto again = client_->send(req);
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::is(again.error(), core::ErrCanceled));
  Request late = get("/slow");
  late.ctx = core::Context().withTimeout(100ms);
  auto expired = client_->send(late);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(core::is(expired.error(), core::ErrDeadlineExceeded)) << expired.error().text();
}

TEST_F(HttpTest, FollowsRedirectsLikeBrowsers) {
  struct Case {
    const char* method;
    int status;
    const char* wantMethod;
    bool wantBody;
  } cases[] = {
      {"GET", 301, "GET", false},  {"GET", 302, "GET", false}, {"POST", 302, "GET", false},
      {"POST", 303, "GET", false}, {"PUT", 301, "GET", false}, {"POST", 307, "POST", true},
      {"PUT", 308, "PUT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    Request req = get("/redirect/" + std::to_string(c.status));
    req.method = c.method;
    if (std::string(c.method) != "GET") req.body = "payload";
    req.headers = {{"Authorization", "Bearer t"}};
    auto resp = client_->send(req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    std::string headers = echoedHeaders(*resp);
    EXPECT_THAT(
        headers,
        AllOf(HasSubstr(std::string(c.wantMethod) + "\n"), HasSubstr("Authorization: Bearer t\n"),
              HasSubstr("Referer: " + url("/redirect/" + std::to_string(c.status)))));
    EXPECT_EQ(echoedBody(*resp), c.wantBody ? "payload" : "");
    // Only the last answer's headers are returned.
    EXPECT_EQ(resp->header("X-Hop"), "");
    EXPECT_EQ(resp->header("Location"), "");
  }
}

TEST_F(HttpTest, DropsCredentialsWhenARedirectLeavesTheHost) {
  runner_->server().Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://localhost:" + std::to_string(runner_->port()) + "/echo");
  });
  Request req = get("/elsewhere");
  req.headers = {{"Authorization", "Bearer secret"}, {"X-Other", "kept"}};
  auto resp = client_->send(req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_THAT(echoedHeaders(*resp), AllOf(Not(HasSubstr("secret")), HasSubstr("X-Other: kept")));
}

TEST_F(HttpTest, StopsAfterTenRedirects) {
  auto resp = client_->send(get("/loop"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "stopped after 10 redirects");
}

TEST_F(HttpTest, ReportsTransportFailuresBriefly) {
  // A port that was free a moment ago refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int closedPort = ntohs(addr.sin_port);
  ::close(fd);

  struct Case {
    std::string url;
    std::string proxy;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/",
       "",
       {},
       "connect to 127.0.0.1:" + std::to_string(closedPort) + ": connection refused"},
      {url("/echo"),
       "http://127.0.0.1:" + std::to_string(closedPort),
       {},
       "connect to proxy 127.0.0.1:" + std::to_string(closedPort) + ": connection refused"},
      {"ftp://127.0.0.1/", "", {}, "unsupported protocol scheme \"ftp\""},
      {"http:///path", "", {}, "no Host in request URL"},
      {url("/echo"),
       "",
       {{"X-Bad", "a\r\nInjected: yes"}},
       "invalid header field value for \"X-Bad\""},
      {url("/echo"), "", {{"Bad Name", "x"}}, "invalid header field name \"Bad Name\""},
      // TLS asked of a server that speaks plain HTTP: said in words, not OpenSSL's.
      {"https://" + url("/echo").substr(7),
       "",
       {},
       "TLS handshake with " + url("").substr(7) + ": the server answered plain HTTP, not TLS"},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = c.url;
    req.proxy = c.proxy;
    req.headers = c.headers;
    auto resp = client_->send(req);
    ASSERT_FALSE(resp) << c.url;
    EXPECT_EQ(resp.error().text(), c.want);
  }
}

TEST_F(HttpTest, UploadsAFileAsTheBody) {
  auto path = std::filesystem::temp_directory_path() / ("net-upload-" + std::to_string(::getpid()));
  std::string content;
  for (int i = 0; i < 3 * 1024 * 1024; i++) content += static_cast<char>(i * 7 % 251);
  std::ofstream(path, std::ios::binary) << content;
  unsigned long sum = 0;
  for (unsigned char c : content) sum = sum * 31 + c;

  Request req = get("/upload");
  req.method = "PUT";
  req.bodyFile = path.string();
  req.body = "ignored";
  auto resp = client_->send(req);
  std::filesystem::remove(path);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, std::to_string(content.size()) + " " + std::to_string(sum) + " " +
                            std::to_string(content.size()) + " expect=");

  req.bodyFile = path.string() + ".missing";
  resp = client_->send(req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "open " + req.bodyFile + ": no such file or directory");
}

// Streamed bodies: a reader feeds an upload, a consumer takes a 2xx answer piece by piece, and
// either one's error ends the exchange with that error. Non-2xx answers stay in the body.
TEST_F(HttpTest, StreamsBodiesThroughTheCallersFunctions) {
  std::string content;
  for (int i = 0; i < 700000; i++) content += static_cast<char>(i * 7 % 251);
  unsigned long sum = 0;
  for (unsigned char c : content) sum = sum * 31 + c;
  std::size_t at = 0;
  Request up = get("/upload");
  up.method = "PUT";
  up.bodySize = content.size();
  up.bodyReader = [&](char* buf, std::size_t n) -> jelbo::core::Result<std::size_t> {
    n = std::min(n, content.size() - at);
    std::memcpy(buf, content.data() + at, n);
    at += n;
    return n;
  };
  auto resp = client_->send(up);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, std::to_string(content.size()) + " " + std::to_string(sum) + " " +
                            std::to_string(content.size()) + " expect=");

  up.bodyReader = [](char*, std::size_t) -> jelbo::core::Result<std::size_t> {
    return jelbo::core::fail(jelbo::core::Error("the archive went away"));
  };
  resp = client_->send(up);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "the archive went away");

  std::string got;
  Request down = get("/big");
  down.onBody = [&](std::string_view piece) -> jelbo::core::Status {
    got += piece;
    return {};
  };
  resp = client_->send(down);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(got, std::string(1 << 20, 'x'));
  EXPECT_EQ(resp->body, "");

  got.clear();
  down.url = url("/status/404");
  resp = client_->send(down);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "status body");
  EXPECT_EQ(got, "");

  down.url = url("/big");
  down.onBody = [](std::string_view) -> jelbo::core::Status {
    return jelbo::core::fail(jelbo::core::Error("disk full"));
  };
  resp = client_->send(down);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "disk full");
}

// Bodies held in memory arrive whole at every size, past the sizes of libcurl's buffers.
TEST_F(HttpTest, SendsLargeBodiesFromMemory) {
  for (std::size_t size :
       {std::size_t{65535}, std::size_t{65537}, std::size_t{300000}, std::size_t{3} << 20}) {
    std::string content;
    for (std::size_t i = 0; i < size; i++) content += static_cast<char>(i * 7 % 251);
    unsigned long sum = 0;
    for (unsigned char c : content) sum = sum * 31 + c;
    Request req = get("/upload");
    req.method = "PUT";
    req.body = content;
    auto resp = client_->send(req);
    ASSERT_TRUE(resp) << size << ": " << resp.error().text();
    EXPECT_EQ(resp->body, std::to_string(size) + " " + std::to_string(sum) + " " +
                              std::to_string(size) + " expect=")
        << size;
  }
}

TEST_F(HttpTest, SendsFromManyThreadsAtOnce) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; i++) {
        Request req = get("/echo");
        req.method = "POST";
        req.body = std::to_string(t * 100 + i);
        auto resp = client_->send(req);
        if (resp && echoedBody(*resp) == req.body) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 40);
}

// Connections stay open between requests with the default settings, and are closed whenever
// carrying on could mix answers up or hand one request's TLS setup to another.
TEST(HttpConnections, AreReusedOnlyWhenItIsSafe) {
  struct Step {
    std::string method, path;
    int status;
    std::string body;
    std::size_t maxBody = std::numeric_limits<std::size_t>::max();
    bool ownTls = false;
  };
  const Step ok{"GET", "/ok", 200, "ok"};
  const Step post{"POST", "/ok", 200, "ok"};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int connections;
  } cases[] = {
      {"plain requests share one", {ok, post, ok, {"GET", "/nope", 404, ""}, ok}, 1},
      {"a 204 with stray bytes is not reused", {{"GET", "/204-junk", 204, ""}, ok, ok}, 2},
      {"a connection the server dropped is replaced",
       {{"GET", "/drop", 200, "dropped"}, ok, ok},
       2},
      {"a HEAD answer is not reused", {{"HEAD", "/ok", 200, ""}, ok, ok}, 2},
      {"a body cut short is not reused", {{"GET", "/big", 200, "xxxx", 4}, ok}, 2},
      {"own TLS settings get own connections",
       {{"GET", "/ok", 200, "ok", std::numeric_limits<std::size_t>::max(), true},
        {"GET", "/ok", 200, "ok", std::numeric_limits<std::size_t>::max(), true},
        ok,
        ok},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testpeers::KeepAliveServer server;
    auto client = newHttpClient();
    for (const auto& step : c.steps) {
      Request req;
      req.method = step.method;
      req.url = server.url(step.path);
      req.maxBody = step.maxBody;
      if (step.ownTls) req.tls.caPem = "-----BEGIN CERTIFICATE-----\n";
      auto resp = client->send(req);
      ASSERT_TRUE(resp) << step.path << ": " << resp.error().text();
      EXPECT_EQ(resp->status, step.status) << step.path;
      EXPECT_EQ(resp->body, step.body) << step.path;
    }
    EXPECT_EQ(server.connections(), c.connections);
  }
}

// --- proxies ---

TEST_F(HttpTest, GoesThroughAnExplicitProxy) {
  TestProxy proxy;
  Request req;
  req.url = "http://upstream.test/api?x=1";
  req.proxy = proxy.url();
  req.headers = {{"X-Empty", ""}, {"X-Next", "1"}};
  auto resp = client_->send(req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "proxied GET http://upstream.test/api?x=1 HTTP/1.1");
  // An empty header value is still sent, in its place.
  EXPECT_THAT(proxy.requestHeads().at(0), HasSubstr("\r\nX-Empty:\r\nX-Next: 1\r\n"));

  // Even to loopback addresses, which the environment's proxy never handles.
  req.url = url("/echo");
  resp = client_->send(req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "proxied GET " + url("/echo") + " HTTP/1.1");
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A non-loopback IPv4 address of this machine, or empty.
std::string outsideAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) != 0) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST_F(HttpTest, HonoursTheEnvironmentsProxySettings) {
  TestProxy proxy;
  ScopedEnv env{{"HTTP_PROXY", proxy.url().c_str()},
                {"http_proxy", nullptr},
                {"NO_PROXY", nullptr},
                {"no_proxy", nullptr},
                {"HTTPS_PROXY", nullptr},
                {"https_proxy", nullptr}};
  auto resp = client_->send(Request{.url = "http://upstream.test/x"});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "proxied GET http://upstream.test/x HTTP/1.1");

  // Loopback goes direct.
  resp = client_->send(get("/status/204"));
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 204);

  // NO_PROXY sends a listed host direct.
  std::string outside = outsideAddress();
  if (outside.empty()) GTEST_SKIP() << "no non-loopback IPv4 address";
  std::atomic<bool> stopping{false};
  auto server = std::make_unique<httplib::Server>();
  addRoutes(*server, stopping);
  ServerRunner wide(std::move(server), "0.0.0.0");
  std::string target = "http://" + outside + ":" + std::to_string(wide.port()) + "/status/204";
  resp = client_->send(Request{.url = target});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "proxied GET " + target + " HTTP/1.1");
  ScopedEnv noProxy{{"NO_PROXY", ("example.com," + outside).c_str()}};
  resp = client_->send(Request{.url = target});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 204);
}

// --- TLS ---

class TlsTest : public HttpTest {
 protected:
  TlsTest()
      : ca_(testpki::issue("Test Root", nullptr)),
        otherCa_(testpki::issue("Other Root", nullptr)),
        clientCa_(testpki::issue("Client Root", nullptr)) {}

  // Starts a TLS server with a certificate for `sans`; with `requireClientCert` it asks for a
  // certificate from clientCa_.
  void startTls(const std::vector<std::string>& sans, bool requireClientCert = false) {
    leaf_ = testpki::issue("server", &ca_, sans);
    X509_STORE* clientStore = nullptr;
    if (requireClientCert) {
      clientStore = X509_STORE_new();
      X509_STORE_add_cert(clientStore, clientCa_.cert.get());
    }
    auto server =
        std::make_unique<httplib::SSLServer>(leaf_.cert.get(), leaf_.key.get(), clientStore);
    server->Get("/who", [](const httplib::Request& req, httplib::Response& res) {
      std::string sni, client;
      if (req.ssl) {
        if (const char* name = SSL_get_servername(req.ssl, TLSEXT_NAMETYPE_host_name)) sni = name;
        if (X509* peer = SSL_get1_peer_certificate(req.ssl)) {
          char cn[256] = {};
          X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
          client = cn;
          X509_free(peer);
        }
      }
      res.set_content("sni=" + sni + " client=" + client + " host=" + req.get_header_value("Host"),
                      "text/plain");
    });
    server->Get("/hop", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/who");
    });
    tls_ = std::make_unique<ServerRunner>(std::move(server));
  }
  std::string tlsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tls_->port()) + path;
  }

  testpki::Identity ca_, otherCa_, clientCa_, leaf_;
  std::unique_ptr<ServerRunner> tls_;
};

TEST_F(TlsTest, VerifiesTheServerAgainstTheGivenAuthorities) {
  startTls({"IP:127.0.0.1", "DNS:localhost"});
  struct Case {
    const char* name;
    TlsOptions tls;
    std::string errorPart;  // empty: succeeds
  } cases[] = {
      {"trusted CA", {.caPem = ca_.certPem}, ""},
      {"CA among others", {.caPem = otherCa_.certPem + ca_.certPem}, ""},
      {"other CA", {.caPem = otherCa_.certPem}, "certificate"},
      // The way to trust a certificate of one's own is named.
      {"system trust", {}, "set SSL_CERT_FILE to a PEM file that holds it)"},
      {"skip verification", {.insecureSkipVerify = true}, ""},
      {"name not in the certificate",
       {.caPem = ca_.certPem, .serverName = "elsewhere.test"},
       "elsewhere.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = tlsUrl("/who");
    req.tls = c.tls;
    auto resp = client_->send(req);
    if (c.errorPart.empty()) {
      ASSERT_TRUE(resp) << resp.error().text();
      EXPECT_EQ(resp->status, 200);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_THAT(resp.error().text(),
                  AllOf(::testing::StartsWith(
                            "TLS handshake with 127.0.0.1:" + std::to_string(tls_->port()) + ": "),
                        HasSubstr(c.errorPart)));
    }
  }
}

TEST_F(TlsTest, ServerNameReplacesTheURLHostInTheHandshakeOnly) {
  startTls({"DNS:api.cluster.test"});
  Request req;
  req.url = tlsUrl("/who");
  req.tls.caPem = ca_.certPem;
  auto resp = client_->send(req);
  ASSERT_FALSE(resp) << "the certificate does not name 127.0.0.1";

  req.tls.serverName = "api.cluster.test";
  std::string want = "sni=api.cluster.test client= host=127.0.0.1:" + std::to_string(tls_->port());
  resp = client_->send(req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, want);

  // A relative redirect stays on the same connection target.
  req.url = tlsUrl("/hop");
  resp = client_->send(req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, want);
}

TEST_F(TlsTest, PresentsAClientCertificateWhenAsked) {
  startTls({"IP:127.0.0.1"}, /*requireClientCert=*/true);
  Request req;
  req.url = tlsUrl("/who");
  req.tls.caPem = ca_.certPem;
  auto resp = client_->send(req);
  ASSERT_FALSE(resp) << "the server requires a client certificate";

  auto client = testpki::issue("robot", &clientCa_, {}, /*clientAuth=*/true);
  req.tls.clientCertPem = client.certPem;
  req.tls.clientKeyPem = client.keyPem;
  resp = client_->send(req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_THAT(resp->body, HasSubstr("client=robot"));

  req.tls.clientKeyPem = "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n";
  resp = client_->send(req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().text(), ::testing::StartsWith("load the client certificate: "));
}

TEST_F(TlsTest, TunnelsThroughAProxy) {
  startTls({"IP:127.0.0.1", "DNS:api.cluster.test"});
  TestProxy proxy;
  Request req;
  req.url = "https://api.cluster.test:" + std::to_string(tls_->port()) + "/who";
  req.tls.caPem = ca_.certPem;
  req.proxy = proxy.url();
  auto resp = client_->send(req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_THAT(resp->body, HasSubstr("sni=api.cluster.test"));
  EXPECT_THAT(proxy.requestLines(),
              ::testing::ElementsAre("CONNECT api.cluster.test:" + std::to_string(tls_->port()) +
                                     " HTTP/1.1"));

  ScopedEnv env{{"HTTPS_PROXY", proxy.url().c_str()}, {"NO_PROXY", nullptr}, {"no_proxy", nullptr}};
  req.proxy.clear();
  resp = client_->send(req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(proxy.requestLines().size(), 2u);
}

// The system's trust is read once per process, so these run the client in a fresh process with
// a clean environment.
std::string runProbe(const std::string& env, const std::string& url) {
  std::string cmd = "env -i " + env + " " + JELBO_NET_PROBE + " '" + url + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(TlsTest, SystemTrustComesFromTheEnvironmentOrTheDistribution) {
  startTls({"IP:127.0.0.1"});
  auto dir = std::filesystem::temp_directory_path() / ("net-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "hashed");
  std::ofstream(dir / "ca.pem") << ca_.certPem;
  char hashName[32];
  std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(ca_.cert.get()));
  std::ofstream(dir / "hashed" / hashName) << ca_.certPem;

  std::string url = tlsUrl("/who");
  EXPECT_EQ(runProbe("SSL_CERT_FILE=" + (dir / "ca.pem").string(), url),
            "200 sni= client= host=127.0.0.1:" + std::to_string(tls_->port()) + "\n");
  EXPECT_THAT(runProbe("SSL_CERT_DIR=" + (dir / "hashed").string(), url),
              ::testing::StartsWith("200 "));
  EXPECT_THAT(runProbe("SSL_CERT_FILE=" + (dir / "missing.pem").string(), url),
              AllOf(::testing::StartsWith("error: TLS handshake with 127.0.0.1:"),
                    HasSubstr("certificate")));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace jelbo::net
