/*
 * Hands out the current agent manifest and fetches it again once the accepted one has outlived its
 * time limit. Get takes the lock and calls refresh, which tries the address first and then, if
 * nothing is in memory, the copy on disk. Either way the document and its signature have to pass
 * accept, which then replaces the manifest, its raw text and its age together. What came from the
 * address is also written to disk by keep. When a refresh fails, a manifest already held stays in
 * use.
 */
#include <cctype>
#include <chrono>

#include "agentmanifest/manifest.hpp"
#include "core/files.hpp"
#include "core/url.hpp"
#include "net/http.hpp"
#include "sys/files.hpp"

namespace jelbo::agentmanifest {

namespace {

// More than any real manifest; a longer answer is cut here and then fails verification.
constexpr std::size_t kMaxDocument = 4 << 20;
constexpr auto kDefaultTTL = std::chrono::hours(1);

core::Result<std::string> get(const core::Context& ctx, net::HttpClient& http,
                              const std::string& address) {
  auto u = core::parseUrl(address);
  if (!u) return core::fail(core::wrapw(u.error(), "{}: %w", address));
  if (u->scheme == "file") {
    auto path = core::unescape(u->path, false);
    if (!path) return core::fail(core::wrapw(path.error(), "{}: %w", address));
#ifdef _WIN32
    // file:///C:/dir/m.json names C:/dir/m.json.
    if (path->size() >= 3 && (*path)[0] == '/' &&
        std::isalpha(static_cast<unsigned char>((*path)[1])) && (*path)[2] == ':')
      path->erase(0, 1);
#endif
    auto data = core::readFile(*path);
    if (!data) return core::fail(core::wrapw(data.error(), "read {}: %w", *path));
    return std::move(*data);
  }
  net::Request req;
  req.url = address;
  req.ctx = ctx;
  req.maxBody = kMaxDocument;
  auto resp = http.send(req);
  if (!resp) return core::fail(core::wrapw(resp.error(), "fetch {}: %w", address));
  if (resp->status != 200)
    return core::fail(core::errorf("fetch {}: {}", address, net::statusLine(resp->status)));
  return std::move(resp->body);
}

}  // namespace

core::Result<Manifest> Source::Get(const core::Context& ctx) {
  // Held through the whole fetch, so callers that arrive meanwhile wait and then find the new
  // manifest. refresh, accept and keep use the same fields and take no lock themselves.
  std::lock_guard lock(mu_);
  const auto now = Now ? Now() : std::chrono::system_clock::now();
  const auto ttl =
      TTL > std::chrono::nanoseconds::zero() ? TTL : std::chrono::nanoseconds(kDefaultTTL);
  // With the default hour, a manifest accepted at 12:00 is returned as it is at 12:59 and
  // refreshed at 13:00.
  if (current_ && now - acceptedAt_ < ttl) return *current_;
  auto err = refresh(ctx);
  if (current_) return *current_;
  core::Error cause = err ? *err : core::Error(ErrNoManifest);
  return core::fail(core::Error::wrapping(fmt::format("{}: {}", ErrNoManifest.text, cause.text()),
                                          {ErrNoManifest, cause}));
}

std::pair<std::string, std::string> Source::Verified() {
  // Keeps a reader from landing between the two assignments in accept, so the signature belongs to
  // the document.
  std::lock_guard lock(mu_);
  return {doc_, sig_};
}

std::optional<core::Error> Source::refresh(const core::Context& ctx) {
  std::optional<core::Error> first;
  if (!URL.empty()) {
    auto http = HTTP ? HTTP : net::newHttpClient();
    auto doc = get(ctx, *http, URL);
    // When the document failed, its error is copied into sig and the second request is skipped.
    auto sig = doc ? get(ctx, *http, URL + ".sig") : doc;
    if (!doc || !sig) {
      first = !doc ? doc.error() : sig.error();
    } else if (accept(URL, *doc, *sig, first)) {
      keep();
      return std::nullopt;
    }
  }
  if (!Dir.empty() && !current_) {
    auto doc = core::readFile(core::joinPath(Dir, "manifest.json"));
    auto sig = core::readFile(core::joinPath(Dir, "manifest.json.sig"));
    // In use, but the caller may still learn why the address failed.
    if (doc && sig && accept("the kept copy", *doc, *sig, first)) return first;
  }
  if (first) return first;
  return core::Error(ErrNoManifest);
}

bool Source::accept(const std::string& name, const std::string& doc, const std::string& sig,
                    std::optional<core::Error>& first) {
  auto m = Verify(doc, sig, keys);
  // An equal sequence passes and renews the age: with 7 in memory, 7 and 8 are taken and 6 is
  // refused.
  if (m && current_ && m->sequence < current_->sequence)
    m = core::fail(core::Error::wrapping(
        fmt::format("{}: {}, have {}", ErrOlder.text, m->sequence, current_->sequence),
        {ErrOlder}));
  if (!m) {
    // The earliest failure is the one reported, so a bad disk copy does not hide why the address
    // failed.
    if (!first) first = core::wrapw(m.error(), "{}: %w", name);
    return false;
  }
  current_ = std::move(*m);
  acceptedAt_ = Now ? Now() : std::chrono::system_clock::now();
  doc_ = doc;
  sig_ = sig;
  return true;
}

void Source::keep() const {
  if (Dir.empty()) return;
  // The copy is a convenience: whatever fails here, the manifest in memory is used.
  if (!sys::makeDirs(Dir, 0755)) return;
  (void)sys::writeFileAtomic(core::joinPath(Dir, "manifest.json"), doc_, 0644, ".tmp");
  (void)sys::writeFileAtomic(core::joinPath(Dir, "manifest.json.sig"), sig_, 0644, ".tmp");
}

}  // namespace jelbo::agentmanifest
