/*
 * Runs a loopback HTTP server that plays the platform API for tests. The handler installed by
 * start() logs a request, lets dispatch work out the reply, then notes the status in the log and
 * tells the observer. dispatch tries queued faults first, then routes added by the test, then
 * built-in endpoints under the API root, then plain downloads. Request threads and the setters
 * share one Impl under its mutex; built-in handlers and withState callbacks run with that mutex
 * held, while custom routes and the observer run without it. State may be set up before start(),
 * and stop() joins the server thread before anything it uses is freed.
 */
#include "platform/platform_double.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <random>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

#include "platform/double_impl.hpp"

namespace jelbo::testing {

namespace {

constexpr std::string_view kApiRoot = "/api/v1";

bool equalsNoCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be, hence
           // the cast.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// An empty method or "*" stands for any method; otherwise case is ignored, so "get" matches "GET".
bool methodMatches(std::string_view want, std::string_view got) {
  return want.empty() || want == "*" || equalsNoCase(want, got);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 tells percentDecode that the escape is malformed and must be left as text.
  return -1;
}

// Glob match where "*" stays within one segment and "**" crosses segments.
bool globMatch(std::string_view pat, std::string_view text) {
  // The whole text has to be used up: a pattern does not match as a mere prefix.
  if (pat.empty()) return text.empty();
  // Tested before the single star, or "**" would be read as two stars that both stop at a slash.
  if (pat.starts_with("**")) {
    for (std::size_t i = 0; i <= text.size(); ++i)
      if (globMatch(pat.substr(2), text.substr(i))) return true;
    return false;
  }
  if (pat[0] == '*') {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (globMatch(pat.substr(1), text.substr(i))) return true;
      if (i < text.size() && text[i] == '/') break;
    }
    return false;
  }
  return !text.empty() && pat[0] == text[0] && globMatch(pat.substr(1), text.substr(1));
}

// Cuts the root only at a segment boundary: "/api/v1/runs" becomes "/runs" and "/api/v1" becomes
// empty, but "/api/v10/runs" stays whole.
std::string stripApiRoot(std::string_view path) {
  if (path.starts_with(kApiRoot) &&
      (path.size() == kApiRoot.size() || path[kApiRoot.size()] == '/'))
    return std::string(path.substr(kApiRoot.size()));
  return std::string(path);
}

// Drops the client's connection without an answer: the server's own socket is found by the
// connection's two ports and shut down, so the answer written afterwards goes nowhere.
#ifdef _WIN32
// Windows has no list of a process's sockets: socket handles are small multiples of four, so
// the candidates are tried in turn.
void dropConnection(const httplib::Request& req) {
  for (SOCKET fd = 4; fd < 1 << 16; fd += 4) {
    sockaddr_storage local{}, peer{};
    int ll = sizeof local, pl = sizeof peer;
    // Handles that are not sockets fail here and are passed over.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    auto* l = reinterpret_cast<sockaddr_in*>(&local);
    auto* p = reinterpret_cast<sockaddr_in*>(&peer);
    // Accepted connections share the server's local port, so the remote port is needed to tell
    // them apart. A client socket in the same process has the two ports the other way round and
    // does not match.
    if (ntohs(l->sin_port) == req.local_port && ntohs(p->sin_port) == req.remote_port) {
      shutdown(fd, SD_BOTH);
      break;
    }
  }
}
#else
void dropConnection(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor opened for this listing
    // itself.
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    // A listening socket has no peer, so it drops out here.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    auto* l = reinterpret_cast<sockaddr_in*>(&local);
    auto* p = reinterpret_cast<sockaddr_in*>(&peer);
    if (ntohs(l->sin_port) == req.local_port && ntohs(p->sin_port) == req.remote_port) {
      // The socket is shut down but not closed: the server library still owns the descriptor, and
      // closing it here would free its number for reuse while the library goes on using it.
      shutdown(static_cast<int>(fd), SHUT_RDWR);
      break;
    }
  }
  closedir(dir);
}
#endif

std::optional<std::string> bearerToken(const RecordedRequest& rec) {
  std::string auth = rec.header("Authorization");
  constexpr std::string_view prefix = "Bearer ";
  // The scheme is matched with its exact case and one space; anything else counts as no token,
  // which dispatch answers with 401.
  if (!auth.starts_with(prefix)) return std::nullopt;
  return auth.substr(prefix.size());
}

void writeReply(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  // An empty 204 gets neither content nor a content type; other replies go through set_content
  // even when the body is empty.
  if (!reply.body.empty() || reply.status != 204) res.set_content(reply.body, reply.contentType);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Free helpers

std::string percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two characters after the "%", so a cut-off "%4" at the end is copied as it
    // is, and so is "%zz".
    if (c == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2F" hi is 2 and lo is 15, giving 47, the slash. The two digits are skipped here
        // and the loop's own step passes the "%".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // Only query text is decoded with plusIsSpace on; in a path segment a plus stays a plus.
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

bool pathMatches(std::string_view pattern, std::string_view path) {
  return globMatch(pattern, path) || globMatch(pattern, stripApiRoot(path));
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  // The Windows function takes the result first and the time second, the reverse of gmtime_r.
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  // The time is UTC without fractions; tm_year counts from 1900 and tm_mon from 0.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string nowText() {
  return rfc3339(std::chrono::system_clock::now());
}

// The counter is shared by all prefixes and by newUuid, so numbers of one prefix can have gaps. It
// is advanced without locking here; the setters below call this inside withState.
std::string newId(PlatformState& st, std::string_view prefix) {
  return fmt::format("{}-{}", prefix, st.nextId++);
}

// Ids of one process differ from those of every other: doubles of tests and benchmarks that run
// at the same time hand out worker ids that label containers on one shared engine, and a runner
// sweeps whatever carries its worker's label.
std::string newUuid(PlatformState& st) {
  // Drawn once per process, on the first call, and then the same for every id.
  static const std::uint32_t salt = std::random_device{}();
  unsigned n = static_cast<unsigned>(st.nextId++);
  // The result has the shape of a version 4 UUID, with fixed digits 4 and 8 for version and
  // variant. The counter makes ids differ within one state: for n = 1 the text is
  // "6a656c63-0001-4001-8007-0001" followed by the eight salt digits.
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:04x}{:08x}", 0x6a656c62u + n, n & 0xffff,
                     n & 0xfff, (n * 7) & 0xfff, n & 0xffff, salt);
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = path.starts_with('/') ? 1 : 0;
  // The "<=" lets a trailing slash yield a last empty segment: "/a//b/" gives "a", "", "b", "".
  // Both "" and "/" give one empty segment, so the result is not empty for any input.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool matchRoute(const std::vector<std::string>& pattern, const std::vector<std::string>& segments,
                PathParams& params) {
  if (pattern.size() != segments.size()) return false;
  // Collected apart from params, so the caller's map is left untouched when a later segment fails
  // to match.
  PathParams found;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::string& p = pattern[i];
    // The size check makes a bare "{}" an ordinary literal, since it holds no name.
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      // A parameter needs a value: "/runs/" does not match "/runs/{id}".
      if (segments[i].empty()) return false;
      // Decoding happens after the path was split, so an id sent as "a%2Fb" stays one segment and
      // arrives as "a/b". Literal segments are compared undecoded.
      found[p.substr(1, p.size() - 2)] = percentDecode(segments[i], false);
    } else if (p != segments[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

// ---------------------------------------------------------------------------------------------
// RecordedRequest and Reply

std::string RecordedRequest::header(std::string_view name) const {
  // The first header of that name wins. A missing header and an empty one both give "", so use
  // hasHeader to tell them apart.
  for (const auto& [k, v] : headers)
    if (equalsNoCase(k, name)) return v;
  return "";
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalsNoCase(h.first, name); });
}

std::string RecordedRequest::apiPath() const {
  return stripApiRoot(path);
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::queryParams() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (query.empty()) return out;
  std::size_t i = 0;
  while (i <= query.size()) {
    std::size_t j = query.find('&', i);
    if (j == std::string::npos) j = query.size();
    std::string_view part(query.data() + i, j - i);
    // Empty parts, as in "a=1&&b=2", are skipped.
    if (!part.empty()) {
      // Names and values are split before decoding and at the first "=" only: "a=b=c" gives "a"
      // and "b=c", and an escaped "&" or "=" stays inside its value.
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(percentDecode(part, true), "");
      else
        out.emplace_back(percentDecode(part.substr(0, eq), true),
                         percentDecode(part.substr(eq + 1), true));
    }
    i = j + 1;
  }
  return out;
}

std::optional<std::string> RecordedRequest::queryParam(std::string_view name) const {
  // With a repeated name the first value wins; a name sent without a value gives an empty string,
  // not nullopt.
  for (auto& [k, v] : queryParams())
    if (k == name) return v;
  return std::nullopt;
}

Json RecordedRequest::json() const {
  // Exceptions are turned off: a body that is not JSON gives a discarded value, which callers can
  // test with is_discarded().
  return Json::parse(body, nullptr, false);
}

Reply Reply::json(int status, const Json& body) {
  return Reply{.status = status, .body = body.dump()};
}

Reply Reply::error(int status, std::string_view code, std::string_view message) {
  return json(status, Json{{"code", code}, {"message", message}});
}

Reply Reply::empty(int status) {
  return Reply{.status = status, .contentType = ""};
}

// ---------------------------------------------------------------------------------------------
// The server

namespace {

// Answers one request: record it, apply faults, then a custom route or a built-in endpoint.
// Returns false when the connection was dropped.
Reply dispatch(PlatformDouble::Impl& d, RecordedRequest& rec, const httplib::Request& raw,
               bool& dropped) {
  using Fault = PlatformDouble::Impl::Fault;
  // At most one fault applies to a request, the first match in the order they were added. It is
  // copied out so that the lock is not held while it is carried out.
  std::optional<Fault> fault;
  {
    std::lock_guard lock(d.mu);
    for (auto& f : d.faults) {
      if (f.times == 0 || !methodMatches(f.method, rec.method) || !pathMatches(f.pattern, rec.path))
        continue;
      // A positive count is used up per match and a negative one is left alone, so that fault
      // lasts until clearFaults(). With times = 2, two requests are hit and the entry is then
      // erased below.
      if (f.times > 0) --f.times;
      fault = f;
      break;
    }
    std::erase_if(d.faults, [](const Fault& f) { return f.times == 0; });
  }
  // Close and Fail end the request here, before any token check; Delay goes on to normal handling
  // afterwards.
  if (fault) {
    switch (fault->kind) {
      case Fault::Kind::Close:
        dropConnection(raw);
        dropped = true;
        // The caller goes by `dropped`: it does not write this reply and records status 0.
        return Reply::empty(500);
      case Fault::Kind::Fail: {
        Reply r{.status = fault->status, .body = fault->body};
        if (fault->retryAfter) r.headers.emplace_back("Retry-After", *fault->retryAfter);
        return r;
      }
      case Fault::Kind::Delay: {
        std::unique_lock lock(d.mu);
        // Waiting releases the mutex, so other requests proceed meanwhile, and stop() can cut a
        // long delay short.
        d.stopCv.wait_for(lock, fault->delay, [&] { return d.stopping; });
        break;
      }
    }
  }

  std::vector<std::string> segments = splitPath(rec.path);
  // Set when a route fits the path but not the method, so that the final answer is 405 instead of
  // 404.
  bool pathKnown = false;

  // Custom routes first; they run without the lock.
  RouteHandler custom;
  PathParams params;
  bool customAuth = true;
  {
    std::lock_guard lock(d.mu);
    for (const auto& c : d.custom) {
      PathParams p;
      // Matched against the full path as sent: unlike a fault pattern, a custom route under the
      // API has to include "/api/v1".
      if (!matchRoute(c.pattern, segments, p)) continue;
      pathKnown = true;
      if (!methodMatches(c.method, rec.method)) continue;
      // The first registered match wins, also over a built-in endpoint. The handler is copied
      // because it runs after the lock is released, when the list may change.
      custom = c.handler;
      params = std::move(p);
      customAuth = c.authenticated;
      break;
    }
    if (custom && customAuth) {
      auto token = bearerToken(rec);
      if (!token || !d.st.tokens.contains(*token))
        return Reply::error(401, "unauthorized", "missing or invalid token");
    }
  }
  if (custom) {
    try {
      return custom(rec, params);
    } catch (const Reply& refusal) {
      return refusal;
    } catch (const std::exception& e) {
      return Reply::error(500, "internal", e.what());
    }
  }

  std::string rel = stripApiRoot(rec.path);
  // stripApiRoot shortens the path only when the root was there, so a changed length means the
  // request is for the API.
  bool underApi = rel.size() != rec.path.size();
  if (underApi) {
    std::vector<std::string> relSegments = splitPath(rel);
    for (const auto& route : builtinRoutes()) {
      PathParams p;
      if (!matchRoute(splitPath(route.pattern), relSegments, p)) continue;
      pathKnown = true;
      if (!methodMatches(route.method, rec.method)) continue;
      // Held until the return, so the token check and the handler see one consistent state and
      // requests to built-in endpoints change it one at a time.
      std::lock_guard lock(d.mu);
      if (route.authenticated) {
        auto token = bearerToken(rec);
        if (!token || !d.st.tokens.contains(*token))
          return Reply::error(401, "unauthorized", "missing or invalid token");
      }
      if (!rec.body.empty()) {
        std::string ct = rec.header("Content-Type");
        // Only the start is compared, so "application/json; charset=utf-8" passes. Requests
        // without a body need no content type.
        if (!ct.starts_with("application/json"))
          return Reply::error(415, "unsupported_media_type", "send JSON");
      }
      // The address is put together from d.port because url() would lock the mutex that is already
      // held here.
      Call call{rec, p, d.st, fmt::format("http://127.0.0.1:{}", d.port)};
      try {
        return route.handler(call);
      } catch (const Reply& refusal) {
        return refusal;
      } catch (const std::exception& e) {
        return Reply::error(500, "internal", e.what());
      }
    }
  }
  // Downloads need no token and are found by the exact, undecoded path without its query.
  if (!underApi && rec.method == "GET") {
    std::lock_guard lock(d.mu);
    if (auto it = d.st.downloads.find(rec.path); it != d.st.downloads.end())
      return Reply{.status = 200, .body = it->second, .contentType = "application/octet-stream"};
  }
  if (pathKnown) return Reply::error(405, "method_not_allowed", "method not allowed here");
  return Reply::error(404, "not_found", "no such path");
}

}  // namespace

PlatformDouble::PlatformDouble() : impl_(std::make_unique<Impl>()) {
  initState(impl_->st);
}

PlatformDouble::~PlatformDouble() {
  // The request handler holds a plain pointer to Impl, so the server thread must be gone before
  // impl_ is destroyed.
  stop();
}

void PlatformDouble::start(int port) {
  // A second start() is refused only while a server exists; after stop() the double can be started
  // again and keeps its state, log, routes and faults.
  if (impl_->server) throw std::logic_error("platform double already started");
#ifndef _WIN32
  // Writing to a connection the other side has closed would otherwise end the whole test process.
  // The setting is process-wide and is not undone by stop().
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // stop() leaves this true, and a restarted server would then skip its delays.
  impl_->stopping = false;
  impl_->server = std::make_unique<httplib::Server>();
  httplib::Server& svr = *impl_->server;
  Impl* d = impl_.get();
  auto handler = [d](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    // The raw target is split, so the path keeps its escapes: "/a%2Fb?x=1" gives path "/a%2Fb" and
    // query "x=1".
    std::size_t q = req.target.find('?');
    rec.path = req.target.substr(0, q);
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    // The server library adds the connection's addresses as pseudo-headers; they were not sent.
    for (const auto& [k, v] : req.headers)
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
        rec.headers.emplace_back(k, v);
    rec.body = req.body;
    std::uint64_t seq;
    {
      std::lock_guard lock(d->mu);
      // The number finds this entry again after dispatch; a position or reference would not
      // survive clearRequests() or growth of the log.
      seq = d->nextSeq++;
      // Logged before dispatch, so a request that is still being delayed already shows in
      // requests(); its status is filled in later.
      d->log.push_back({seq, rec});
    }
    bool dropped = false;
    Reply reply = dispatch(*d, rec, req, dropped);
    rec.status = dropped ? 0 : reply.status;
    std::function<void(const RecordedRequest&)> observer;
    {
      std::lock_guard lock(d->mu);
      for (auto& l : d->log)
        if (l.seq == seq) l.req.status = rec.status;
      observer = d->observer;
    }
    if (!dropped) writeReply(res, reply);
    // Called before the handler returns, thus before the library sends the answer: a slow observer
    // holds up the client. Dropped requests are reported too, with status 0.
    if (observer) observer(rec);
  };
  svr.Get(".*", handler);
  svr.Post(".*", handler);
  svr.Put(".*", handler);
  svr.Patch(".*", handler);
  svr.Delete(".*", handler);
  svr.Options(".*", handler);
  // In seconds; bounds how long an idle kept-alive connection occupies a worker thread.
  svr.set_keep_alive_timeout(2);

  // For port 0 the call returns the port the system chose; bind_to_port only tells success, which
  // is turned into the port or -1.
  int bound = port == 0 ? svr.bind_to_any_port("127.0.0.1")
                        : (svr.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    // Without this reset a later start() would be refused as already started.
    impl_->server.reset();
    throw std::runtime_error(fmt::format("platform double: cannot listen on port {}", port));
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->port = bound;
  }
  // The port is bound before the thread starts, so a failure can be thrown to the caller of
  // start(). The reference stays valid because stop() joins the thread before it destroys the
  // server.
  impl_->thread = std::thread([&svr] { svr.listen_after_bind(); });
  // stop() only ends a server whose accept loop has begun.
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void PlatformDouble::stop() {
  // Does nothing when the double was not started or has already been stopped, so the destructor
  // can call it in any case.
  if (!impl_->server) return;
  {
    std::lock_guard lock(impl_->mu);
    // Changed under the mutex so that a delayed request cannot check the flag, miss the
    // notification and then sleep its full time.
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

int PlatformDouble::port() const {
  std::lock_guard lock(impl_->mu);
  // Still gives the last bound port after stop().
  return impl_->port;
}

std::string PlatformDouble::url() const {
  return fmt::format("http://127.0.0.1:{}", port());
}

std::string PlatformDouble::apiURL() const {
  return url() + std::string(kApiRoot);
}

void PlatformDouble::withState(const std::function<void(PlatformState&)>& f) {
  std::lock_guard lock(impl_->mu);
  // f runs under the lock, so it should work on the state it is given, with helpers such as
  // newUuid, and not through the double's own locking methods.
  f(impl_->st);
}

PlatformState PlatformDouble::state() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy: later requests do not show in it, and changing it has no effect on the double.
  return impl_->st;
}

std::vector<RecordedRequest> PlatformDouble::requests() const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  out.reserve(impl_->log.size());
  for (const auto& l : impl_->log) out.push_back(l.req);
  return out;
}

void PlatformDouble::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

std::vector<RecordedRequest> PlatformDouble::requestsTo(std::string_view method,
                                                        std::string_view pathPattern) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& l : impl_->log)
    if (methodMatches(method, l.req.method) && pathMatches(pathPattern, l.req.path))
      out.push_back(l.req);
  return out;
}

void PlatformDouble::onRequest(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(impl_->mu);
  // Replaces the earlier observer; a request that has already copied the old one still calls it.
  impl_->observer = std::move(observer);
}

void PlatformDouble::failPath(std::string_view method, std::string_view pathPattern, int status,
                              std::string body, std::optional<std::string> retryAfter, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back({.kind = Impl::Fault::Kind::Fail,
                           .method = std::string(method),
                           .pattern = std::string(pathPattern),
                           .status = status,
                           .body = std::move(body),
                           .retryAfter = std::move(retryAfter),
                           .times = times});
}

void PlatformDouble::failPathWith(std::string_view method, std::string_view pathPattern, int status,
                                  std::string_view code, std::string_view message, int times) {
  failPath(method, pathPattern, status, Json{{"code", code}, {"message", message}}.dump(),
           std::nullopt, times);
}

void PlatformDouble::delayPath(std::string_view method, std::string_view pathPattern,
                               std::chrono::milliseconds delay, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back({.kind = Impl::Fault::Kind::Delay,
                           .method = std::string(method),
                           .pattern = std::string(pathPattern),
                           .delay = delay,
                           .times = times});
}

void PlatformDouble::closePath(std::string_view method, std::string_view pathPattern, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back({.kind = Impl::Fault::Kind::Close,
                           .method = std::string(method),
                           .pattern = std::string(pathPattern),
                           .times = times});
}

void PlatformDouble::clearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void PlatformDouble::route(std::string_view method, std::string_view pattern, RouteHandler handler,
                           bool authenticated) {
  std::lock_guard lock(impl_->mu);
  // The pattern is split once, here. It uses "{name}" segments, not the "*" globs of the fault
  // methods.
  impl_->custom.push_back(
      {std::string(method), splitPath(pattern), authenticated, std::move(handler)});
}

// ---------------------------------------------------------------------------------------------
// State setters

void PlatformDouble::setTokens(std::map<std::string, std::string> tokenToId) {
  // Replaces the whole set, so tokens left out are refused from the next check on; addToken adds
  // or overwrites a single one.
  withState([&](PlatformState& st) { st.tokens = std::move(tokenToId); });
}

void PlatformDouble::addToken(std::string token, std::string tokenId) {
  withState([&](PlatformState& st) { st.tokens[std::move(token)] = std::move(tokenId); });
}

void PlatformDouble::setMe(Json me) {
  withState([&](PlatformState& st) { st.me = std::move(me); });
}

void PlatformDouble::setPermission(std::string permission, bool allowed, std::string reason,
                                   std::string via) {
  withState([&](PlatformState& st) {
    Json check{{"allowed", allowed}};
    // Empty texts are left out of the answer instead of being sent as empty strings.
    if (!reason.empty()) check["reason"] = reason;
    if (!via.empty()) check["via"] = via;
    st.permissions[std::move(permission)] = std::move(check);
  });
}

void PlatformDouble::scriptDevicePolls(std::vector<DevicePoll> polls) {
  withState([&](PlatformState& st) { st.device.script = std::move(polls); });
}

void PlatformDouble::approveDeviceAfterPolls(int polls) {
  withState([&](PlatformState& st) { st.device.approveAfterPolls = polls; });
}

void PlatformDouble::approveDeviceAfter(std::chrono::milliseconds delay) {
  withState([&](PlatformState& st) { st.device.approveAfter = delay; });
}

void PlatformDouble::setVerificationUri(std::string uri) {
  withState([&](PlatformState& st) { st.device.verificationUri = std::move(uri); });
}

void PlatformDouble::approveDevice() {
  withState([](PlatformState& st) {
    for (auto& c : st.device.codes)
      if (c.outcome.empty()) c.outcome = "approved";
  });
}

void PlatformDouble::denyDevice() {
  withState([](PlatformState& st) {
    for (auto& c : st.device.codes)
      if (c.outcome.empty()) c.outcome = "denied";
  });
}

void PlatformDouble::setPageSize(std::size_t n) {
  withState([&](PlatformState& st) { st.pageSize = n; });
}

std::string PlatformDouble::addCluster(Json cluster) {
  std::string id;
  withState([&](PlatformState& st) {
    Json c = completeCluster(st, std::move(cluster));
    // The id is read before the object is moved into the list.
    id = c["id"].get<std::string>();
    st.clusters.push_back(std::move(c));
  });
  return id;
}

std::string PlatformDouble::addDeployment(Json deployment) {
  std::string id;
  withState([&](PlatformState& st) {
    // Missing fields are filled in and given ones kept, so a test can choose the id or take the
    // returned one.
    if (!deployment.contains("id")) deployment["id"] = newUuid(st);
    if (!deployment.contains("name")) deployment["name"] = newId(st, "deployment");
    id = deployment["id"].get<std::string>();
    st.deployments.push_back(std::move(deployment));
  });
  return id;
}

void PlatformDouble::addPod(const std::string& deploymentId, Json pod) {
  withState([&](PlatformState& st) {
    Json p{{"clusterId", ""}, {"name", newId(st, "pod")}, {"status", "running"}};
    // The caller's fields override the defaults. The list for a deployment comes into being with
    // its first pod, and the deployment id is not looked up.
    p.update(pod);
    st.pods[deploymentId].push_back(std::move(p));
  });
}

void PlatformDouble::setImport(const std::string& clusterId, ImportState import) {
  withState([&](PlatformState& st) {
    // A null scan is first made an object, and its clusterId is then overwritten so that it agrees
    // with the key it is stored under.
    if (import.scan.is_null()) import.scan = Json::object();
    import.scan["clusterId"] = clusterId;
    st.imports[clusterId] = std::move(import);
  });
}

std::string PlatformDouble::addSuite(Json suiteRef) {
  std::string id;
  withState([&](PlatformState& st) {
    Json s{{"suite", {{"id", newUuid(st)}, {"name", "suite"}, {"appId", "app-1"}}},
           {"appName", "app"},
           {"canRun", true}};
    // The second argument merges nested objects: given {"suite": {"name": "x"}}, the generated id
    // and the appId survive. A plain update would replace the whole "suite" object, and reading
    // the id below would fail.
    s.update(suiteRef, true);
    id = s["suite"]["id"].get<std::string>();
    st.suites.push_back(std::move(s));
  });
  return id;
}

void PlatformDouble::addRun(Json run, std::vector<Json> steps) {
  withState([&](PlatformState& st) {
    st.runs.push_back(RunState{.run = std::move(run), .steps = std::move(steps)});
  });
}

void PlatformDouble::queueRunScript(std::vector<Json> steps) {
  withState([&](PlatformState& st) { st.queuedRunScripts.push_back(std::move(steps)); });
}

void PlatformDouble::addPreset(Json preset) {
  withState([&](PlatformState& st) { st.presets.push_back(std::move(preset)); });
}

std::string PlatformDouble::addWorkerGroup(Json group) {
  std::string id;
  withState([&](PlatformState& st) {
    Json g{{"id", newId(st, "group")}, {"name", "runners"}, {"description", ""}};
    g.update(group);
    id = g["id"].get<std::string>();
    st.workerGroups.push_back(std::move(g));
  });
  return id;
}

std::string PlatformDouble::addWorker(Json worker) {
  std::string id;
  withState([&](PlatformState& st) {
    Json w = completeWorker(st, std::move(worker));
    id = w["id"].get<std::string>();
    // The token is derived from the id, so worker "w1" gets "jwt_w1"; workerToken() looks it up
    // and gives "" for an unknown worker.
    st.workerTokens[id] = fmt::format("jwt_{}", id);
    st.workers.push_back(std::move(w));
  });
  return id;
}

std::string PlatformDouble::workerToken(const std::string& workerId) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->st.workerTokens.find(workerId);
  return it == impl_->st.workerTokens.end() ? "" : it->second;
}

void PlatformDouble::dispatchRunsToWorkers(Json jobTemplate) {
  withState([&](PlatformState& st) {
    st.dispatchRuns = true;
    // Fields are merged into the present template, so repeated calls add up. Without an object
    // only the dispatching is switched on.
    if (jobTemplate.is_object()) st.jobTemplate.update(jobTemplate);
  });
}

bool PlatformDouble::cancelRun(const std::string& runId) {
  bool found = false;
  withState([&](PlatformState& st) {
    for (RunState& r : st.runs)
      if (r.run.value("id", "") == runId) {
        // Only raises the flag; the run's own JSON is not changed here. False is returned when no
        // run has this id.
        r.stopRequested = true;
        found = true;
      }
  });
  return found;
}

std::optional<RunState> PlatformDouble::run(const std::string& runId) const {
  std::lock_guard lock(impl_->mu);
  // The match is returned as a copy, so a test waiting for progress has to call this again.
  for (const RunState& r : impl_->st.runs)
    if (r.run.value("id", "") == runId) return r;
  return std::nullopt;
}

void PlatformDouble::addDownload(std::string path, std::string content) {
  // The key must be the full path with its leading slash, exactly as the client sends it, and
  // outside "/api/v1", where downloads are not looked up.
  withState([&](PlatformState& st) { st.downloads[std::move(path)] = std::move(content); });
}

void PlatformDouble::seedDemo() {
  withState([](PlatformState& st) { seedDemoState(st); });
}

}  // namespace jelbo::testing
