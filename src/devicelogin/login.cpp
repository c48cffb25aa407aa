/*
 * Runs a device-code sign-in: it asks the server for a code, shows or opens the approval page,
 * then polls until the server gives a final answer, the code expires or the context ends. Both
 * requests go through post, which returns any HTTP status as a result and keeps errors for
 * requests that could not be encoded, sent or understood. Login relies on that split to decide
 * whether to stop or poll again. The opener, HTTP client, clock and sleep come from the options,
 * with defaults filled in first.
 */
#include "devicelogin/login.hpp"

#include <cmath>

#include "core/json.hpp"
#include "core/url.hpp"
#include "sys/process.hpp"

namespace jelbo::devicelogin {

using core::Error;
using core::fail;
using core::Json;
using namespace std::chrono_literals;

namespace {

struct Answer {
  int status = 0;
  net::Headers headers;
};

std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// POSTs `body` and decodes a successful answer into `out`.
core::Result<Answer> post(const core::Context& ctx, net::HttpClient& http, const std::string& url,
                          const Json& body, Json& out) {
  net::Request req;
  req.method = "POST";
  req.url = url;
  try {
    req.body = body.dump();
  } catch (const std::exception& e) {
    return fail(core::wrap(Error(core::jsonErrorText(e)), "encode request"));
  }
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.timeout = 30s;
  req.maxBody = 1 << 20;
  req.ctx = ctx;
  auto resp = http.send(req);
  if (!resp) return fail(core::wrapw(resp.error(), "reach the server at {}: %w", url));
  // An error status may come with a body that is not JSON, so only lower ones are parsed;
  // otherwise `out` stays untouched and the caller goes by the status.
  if (resp->status < 300) {
    auto parsed = core::parseJson(resp->body);
    if (!parsed) return fail(core::wrap(parsed.error(), "the server's answer was not understood"));
    out = std::move(*parsed);
  }
  return Answer{resp->status, std::move(resp->headers)};
}

std::string retryHint(const net::Headers& headers) {
  std::string v = net::headerValue(headers, "Retry-After");
  // Retry-After may also hold a date, which gives no hint. Nine digits at most keep std::stoll
  // from overflowing: "120" becomes " (try again in 120s)".
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
    return "";
  return fmt::format(" (try again in {}s)", std::stoll(v));
}

template <class T>
T member(const Json& j, const char* name) {
  // Value-initialised, so a number that readMember does not set is 0 rather than indeterminate.
  T v{};
  core::readMember(j, name, v);
  return v;
}

// The web origin when the approval page lives at another origin than the API server.
std::string webOrigin(const std::string& page, const std::string& server) {
  auto u = core::parseUrl(page);
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  std::string origin = u->scheme + "://" + u->hostPort();
  return origin == trimSlash(server) ? "" : origin;
}

}  // namespace

std::vector<std::string> browserCommand(const std::string& url) {
#if defined(_WIN32)
  // The shell's handler for the address's scheme, the one `start` would use, without a shell
  // that would read the address as a command line of its own.
  return {"rundll32", "url.dll,FileProtocolHandler", url};
#elif defined(__APPLE__)
  return {"open", url};
#else
  return {"xdg-open", url};
#endif
}

core::Status OpenBrowser(const std::string& url) {
  // Only web addresses are handed to the opener: a "file:" or other scheme from a hostile server
  // could otherwise start a local program.
  auto u = core::parseUrl(url);
  if (!u || (u->scheme != "https" && u->scheme != "http"))
    return fail(core::wrap(Error("not a web address"), "open the browser"));
  if (auto st = sys::startDetached(browserCommand(url)); !st)
    return fail(core::wrap(st.error(), "open the browser"));
  return {};
}

core::Result<Result> Login(const core::Context& ctx, Options opts) {
  // opts is a by-value copy, so filling in defaults does not change the caller's options.
  if (!opts.Open) opts.Open = OpenBrowser;
  if (!opts.HTTP) opts.HTTP = net::newHttpClient();
  if (!opts.Now) opts.Now = [] { return std::chrono::system_clock::now(); };
  if (!opts.Sleep)
    opts.Sleep = [](const core::Context& c, std::chrono::nanoseconds d) -> core::Status {
      if (!c.sleepFor(std::chrono::duration_cast<core::Context::Clock::duration>(d)))
        return fail(core::wrap(*c.err(), "sign-in cancelled"));
      return {};
    };
  auto say = [&](const std::string& text) {
    if (opts.Out) *opts.Out << text << std::flush;
  };
  std::string root = trimSlash(opts.Server) + "/api/v1";

  Json started;
  Json startReq = Json::object();
  startReq["clientName"] = opts.ClientName;
  auto a = TRY(post(ctx, *opts.HTTP, root + "/device-codes", startReq, started));
  // Tested ahead of the general check so that a server without this feature gets its own message.
  if (a.status == 503) return fail(ErrNotOffered);
  if (a.status != 201)
    return fail(core::userErrorf("could not start the sign-in: the server answered {}{}", a.status,
                                 retryHint(a.headers)));
  std::string deviceCode, userCode, page, expiresText;
  int64_t interval = 0;
  core::SysTime expiresAt;
  try {
    deviceCode = member<std::string>(started, "deviceCode");
    userCode = member<std::string>(started, "userCode");
    page = member<std::string>(started, "verificationUri");
    expiresText = member<std::string>(started, "expiresAt");
    interval = member<int64_t>(started, "interval");
  } catch (const std::exception& e) {
    return fail(
        core::wrap(Error(core::jsonErrorText(e)), "the server's answer was not understood"));
  }
  if (auto t = core::parseRFC3339(expiresText); t) {
    expiresAt = *t;
  } else {
    return fail(core::wrap(t.error(), "the server's answer was not understood"));
  }

  if (page.empty()) page = trimSlash(opts.Server) + "/device";
  std::string link = page + "?code=" + core::queryEscape(userCode);
  // A failed opener does not end the sign-in; the text for opening the address by hand is shown
  // instead.
  bool opened = opts.Browser && opts.Open(link).has_value();
  if (opened) {
    say(fmt::format(
        "Opening your browser to approve this sign-in.\nIf it does not open, go to:\n\n  {}\n\n",
        link));
  } else {
    say(fmt::format(
        "To sign in, open this address in any browser and approve it:\n\n  {}\n\nor go to "
        "{} and enter the code.\n\n",
        link, page));
  }
  auto left = std::chrono::duration<double>(expiresAt - opts.Now()).count();
  // Rounds to the nearest minute: with 899 seconds left, 14.98 shows as 15 where truncation would
  // show 14.
  long minutes = std::lround(left / 60.0);
  say(fmt::format("Code: {}   (expires in {} minutes)\nWaiting for approval...\n", userCode,
                  minutes));

  // At least one second, so an interval of zero or less cannot turn the loop into a busy one.
  auto every = std::chrono::seconds(std::max<int64_t>(interval, 1));
  Json pollReq = Json::object();
  pollReq["deviceCode"] = deviceCode;
  while (true) {
    // Sleeping comes first, so the server's interval also holds before the first poll, and every
    // `continue` below waits again. A cancelled sleep leaves Login here.
    TRY(opts.Sleep(ctx, every));
    // Polling goes on for 30 seconds past the expiry, since the local clock may run ahead of the
    // server's.
    if (opts.Now() > expiresAt + 30s) return fail(ErrExpired);
    Json polled;
    auto p = post(ctx, *opts.HTTP, root + "/device-tokens", pollReq, polled);
    if (!p) {
      // One lost or garbled answer is simply polled again, but a cancelled context also surfaces
      // as a failed request and has to end the loop.
      if (auto err = ctx.err()) return fail(core::wrap(*err, "sign-in cancelled"));
      continue;
    }
    if (p->status == 429) {
      // The increase is kept for later rounds: starting at 5 seconds, two such answers make it 9.
      every += 2s;
      continue;
    }
    if (p->status != 200)
      return fail(core::userErrorf("the server answered {} while waiting for approval{}", p->status,
                                   retryHint(p->headers)));
    std::string status, token, orgId, tokenId;
    int64_t newInterval = 0;
    try {
      status = member<std::string>(polled, "status");
      newInterval = member<int64_t>(polled, "interval");
      token = member<std::string>(polled, "token");
      orgId = member<std::string>(polled, "orgId");
      tokenId = member<std::string>(polled, "tokenId");
    } catch (const std::exception&) {
      // An answer we cannot read is treated like a failed poll.
      if (auto err = ctx.err()) return fail(core::wrap(*err, "sign-in cancelled"));
      continue;
    }
    // The server can lengthen the wait but not shorten it, so increases made after earlier answers
    // are kept.
    if (newInterval > 0 && std::chrono::seconds(newInterval) > every)
      every = std::chrono::seconds(newInterval);
    if (status == "pending") continue;
    if (status == "slow_down") {
      // Adds 5 seconds only when the answer names no interval; a named one was already weighed
      // above.
      if (newInterval <= 0) every += 5s;
      continue;
    }
    if (status == "approved") {
      if (token.empty())
        return fail(core::userError("the server approved the sign-in but sent no token"));
      return Result{token, orgId, tokenId, webOrigin(page, opts.Server)};
    }
    if (status == "denied") return fail(ErrDenied);
    if (status == "used")
      return fail(core::userError("this sign-in was already collected; run the command again"));
    // A status not matched above, including an empty one, ends the wait as expired.
    return fail(ErrExpired);
  }
}

}  // namespace jelbo::devicelogin
