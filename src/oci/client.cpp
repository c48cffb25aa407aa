// The registry client: authentication (bearer tokens, basic, anonymous), manifests, blobs,
// referrers and uploads over the project's HTTP transport.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/duration.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "oci/registry.hpp"
#include "oci/wire.hpp"

namespace jelbo::oci {

namespace {

using Clock = std::chrono::steady_clock;

// The largest manifest registries accept; anything bigger is refused before it is read whole.
constexpr std::size_t kMaxManifest = 4 << 20;
// Tokens without a lifetime are good for a minute; renew a little early.
constexpr std::chrono::seconds kMinTokenLife{60};
constexpr std::chrono::seconds kTokenMargin{5};

// Names the same four types that isManifestType knows; the two must be kept in step.
std::string acceptManifests() {
  return fmt::format("{}, {}, {}, {}", kOCIManifest, kOCIIndex, kDockerManifest,
                     kDockerManifestList);
}

// "application/json; charset=utf-8" becomes "application/json". Without a semicolon find gives
// npos and the whole value is kept.
std::string mediaTypeOf(const std::string& contentType) {
  return core::trimSpace(contentType.substr(0, contentType.find(';')));
}

bool isManifestType(std::string_view t) {
  return t == kOCIManifest || t == kOCIIndex || t == kDockerManifest || t == kDockerManifestList;
}

bool ok(int status) {
  return status >= 200 && status < 300;
}

// A 500 is not in the list: it is returned to the caller after the first try.
bool transient(int status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

// Counts the first try as well. The pause is multiplied by the attempt's number, so it is 300 ms,
// then 600 ms.
constexpr int kAttempts = 3;
constexpr std::chrono::milliseconds kRetryPause{300};

// The host the public registry's API is served from.
std::string apiHost(const std::string& registry) {
  // Only URLs and plainHosts use this name. Logins, tokens and challenges are kept under the
  // registry name as the reference gives it.
  return registry == "docker.io" ? "registry-1.docker.io" : registry;
}

// Both names go into URLs unescaped, so they have to pass this check before a request is built.
core::Status checkRepo(const Reference& ref) {
  if (!wire::validRegistryHost(ref.registry) || !wire::validRepositoryPath(ref.repository))
    return core::fail(core::errorf("invalid repository {}", core::quote(ref.repositoryName())));
  return {};
}

core::Status checkDigest(std::string_view digest) {
  TRY(core::parseDigest(digest));
  return {};
}

// What follows /manifests/: a digest when the reference pins one, else its tag.
core::Result<std::string> manifestId(const Reference& ref, bool preferDigest) {
  // Tag and digest are both checked even though only one is used. Reads prefer the digest, so
  // "name:tag@sha256:..." is fetched by digest and a moved tag does not matter; putManifest leaves
  // the choice to identifier().
  TRY(checkRepo(ref));
  if (!ref.digest.empty()) TRY(checkDigest(ref.digest));
  if (!ref.tag.empty() && !wire::validTagName(ref.tag))
    return core::fail(core::errorf("invalid tag {}", core::quote(ref.tag)));
  if (preferDigest && !ref.digest.empty()) return ref.digest;
  return ref.identifier();
}

core::Error statusError(const std::string& what, const net::Response& resp) {
  // The registry's own error codes are looked at before the status, so an answer with NAME_UNKNOWN
  // counts as ErrNotFound whatever status it came with.
  auto errs = wire::parseErrors(resp.body);
  for (const auto& c : errs.codes)
    if (c == "MANIFEST_UNKNOWN" || c == "BLOB_UNKNOWN" || c == "NAME_UNKNOWN")
      return core::wrap(core::Error(ErrNotFound), what);
  if (resp.status == 404) return core::wrap(core::Error(ErrNotFound), what);
  std::string detail = errs.message.empty() ? std::string() : ": " + core::quote(errs.message);
  // A 403 with code DENIED and message no ends as: access denied: DENIED: "no".
  if (!errs.codes.empty()) detail = ": " + errs.codes.front() + detail;
  if (resp.status == 401) return core::errorf("{}: authentication required{}", what, detail);
  if (resp.status == 403) return core::errorf("{}: access denied{}", what, detail);
  return core::errorf("{}: unexpected status {}{}", what, resp.status, detail);
}

// Also makes the key of the token cache. The order counts: the same scopes listed differently give
// another key, which costs an extra token request.
std::string joinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) out += (out.empty() ? "" : " ") + s;
  return out;
}

struct Token {
  std::string value;
  // Already shortened by kTokenMargin, so a comparison with the current time is enough.
  Clock::time_point expires;
};

// What the client has learnt about one registry.
struct RegistryState {
  // Set once /v2/ has answered at all. After a transport failure it stays false and the next
  // request asks again.
  bool pinged = false;
  std::string scheme;  // "bearer", "basic", or empty: no authentication asked for
  std::string realm, service;
  // Tells a lookup that found no login from one not made yet, so an anonymous user's keychain is
  // not asked each time.
  bool haveCreds = false;
  Credentials creds;
  std::map<std::string, Token> tokens;  // by the scopes asked for
};

}  // namespace

// Whether a URL's host is this machine: localhost, 127.0.0.0/8 or ::1.
bool loopbackHost(const std::string& url) {
  auto u = core::parseUrl(url);
  if (!u) return false;
  std::string host = core::toLower(u->host);
  // An IPv6 host may come in brackets: "[::1]" is compared as "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// `mu` guards registries and plainHosts; opts does not change after construction. The mutex is
// never held during a request or a keychain lookup, so two threads may learn the same thing at
// once, and the later result simply replaces the earlier.
struct Client::Impl {
  Options opts;
  std::mutex mu;
  std::map<std::string, RegistryState> registries;
  // Registries on this machine that answered HTTPS in plain HTTP: spoken to in HTTP since.
  std::set<std::string> plainHosts;

  // Takes `mu` itself and so must not be called with it held. The answer can change from https to
  // http once raw() has found that the registry speaks plain HTTP.
  std::string base(const Reference& ref) {
    bool plain = ref.plainHttp;
    if (!plain) {
      std::lock_guard lock(mu);
      plain = plainHosts.contains(apiHost(ref.registry));
    }
    return std::string(plain ? "http://" : "https://") + apiHost(ref.registry);
  }
  std::string repoUrl(const Reference& ref, std::string_view rest) {
    return base(ref) + "/v2/" + ref.repository + std::string(rest);
  }
  // For example "repository:library/app:pull".
  static std::string scope(const Reference& ref, std::string_view actions) {
    return "repository:" + ref.repository + ":" + std::string(actions);
  }

  net::Request request(std::string method, std::string url) const {
    net::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.ctx = opts.ctx;
    r.headers.emplace_back("User-Agent", opts.userAgent);
    return r;
  }

  // One exchange, tried again after a pause when the registry is briefly unavailable (429 or
  // a 502/503/504 answer, or no connection) and sending again is harmless: never with a
  // streamed upload, and after a transport failure not once a download may have begun.
  core::Result<net::Response> raw(const net::Request& original) {
    // `sent` points at the caller's request until an HTTP form is needed, so the request is copied
    // only in that case and never altered.
    net::Request plainCopy;
    const net::Request* sent = &original;
    // A URL made before the registry was found to speak plain HTTP.
    if (original.url.starts_with("https://")) {
      auto u = core::parseUrl(original.url);
      std::lock_guard lock(mu);
      if (u && plainHosts.contains(u->hostPort())) {
        plainCopy = original;
        plainCopy.url = "http://" + original.url.substr(8);
        sent = &plainCopy;
      }
    }
    for (int attempt = 1;; ++attempt) {
      const net::Request& req = *sent;
      auto resp = opts.http->send(req);
      // A streamed body has been read by the first try and cannot be rewound here, so that try is
      // also the last.
      const bool last = attempt >= kAttempts || req.bodyReader || opts.ctx.done();
      if (!resp && core::is(resp.error(), net::ErrPlainHTTPAnswer) &&
          req.url.starts_with("https://")) {
        auto u = core::parseUrl(req.url);
        std::string host = u ? u->hostPort() : "";
        // A registry on this machine is usually a plain one: speak HTTP to it, as asked.
        if (loopbackHost(req.url) && !req.bodyReader && sent == &original) {
          {
            std::lock_guard lock(mu);
            plainHosts.insert(host);
          }
          plainCopy = original;
          plainCopy.url = "http://" + original.url.substr(8);
          sent = &plainCopy;
          // The change to HTTP does not use up an attempt. It cannot repeat, as `sent` no longer
          // points at the original.
          --attempt;
          continue;
        }
        // Said once, in words, rather than as the handshake's failure under the blob's URL.
        return core::fail(
            core::wrapw(core::Error(net::ErrPlainHTTPAnswer), "%w; use --plain-http"));
      }
      if (!resp) {
        // Once a body callback is set, part of the body may already have been handed on, and a
        // resend would deliver it twice. fetchBlob resumes stalled downloads itself.
        if (last || req.onBody)
          return core::fail(core::wrapw(resp.error(), "{} {}: %w", req.method, req.url));
      } else if (last || !transient(resp->status)) {
        // On the last attempt even a 503 is returned as an answer; the caller turns the status
        // into its message.
        return resp;
      }
      // False means the context ended during the pause.
      if (!opts.ctx.sleepFor(kRetryPause * attempt))
        return core::fail(core::wrapw(*opts.ctx.err(), "{} {}: %w", req.method, req.url));
    }
  }

  core::Result<Credentials> credentials(const std::string& registry) {
    {
      std::lock_guard lock(mu);
      auto& st = registries[registry];
      if (st.haveCreds) return st.creds;
    }
    // Looked up without the lock, as a keychain may be slow. A failure is not remembered, so the
    // next request tries again.
    Credentials c = TRY(resolveCredentials(opts.keychain, registry));
    std::lock_guard lock(mu);
    auto& st = registries[registry];
    st.creds = c;
    st.haveCreds = true;
    return c;
  }

  // Records how the registry wants to be authenticated to. Bearer with a realm is preferred to
  // basic, and among several of a kind the last counts. Without a usable challenge the registry
  // counts as asked, and what was known of its scheme stays.
  void learnChallenge(const std::string& registry, const std::string& header) {
    auto challenges = wire::parseChallenges(header);
    const wire::Challenge* pick = nullptr;
    for (const auto& c : challenges)
      if (c.scheme == "bearer" && c.params.count("realm")) pick = &c;
    if (!pick)
      for (const auto& c : challenges)
        if (c.scheme == "basic") pick = &c;
    std::lock_guard lock(mu);
    auto& st = registries[registry];
    st.pinged = true;
    if (!pick) return;
    st.scheme = pick->scheme;
    if (pick->scheme == "bearer") {
      st.realm = pick->params.at("realm");
      auto s = pick->params.find("service");
      st.service = s == pick->params.end() ? "" : s->second;
    }
  }

  // Asks /v2/ how the registry wants to be spoken to, once.
  core::Status ping(const Reference& ref) {
    {
      std::lock_guard lock(mu);
      if (registries[ref.registry].pinged) return {};
    }
    auto req = request("GET", base(ref) + "/v2/");
    req.maxBody = 64 << 10;
    auto resp = raw(req);
    if (!resp)
      return core::fail(core::wrapw(resp.error(), "reach the registry {}: %w", ref.registry));
    // Any other status, a 404 included, is taken as "no authentication asked for". If a later
    // request is answered with 401, send() learns the challenge then.
    if (resp->status == 401) {
      learnChallenge(ref.registry, resp->header("WWW-Authenticate"));
    } else {
      std::lock_guard lock(mu);
      registries[ref.registry].pinged = true;
    }
    return {};
  }

  // Gets a token from the server the registry named and caches it. An identity token is posted as
  // a refresh grant; otherwise a GET carries the login, or nothing for anonymous access. The realm
  // is the registry's own text, so its scheme is checked before any credentials are sent. The
  // request bypasses raw() and is not retried.
  core::Result<std::string> fetchToken(const Reference& ref, const std::string& realm,
                                       const std::string& service,
                                       const std::vector<std::string>& scopes) {
    const Credentials creds = TRY(credentials(ref.registry));
    auto parsed = core::parseUrl(realm);
    if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http"))
      return core::fail(
          core::errorf("the registry {} names a token server that is not an "
                       "HTTP address: {}",
                       ref.registry, core::quote(realm)));
    // A login for a registry reached over HTTPS never goes to its token server in the clear.
    if (parsed->scheme == "http" && !base(ref).starts_with("http://"))
      return core::fail(
          core::errorf("the registry {} names a token server without TLS ({}); only "
                       "a registry reached with plain HTTP may",
                       ref.registry, parsed->hostPort()));
    net::Request req;
    if (!creds.identityToken.empty()) {
      // An identity token is exchanged with the OAuth2 refresh grant.
      req = request("POST", realm);
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      req.body = "grant_type=refresh_token&client_id=" + core::queryEscape(opts.userAgent) +
                 "&refresh_token=" + core::queryEscape(creds.identityToken);
      if (!service.empty()) req.body += "&service=" + core::queryEscape(service);
      // The form takes all scopes in one space-separated field, whereas the GET below repeats
      // "scope=" for each.
      if (!scopes.empty()) req.body += "&scope=" + core::queryEscape(joinScopes(scopes));
    } else {
      std::string url = realm;
      // A realm that already has a query is continued with '&'. "/token" with service "r" and one
      // scope becomes "/token?service=r&scope=...".
      char sep = parsed->hasQuery ? '&' : '?';
      if (!service.empty()) {
        // The std::string is needed: a char added to a literal would be pointer arithmetic.
        url += sep + std::string("service=") + core::queryEscape(service);
        sep = '&';
      }
      for (const auto& s : scopes) {
        url += sep + std::string("scope=") + core::queryEscape(s);
        sep = '&';
      }
      req = request("GET", url);
      if (!creds.username.empty() || !creds.password.empty())
        req.headers.emplace_back(
            "Authorization", "Basic " + core::encodeBase64(creds.username + ":" + creds.password));
    }
    req.maxBody = 1 << 20;
    auto resp = opts.http->send(req);
    // The token server's address may carry the scopes but never a secret; still, name only
    // the server in errors.
    if (!resp)
      return core::fail(core::wrapw(resp.error(), "get a token for {} from {}: %w", ref.registry,
                                    parsed->hostPort()));
    if (resp->status == 401 || resp->status == 403)
      return core::fail(core::errorf("get a token for {}: the token server refused {} ({})",
                                     ref.registry, creds.empty() ? "anonymous access" : "the login",
                                     resp->status));
    if (!ok(resp->status))
      return core::fail(
          core::errorf("get a token for {}: unexpected status {}", ref.registry, resp->status));
    auto answer = wire::parseTokenAnswer(resp->body);
    if (!answer)
      return core::fail(core::wrapw(answer.error(), "get a token for {}: %w", ref.registry));
    // A lifetime of 300 seconds is cached for 295. One of 30 is raised to 60 and cached for 55.
    auto life =
        std::max<std::chrono::seconds>(std::chrono::seconds(answer->expiresIn), kMinTokenLife);
    std::lock_guard lock(mu);
    // Stored under the scopes asked for, which is how authorization() looks it up; an older token
    // is replaced.
    registries[ref.registry].tokens[joinScopes(scopes)] = {answer->token,
                                                           Clock::now() + life - kTokenMargin};
    return answer->token;
  }

  // The Authorization value for a request needing `scopes`, or empty for none.
  core::Result<std::string> authorization(const Reference& ref,
                                          const std::vector<std::string>& scopes, bool renew) {
    // Must come first: until the registry has been asked, the scheme is empty and would read as
    // "no authentication".
    TRY(ping(ref));
    std::string scheme, realm, service;
    {
      // The state is copied out so that the lock is free before fetchToken, which takes it again.
      std::lock_guard lock(mu);
      auto& st = registries[ref.registry];
      scheme = st.scheme;
      realm = st.realm;
      service = st.service;
      // After a 401 a cached token is passed over even if its time has not run out.
      if (scheme == "bearer" && !renew) {
        auto it = st.tokens.find(joinScopes(scopes));
        if (it != st.tokens.end() && it->second.expires > Clock::now())
          return "Bearer " + it->second.value;
      }
    }
    if (scheme == "basic") {
      Credentials c = TRY(credentials(ref.registry));
      // Without a login the request goes out bare, and the registry's 401 then tells the user what
      // is missing.
      if (c.empty()) return std::string();
      return "Basic " + core::encodeBase64(c.username + ":" + c.password);
    }
    if (scheme == "bearer") return "Bearer " + TRY(fetchToken(ref, realm, service, scopes));
    return std::string();
  }

  // Sends `req` with the registry's authorization for `scopes`. A 401 answer renews the
  // authorization once and sends again, unless the body is streamed and cannot be sent twice.
  core::Result<net::Response> send(const Reference& ref, std::vector<std::string> scopes,
                                   net::Request req) {
    // The number of headers before any Authorization. Cutting back to it on each round removes the
    // refused value, which would otherwise be sent beside the new one.
    const std::size_t plain = req.headers.size();
    for (int attempt = 0;; ++attempt) {
      req.headers.resize(plain);
      std::string auth = TRY(authorization(ref, scopes, attempt > 0));
      if (!auth.empty()) req.headers.emplace_back("Authorization", auth);
      net::Response resp = TRY(raw(req));
      // A second 401 is returned as it is; callers report it as "authentication required".
      if (resp.status != 401 || attempt > 0 || req.bodyReader) return resp;
      // The registry may have changed its mind about the scheme (or it was never asked).
      auto challenge = resp.header("WWW-Authenticate");
      if (challenge.empty()) return resp;
      learnChallenge(ref.registry, challenge);
      // A scope the registry names beyond those asked for joins the next token request.
      for (const auto& c : wire::parseChallenges(challenge)) {
        auto sc = c.params.find("scope");
        if (c.scheme != "bearer" || sc == c.params.end()) continue;
        // Scopes are separated by spaces, while commas belong to the actions:
        // "repository:a:pull,push repository:b:pull" holds two. The longer list also makes a new
        // cache key.
        for (const auto& one : core::split(sc->second, ' '))
          if (!one.empty() && std::find(scopes.begin(), scopes.end(), one) == scopes.end())
            scopes.push_back(one);
      }
    }
  }

  // Sends a blob transfer like send(), abandoning it with ErrStalled when no byte of the body
  // moves (in either direction) for the stall limit. A watchdog thread ends the request's own
  // context; the caller's cancellation still ends it with the caller's cause.
  core::Result<net::Response> sendWatched(const Reference& ref, std::vector<std::string> scopes,
                                          net::Request req) {
    const std::chrono::milliseconds limit = opts.stallTimeout;
    // A limit of zero or less turns the watch off.
    if (limit.count() <= 0) return send(ref, std::move(scopes), std::move(req));
    // Starts at the present, so asking for a token, connecting and waiting for the first byte
    // count as silence too. Shared and atomic because the request's callbacks write it while the
    // watchdog reads it.
    auto last = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
    auto touch = [last] { last->store(Clock::now().time_since_epoch().count()); };
    if (req.onBody)
      req.onBody = [touch, inner = std::move(req.onBody)](std::string_view piece) {
        touch();
        return inner(piece);
      };
    if (req.bodyReader)
      req.bodyReader = [touch, inner = std::move(req.bodyReader)](char* buf, std::size_t n) {
        auto got = inner(buf, n);
        touch();
        return got;
      };
    // A context of its own: cancelling it ends this transfer but leaves opts.ctx usable for the
    // caller's next try.
    core::Context watched = opts.ctx.withCancel();
    req.ctx = watched;
    // Carries no request; cancelling it only wakes the watchdog from its sleep so that it ends.
    core::Context over = core::Context::detached();
    // A 2 s limit is checked every 500 ms, a 30 s limit every second, so a stall is noticed at
    // most about one tick late.
    const auto tick = std::min<Clock::duration>(limit / 4, std::chrono::seconds(1));
    std::thread dog([&] {
      while (over.sleepFor(tick)) {
        if (Clock::now() - Clock::time_point(Clock::duration(last->load())) < limit) continue;
        watched.cancel(core::wrapw(core::Error(ErrStalled), "%w for {} with {}",
                                   core::formatDuration(limit), ref.registry));
        return;
      }
    });
    auto resp = send(ref, std::move(scopes), std::move(req));
    // Cancel before join, or the join would wait for a stall. The join must precede the return,
    // since the thread refers to locals of this function.
    over.cancel();
    dog.join();
    return resp;
  }

  // One complete upload try. True means the blob was uploaded, false that the registry already had
  // it or mounted it.
  core::Result<bool> pushOnce(const Reference& repo, const Descriptor& blob,
                              const SourceOpener& open, std::string_view mountFrom);
};

Client::Client(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  if (!impl_->opts.http) impl_->opts.http = net::newHttpClient();
}

// Defined here because destroying impl_ needs the complete Impl.
Client::~Client() = default;

core::Result<Manifest> Client::getManifest(const Reference& ref) {
  const std::string id = TRY(manifestId(ref, true));
  const std::string what =
      "manifest " + ref.repositoryName() + (id.starts_with("sha256:") ? "@" : ":") + id;
  auto req = impl_->request("GET", impl_->repoUrl(ref, "/manifests/" + id));
  req.headers.emplace_back("Accept", acceptManifests());
  // One byte over the limit, so the size check below can tell a manifest of exactly 4194304 bytes
  // from a larger one.
  req.maxBody = kMaxManifest + 1;
  auto resp = impl_->send(ref, {Impl::scope(ref, "pull")}, std::move(req));
  if (!resp) return core::fail(core::wrap(resp.error(), what));
  if (!ok(resp->status)) return core::fail(statusError(what, *resp));
  if (resp->body.size() > kMaxManifest)
    return core::fail(core::errorf("{}: larger than {} bytes", what, kMaxManifest));
  Manifest m;
  m.bytes = std::move(resp->body);
  // Computed from the bytes received, never taken from the registry. It is then compared with the
  // reference's digest or, for a tag, with the announced one; an announcement in another algorithm
  // cannot be compared and is ignored.
  m.digest = core::sha256Digest(m.bytes);
  std::string expected = ref.digest;
  if (expected.empty()) {
    auto announced = resp->header("Docker-Content-Digest");
    if (announced.starts_with("sha256:")) expected = announced;
  }
  if (!expected.empty() && expected != m.digest)
    return core::fail(core::wrapw(core::Error(ErrDigestMismatch), "{}: %w (expected {}, got {})",
                                  what, expected, m.digest));
  m.mediaType = mediaTypeOf(resp->header("Content-Type"));
  // Some registries send a general type such as "application/json"; the document's own mediaType
  // then decides. If it has none, the header's value stays.
  if (!isManifestType(m.mediaType)) {
    auto doc = wire::parseManifest(m.bytes);
    if (doc && !doc->mediaType.empty()) m.mediaType = doc->mediaType;
  }
  return m;
}

core::Result<std::optional<Descriptor>> Client::headManifest(const Reference& ref) {
  const std::string id = TRY(manifestId(ref, true));
  const std::string what = "manifest " + ref.str();
  auto req = impl_->request("HEAD", impl_->repoUrl(ref, "/manifests/" + id));
  req.headers.emplace_back("Accept", acceptManifests());
  auto resp = impl_->send(ref, {Impl::scope(ref, "pull")}, std::move(req));
  if (!resp) return core::fail(core::wrap(resp.error(), what));
  // Absence is a result here, not an error: it gives an empty optional.
  if (resp->status == 404) return std::optional<Descriptor>();
  if (!ok(resp->status)) return core::fail(statusError(what, *resp));
  Descriptor d;
  d.mediaType = mediaTypeOf(resp->header("Content-Type"));
  d.digest = resp->header("Docker-Content-Digest");
  auto length = resp->header("Content-Length");
  if (!ref.digest.empty() && !d.digest.empty() && d.digest != ref.digest)
    return core::fail(
        core::wrapw(core::Error(ErrDigestMismatch), "{}: %w (announced {})", what, d.digest));
  if (d.digest.empty() || length.empty() || !isManifestType(d.mediaType)) {
    // Not every registry announces all of it: the manifest itself tells.
    auto m = getManifest(ref);
    if (!m) {
      // The manifest can disappear between the HEAD and this GET, which counts as absent as well.
      if (core::is(m.error(), ErrNotFound)) return std::optional<Descriptor>();
      return core::fail(m.error());
    }
    d.mediaType = m->mediaType;
    d.digest = m->digest;
    d.size = static_cast<std::int64_t>(m->bytes.size());
    return std::optional<Descriptor>(std::move(d));
  }
  // stoll throws when the text does not start with a number or the number does not fit.
  try {
    d.size = std::stoll(length);
  } catch (const std::exception&) {
    return core::fail(core::errorf("{}: bad Content-Length {}", what, core::quote(length)));
  }
  return std::optional<Descriptor>(std::move(d));
}

// Streams the blob to `sink`, resuming after stalls. The sink gets each byte once and in order,
// but before the digest is known: it can only be checked at the end, so on an error the caller
// must discard what the sink has received.
core::Status Client::fetchBlob(const Reference& repo, const Descriptor& blob, const Sink& sink) {
  TRY(checkRepo(repo));
  TRY(checkDigest(blob.digest));
  const std::string what = "blob " + blob.digest;
  // Outlives the single tries: hash and count go on across a resume, so the digest covers the
  // whole blob.
  struct Progress {
    core::Sha256 hash;
    std::int64_t received = 0;
  };
  auto progress = std::make_shared<Progress>();
  const std::int64_t size = blob.size;
  for (int attempt = 1;; ++attempt) {
    auto req = impl_->request("GET", impl_->repoUrl(repo, "/blobs/" + blob.digest));
    req.timeout = std::chrono::milliseconds(0);  // large blobs take their time; stalls end them
    req.maxBody = 64 << 10;                      // of error answers only
    // After a stall, ask for the rest only; a registry that sends the whole blob again has
    // its first bytes dropped, as they were passed on already.
    const std::int64_t from = progress->received;
    // How many bytes this try has still to drop. onBodyStart sets it and onBody uses it up.
    auto skip = std::make_shared<std::int64_t>(0);
    if (from > 0) {
      req.headers.emplace_back("Range", fmt::format("bytes={}-", from));
      req.onBodyStart = [from, skip](int status, const net::Headers& headers) -> core::Status {
        // A 200 starts again at byte 0, so the first `from` bytes are repeats.
        if (status != 206) {
          *skip = from;
          return {};
        }
        std::string range = net::headerValue(headers, "Content-Range");
        // With from = 100, "bytes 100-999/1000" passes. Any other start would leave a gap or a
        // repeat in what the sink gets.
        if (!range.starts_with(fmt::format("bytes {}-", from)))
          return core::fail(core::errorf("the registry resumed at {} instead of byte {}",
                                         core::quote(range), from));
        return {};
      };
    }
    req.onBody = [progress, size, skip, &sink](std::string_view piece) -> core::Status {
      // With 100 bytes to drop and pieces of 64, the first piece disappears whole and leaves 36;
      // the second loses 36 and passes on 28.
      if (*skip > 0) {
        auto k = static_cast<std::size_t>(
            std::min<std::int64_t>(*skip, static_cast<std::int64_t>(piece.size())));
        piece.remove_prefix(k);
        *skip -= static_cast<std::int64_t>(k);
        if (piece.empty()) return {};
      }
      progress->received += static_cast<std::int64_t>(piece.size());
      // Checked before the sink is called, so it never gets more than the announced size. A
      // negative size means unknown and turns the length checks off.
      if (size >= 0 && progress->received > size)
        return core::fail(core::wrapw(core::Error(ErrDigestMismatch),
                                      "%w (more than the {} bytes announced)", size));
      progress->hash.update(piece);
      return sink(piece);
    };
    auto resp = impl_->sendWatched(repo, {Impl::scope(repo, "pull")}, std::move(req));
    if (!resp) {
      // Only a stall is resumed; other failures end the download.
      if (!core::is(resp.error(), ErrStalled)) return core::fail(core::wrap(resp.error(), what));
      // Everything arrived before the registry fell silent: nothing is left to ask for.
      if (size >= 0 && progress->received == size) break;
      // stallRetries counts the tries after the first: 2 allows three in all.
      if (attempt <= impl_->opts.stallRetries && !impl_->opts.ctx.done()) continue;
      return core::fail(core::wrapw(resp.error(), "{} from {}: tried {} times: %w", what,
                                    repo.registry, attempt));
    }
    if (!ok(resp->status)) return core::fail(statusError(what, *resp));
    break;
  }
  // Counted before hashing is compared, so that a short body is reported as such and not just as a
  // wrong digest.
  if (size >= 0 && progress->received != size)
    return core::fail(core::wrapw(core::Error(ErrDigestMismatch), "{}: %w ({} of {} bytes)", what,
                                  progress->received, size));
  auto got = "sha256:" + progress->hash.hex();
  if (got != blob.digest)
    return core::fail(core::wrapw(core::Error(ErrDigestMismatch), "{}: %w (got {})", what, got));
  return {};
}

core::Result<std::string> Client::readBlob(const Reference& repo, const Descriptor& blob,
                                           std::size_t limit) {
  // Refuses by the announced size before anything is sent. The check in the sink is still needed,
  // because the size may be unknown.
  if (blob.size > 0 && static_cast<std::uint64_t>(blob.size) > limit)
    return core::fail(core::errorf("blob {}: {} bytes is more than the {} allowed", blob.digest,
                                   blob.size, limit));
  std::string out;
  TRY(fetchBlob(repo, blob, [&](std::string_view piece) -> core::Status {
    if (out.size() + piece.size() > limit)
      return core::fail(core::errorf("more than the {} bytes allowed", limit));
    out.append(piece);
    // Collected bytes leave this function only after fetchBlob has verified the digest.
    return {};
  }));
  return out;
}

core::Result<std::vector<Descriptor>> Client::referrers(const Reference& repo,
                                                        std::string_view digest,
                                                        std::string_view artifactType) {
  TRY(checkRepo(repo));
  auto d = TRY(core::parseDigest(digest));
  const std::string what = "referrers of " + std::string(digest);
  // Applied to the registry's answer as well, since a registry may ignore the artifactType
  // parameter.
  auto filter = [&](std::vector<Descriptor> all) {
    if (artifactType.empty()) return all;
    std::erase_if(all, [&](const Descriptor& x) { return x.artifactType != artifactType; });
    return all;
  };
  std::string url = impl_->repoUrl(repo, "/referrers/" + d.str());
  if (!artifactType.empty()) url += "?artifactType=" + core::queryEscape(artifactType);
  auto req = impl_->request("GET", url);
  req.headers.emplace_back("Accept", kOCIIndex);
  req.maxBody = kMaxManifest + 1;
  auto resp = impl_->send(repo, {Impl::scope(repo, "pull")}, std::move(req));
  if (!resp) return core::fail(core::wrap(resp.error(), what));
  if (ok(resp->status)) {
    if (resp->body.size() > kMaxManifest)
      return core::fail(core::errorf("{}: larger than {} bytes", what, kMaxManifest));
    auto doc = wire::parseManifest(resp->body);
    if (!doc) return core::fail(core::wrapw(doc.error(), "{}: %w", what));
    return filter(std::move(doc->manifests));
  }
  // 404 and 405 are taken to mean that the registry lacks the referrers API.
  if (resp->status != 404 && resp->status != 405) return core::fail(statusError(what, *resp));
  // Without the API the registry keeps the listing as an index under the referrers tag.
  auto m = getManifest(repo.withTag("sha256-" + d.hex));
  if (!m) {
    // No such tag means that nothing refers to the digest: an empty list, not an error.
    if (core::is(m.error(), ErrNotFound)) return std::vector<Descriptor>();
    return core::fail(core::wrap(m.error(), what));
  }
  auto doc = wire::parseManifest(m->bytes);
  if (!doc) return core::fail(core::wrapw(doc.error(), "{}: %w", what));
  return filter(std::move(doc->manifests));
}

namespace {

// The upload session's next address: Location may be absolute, or a path on the registry.
std::string resolveLocation(const std::string& base, const std::string& location) {
  // An absolute address is used as given and may name another host.
  if (location.starts_with("http://") || location.starts_with("https://")) return location;
  if (location.starts_with("/")) return base + location;
  return base + "/" + location;
}

// The session's address often has a query of its own, which must be kept: "/u/1?state=x" becomes
// "/u/1?state=x&digest=...".
std::string withQuery(const std::string& url, std::string_view query) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + std::string(query);
}

// Reads the caller's source, hashing and counting what goes out; the read that would complete
// a blob whose bytes do not match its digest fails instead, which aborts the upload.
struct CheckedSource {
  // Not owned; the caller's Source must outlive this object.
  const Source* source;
  std::string digest;
  std::uint64_t size;
  std::uint64_t sent = 0;
  core::Sha256 hash;

  core::Result<std::size_t> read(char* buf, std::size_t n) {
    // Never asks for more than is left: with size 10 and 8 sent, a request for 64 becomes 2. After
    // the last byte it returns 0, the end of the body.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - sent));
    if (n == 0) return 0;
    std::size_t got = TRY((*source)(buf, n));
    // Zero before the end would otherwise look like a complete but shorter body.
    if (got == 0)
      return core::fail(core::errorf("the source ended after {} of {} bytes", sent, size));
    // Guards the count: a larger value would run past the buffer in the hash below and push `sent`
    // beyond `size`.
    if (got > n) return core::fail(core::Error("the source returned more than asked for"));
    hash.update({buf, got});
    sent += got;
    if (sent == size) {
      auto actual = "sha256:" + hash.hex();
      if (actual != digest)
        return core::fail(
            core::wrapw(core::Error(ErrDigestMismatch), "%w (the bytes hash to {})", actual));
    }
    return got;
  }
};

}  // namespace

core::Result<bool> Client::pushBlob(const Reference& repo, const Descriptor& blob,
                                    const Source& source, std::string_view mountFrom) {
  // A single source cannot start again: one try only.
  auto once = std::make_shared<bool>(false);
  SourceOpener open = [&source, once]() -> core::Result<Source> {
    // exchange returns the old value: false on the first call, which hands out the source, and
    // true on any later one.
    if (std::exchange(*once, true))
      return core::fail(core::Error("the upload cannot start again from the same source"));
    return source;
  };
  return impl_->pushOnce(repo, blob, open, mountFrom);
}

// Each try runs pushOnce from the beginning with a new session, so `open` must give a source that
// starts at the first byte. If the stalled try did store the blob, the next one finds it and
// returns false.
core::Result<bool> Client::pushBlob(const Reference& repo, const Descriptor& blob,
                                    const SourceOpener& open, std::string_view mountFrom) {
  for (int attempt = 1;; ++attempt) {
    auto sent = impl_->pushOnce(repo, blob, open, mountFrom);
    if (sent || !core::is(sent.error(), ErrStalled)) return sent;
    if (attempt > impl_->opts.stallRetries || impl_->opts.ctx.done())
      return core::fail(core::wrapw(sent.error(), "push blob {} to {}: tried {} times: %w",
                                    blob.digest, repo.registry, attempt));
  }
}

// Asks whether the blob exists, opens an upload session, mounting if possible, and sends the bytes
// either in one PUT or as PATCH chunks closed by an empty PUT. One CheckedSource spans all chunks,
// so the digest is checked over the whole blob.
core::Result<bool> Client::Impl::pushOnce(const Reference& repo, const Descriptor& blob,
                                          const SourceOpener& open, std::string_view mountFrom) {
  TRY(checkRepo(repo));
  TRY(checkDigest(blob.digest));
  if (blob.size < 0) return core::fail(core::errorf("blob {}: no size", blob.digest));
  const std::string what = "push blob " + blob.digest;
  std::vector<std::string> scopes{Impl::scope(repo, "pull,push")};

  // A mount source of the same registry, given with or without the registry host.
  std::string from;
  if (!mountFrom.empty()) {
    std::string_view f = mountFrom;
    // With registry "reg", "reg/a/b" and "a/b" name the same source.
    if (f.starts_with(repo.registry + "/")) f.remove_prefix(repo.registry.size() + 1);
    // A mount is only a shortcut: an invalid source, or the target repository itself, is passed
    // over and the blob uploaded normally.
    if (wire::validRepositoryPath(f) && f != repo.repository) {
      from = std::string(f);
      // Mounting reads from the other repository, so the token must cover that as well.
      scopes.push_back("repository:" + from + ":pull");
    }
  }

  auto head = request("HEAD", repoUrl(repo, "/blobs/" + blob.digest));
  auto present = send(repo, scopes, std::move(head));
  if (!present) return core::fail(core::wrap(present.error(), what));
  if (ok(present->status)) return false;
  if (present->status != 404) return core::fail(statusError(what, *present));

  std::string start = repoUrl(repo, "/blobs/uploads/");
  if (!from.empty())
    start += "?mount=" + core::queryEscape(blob.digest) + "&from=" + core::queryEscape(from);
  auto post = request("POST", start);
  post.maxBody = 64 << 10;
  auto started = send(repo, scopes, std::move(post));
  if (!started) return core::fail(core::wrap(started.error(), what));
  if (!from.empty() && started->status == 201) return false;  // mounted
  // With a mount asked for, 202 means the registry declined it and opened an ordinary session, so
  // the upload goes on.
  if (started->status != 202) return core::fail(statusError(what, *started));
  auto location = started->header("Location");
  if (location.empty()) return core::fail(core::errorf("{}: the upload has no Location", what));
  // Worked out only now, because the requests above may have moved the registry to plain HTTP.
  const std::string root = base(repo);
  std::string url = resolveLocation(root, location);

  const auto size = static_cast<std::uint64_t>(blob.size);
  Source source;
  // Opened this late so that a blob already present or mounted never touches the source. An empty
  // blob does not open it either.
  if (size > 0) source = TRY(open());
  CheckedSource checked{&source, blob.digest, size};
  // Closes the session by naming the digest. withBody sends the whole blob in this request;
  // without it the bytes went before, or there are none.
  auto finish = [&](std::string at, bool withBody) -> core::Result<bool> {
    auto put = request("PUT", withQuery(at, "digest=" + core::queryEscape(blob.digest)));
    put.maxBody = 64 << 10;
    put.timeout = std::chrono::milliseconds(0);
    put.headers.emplace_back("Content-Type", "application/octet-stream");
    if (withBody && size > 0) {
      put.bodyReader = [&checked](char* buf, std::size_t n) { return checked.read(buf, n); };
      put.bodySize = size;
    }
    auto done = sendWatched(repo, scopes, std::move(put));
    if (!done) return core::fail(core::wrap(done.error(), what));
    if (!ok(done->status)) return core::fail(statusError(what, *done));
    return true;
  };

  // No byte passes through CheckedSource here, so the digest is compared directly.
  if (size == 0) {
    if (core::sha256Digest("") != blob.digest)
      return core::fail(
          core::wrapw(core::Error(ErrDigestMismatch), "{}: %w (an empty blob)", what));
    return finish(url, false);
  }
  const std::uint64_t chunk = opts.chunkSize;
  // A chunk size of 0 means no chunking.
  if (chunk == 0 || size <= chunk) return finish(url, true);

  while (checked.sent < size) {
    const std::uint64_t from0 = checked.sent;
    const std::uint64_t n = std::min(chunk, size - from0);
    auto patch = request("PATCH", url);
    patch.maxBody = 64 << 10;
    patch.timeout = std::chrono::milliseconds(0);
    patch.headers.emplace_back("Content-Type", "application/octet-stream");
    // Both ends are inclusive. With size 10 and chunks of 4 the ranges are 0-3, 4-7 and 8-9.
    patch.headers.emplace_back("Content-Range", fmt::format("{}-{}", from0, from0 + n - 1));
    const std::uint64_t end = from0 + n;
    patch.bodyReader = [&checked, end](char* buf, std::size_t want) -> core::Result<std::size_t> {
      // Stops this request at its chunk's end. There `want` becomes 0 and read() returns 0,
      // although the blob has more to come.
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, end - checked.sent));
      return checked.read(buf, want);
    };
    patch.bodySize = n;
    auto sent = sendWatched(repo, scopes, std::move(patch));
    if (!sent) return core::fail(core::wrap(sent.error(), what));
    if (sent->status != 202) return core::fail(statusError(what, *sent));
    // A registry may answer before taking the whole chunk. Going on would then start the next
    // range at the wrong byte.
    if (checked.sent != end)
      return core::fail(core::errorf("{}: a chunk was cut short at {} bytes", what, checked.sent));
    // The session's address may change with every chunk; without a new one the last stays in use.
    auto next = sent->header("Location");
    if (!next.empty()) url = resolveLocation(root, next);
  }
  return finish(url, false);
}

core::Result<ManifestPut> Client::putManifest(const Reference& ref, std::string_view mediaType,
                                              std::string_view bytes) {
  const std::string id = TRY(manifestId(ref, false));
  const std::string what = "put manifest " + ref.str();
  if (bytes.size() > kMaxManifest)
    return core::fail(core::errorf("{}: larger than {} bytes", what, kMaxManifest));
  // Compared before sending, so a manifest that does not match its pinned digest never reaches the
  // registry.
  if (!ref.digest.empty() && core::sha256Digest(bytes) != ref.digest)
    return core::fail(core::wrapw(core::Error(ErrDigestMismatch), "{}: %w", what));
  auto req = impl_->request("PUT", impl_->repoUrl(ref, "/manifests/" + id));
  req.headers.emplace_back("Content-Type", std::string(mediaType));
  req.body = std::string(bytes);
  req.maxBody = 64 << 10;
  auto resp = impl_->send(ref, {Impl::scope(ref, "pull,push")}, std::move(req));
  if (!resp) return core::fail(core::wrap(resp.error(), what));
  if (!ok(resp->status)) return core::fail(statusError(what, *resp));
  // The subject is empty when the registry sent no such header.
  return ManifestPut{resp->header("OCI-Subject")};
}

}  // namespace jelbo::oci
