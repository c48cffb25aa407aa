/*
 * Downloads a package's files into a directory per agent and version, each stored under its
 * SHA-256 digest, and opens them again by that digest. Fetch checks the names, takes a lock for
 * that version and calls download for each file not yet present at its expected size. download
 * tries the mirror first, then the artifact's own address, both through fetchFrom. There a
 * PartFile collects and hashes the bytes, and only a match in size and digest lets it take the
 * final name. Fetch writes the package list last, once the files are in place.
 */
#include "toolchain/cache.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/fspath.hpp"
#include "core/url.hpp"
#include "net/http.hpp"
#include "sys/files.hpp"

namespace jelbo::toolchain {

namespace {

using agentmanifest::Artifact;

// A single path element naming an agent's directory.
bool validAgentDir(std::string_view s) {
  // A slash would add a path level, and a NUL would cut the name short once it is passed on as a C
  // string.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// Tells the HTTP client to stop reading: the file already holds one byte more than it may.
const core::Sentinel errEnough{"enough read"};

// The ".part" file of one download: written with at most `limit` bytes, hashed on the way.
class PartFile {
 public:
  // Clamping a negative limit to 0 keeps the room computed in write() from going negative and
  // turning into a huge unsigned number.
  PartFile(std::string path, std::int64_t limit)
      : path_(std::move(path)), limit_(std::max<std::int64_t>(limit, 0)) {}
  // Runs on every early return of fetchFrom, so a failed or mismatched download leaves no ".part"
  // file behind.
  ~PartFile() {
    sys::closeQuietly(fd_);
    if (!kept_) (void)sys::removeFile(path_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  core::Status open() {
    // Repeated calls do nothing while the file is open, so the body callback can call this for
    // each piece.
    if (fd_ >= 0) return {};
    auto fd = sys::openFile(path_, sys::OpenFor::Write, 0644);
    if (!fd) return core::fail(core::wrapw(fd.error(), "write {}: %w", path_));
    fd_ = *fd;
    opened_ = true;
    return {};
  }
  bool opened() const { return opened_; }

  // Takes what still fits; full() tells when the limit is reached.
  core::Status write(std::string_view piece) {
    // The cut below keeps written_ from passing limit_, so this is never negative. With a limit of
    // 11 and 8 bytes written, a piece of 5 is cut to 3 and the file is full.
    auto room = static_cast<std::size_t>(limit_ - written_);
    piece = piece.substr(0, std::min(room, piece.size()));
    hash_.update(piece);
    TRY(sys::writeAll(fd_, piece, path_));
    written_ += static_cast<std::int64_t>(piece.size());
    return {};
  }
  bool full() const { return written_ >= limit_; }

  // The descriptor is forgotten before the close, so the destructor cannot close the same number
  // again after it was given to another file.
  core::Status close() { return sys::closeFile(std::exchange(fd_, -1), path_); }
  std::int64_t written() const { return written_; }
  std::string digest() { return hash_.hex(); }
  // Gives the file its final name; from then on it is no longer removed.
  core::Status keep(const std::string& final) {
    // kept_ is set only after the rename succeeds; if it fails, the destructor still removes the
    // ".part" file.
    if (auto st = sys::renameFile(path_, final); !st)
      return core::fail(core::wrapw(st.error(), "keep {}: %w", final));
    kept_ = true;
    return {};
  }

 private:
  std::string path_;
  std::int64_t limit_;
  std::int64_t written_ = 0;
  int fd_ = -1;
  bool opened_ = false;
  bool kept_ = false;
  core::Sha256 hash_;
};

// Copies the file at `address` to `final` through its ".part" file, checking size and digest.
core::Status fetchFrom(const core::Context& ctx, net::HttpClient& http, const std::string& address,
                       const Artifact& a, const std::string& final) {
  auto u = core::parseUrl(address);
  if (!u) return core::fail(core::wrapw(u.error(), "{}: %w", address));
  // One byte more than the manifest says reveals a longer file.
  const std::int64_t limit =
      a.size < std::numeric_limits<std::int64_t>::max() ? a.size + 1 : a.size;
  // For a size of 100 the limit is 101: a longer file stops at 101 bytes and fails the size
  // comparison below. The ".part" name is the same for each download of this file, so two at once
  // would collide; the version lock in Fetch keeps them apart within one Cache.
  PartFile part(final + ".part", limit);

  if (u->scheme == "file") {
    auto path = core::unescape(u->path, false);
    if (!path) return core::fail(core::wrapw(path.error(), "{}: %w", address));
    auto opened = sys::openFile(*path, sys::OpenFor::Read);
    if (!opened) return core::fail(core::wrapw(opened.error(), "open {}: %w", *path));
    int fd = *opened;
    struct Closer {
      int fd;
      ~Closer() { sys::closeQuietly(fd); }
    } closer{fd};
    TRY(part.open());
    char buf[65536];
    while (!part.full()) {
      auto n = sys::readSome(fd, buf, sizeof buf, *path);
      if (!n) return core::fail(core::wrapw(n.error(), "fetch {}: %w", address));
      // A file that ends early is not an error here; the size comparison after the loop catches
      // it.
      if (*n == 0) break;
      if (auto st = part.write({buf, *n}); !st)
        return core::fail(core::wrapw(st.error(), "fetch {}: %w", address));
    }
  } else {
    net::Request req;
    req.url = address;
    req.ctx = ctx;
    req.timeout = std::chrono::milliseconds::zero();  // only the context can stop a download
    std::optional<core::Error> fileErr;               // the .part file could not be made
    req.onBody = [&](std::string_view piece) -> core::Status {
      // The file is made when the first piece arrives, so a request that fails before that creates
      // none.
      if (auto st = part.open(); !st) {
        fileErr = st.error();
        return st;
      }
      TRY(part.write(piece));
      if (part.full()) return core::fail(errEnough);
      return {};
    };
    auto resp = http.send(req);
    // Checked before the response, so that a local file problem is not reported as a failed fetch.
    if (fileErr) return core::fail(*fileErr);
    // Stopping with errEnough can make send fail too. A full file therefore goes on to the size
    // and digest check, which reports the mismatch instead of the aborted request.
    if (!resp && !part.full())
      return core::fail(core::wrapw(resp.error(), "fetch {}: %w", address));
    if (resp && resp->status != 200)
      return core::fail(core::errorf("fetch {}: {}", address, net::statusLine(resp->status)));
    TRY(part.open());  // an empty answer writes nothing
  }

  // Closed before the rename, so an error reported only at close still prevents the file from
  // getting its final name.
  if (auto st = part.close(); !st)
    return core::fail(core::wrapw(st.error(), "fetch {}: %w", address));
  std::string got = part.digest();
  if (part.written() != a.size || got != a.sha256)
    return core::fail(core::Error::wrapping(
        fmt::format("{}: {} is {} ({} bytes), the manifest says {} ({} bytes)",
                    agentmanifest::ErrHashMismatch.text, address, got, part.written(), a.sha256,
                    a.size),
        {agentmanifest::ErrHashMismatch}));
  return part.keep(final);
}

}  // namespace

core::Status Cache::download(const core::Context& ctx, net::HttpClient& http, const Artifact& a,
                             const std::string& final) const {
  if (!Mirror.empty()) {
    std::string base = Mirror;
    if (base.ends_with('/')) base.pop_back();
    auto st = fetchFrom(ctx, http, base + "/" + a.sha256, a, final);
    if (st) return {};
    if (Log)
      Log->info("the mirror did not have a file; using its own address",
                {{"sha256", a.sha256}, {"error", st.error().text()}});
  }
  return fetchFrom(ctx, http, a.url, a, final);
}

core::Status Cache::Fetch(const core::Context& ctx, const std::string& agent,
                          const std::string& version, const agentmanifest::Package& pkg) {
  using agentmanifest::ErrNotInManifest;
  auto notIn = [](const std::string& what) {
    return core::fail(core::Error::wrapping(fmt::format("{}: {}", ErrNotInManifest.text, what),
                                            {ErrNotInManifest}));
  };
  if (!agentmanifest::ValidVersion(version)) return notIn(version);
  // Names become paths: refuse those that would leave the cache.
  if (!validAgentDir(agent)) return notIn(agent);
  // All digests are checked before anything is created, because each one becomes a file name: one
  // bad entry refuses the whole package.
  for (std::size_t i = 0; i < pkg.artifacts.size(); i++)
    if (!core::isSHA256Hex(pkg.artifacts[i].sha256))
      return core::fail(
          core::Error::wrapping(fmt::format("{}: file {}: the sha256 is not 64 hex digits",
                                            agentmanifest::ErrMalformed.text, i),
                                {agentmanifest::ErrMalformed}));

  std::shared_ptr<std::mutex> versionLock;
  {
    // mu_ guards only the map and is released before any download, so different versions can be
    // fetched at the same time. The agent name holds no slash, so two different pairs cannot share
    // a key.
    std::lock_guard lock(mu_);
    auto& l = locks_[agent + "/" + version];
    if (!l) l = std::make_shared<std::mutex>();
    versionLock = l;
  }
  // A second Fetch of the same version waits here, then finds the files the first one completed.
  std::lock_guard lock(*versionLock);

  const std::string dir = core::joinPath(core::joinPath(Dir, agent), version);
  if (auto st = sys::makeDirs(dir, 0755); !st)
    return core::fail(core::wrapw(st.error(), "make {}: %w", dir));

  // A local copy, so a client created below serves this call without changing the shared HTTP
  // member.
  std::shared_ptr<net::HttpClient> http = HTTP;
  for (const Artifact& a : pkg.artifacts) {
    const std::string final = core::joinPath(dir, a.sha256);
    std::error_code ec;
    auto size = std::filesystem::file_size(core::fsPath(final), ec);
    // Only the size is compared, since the digest was checked before the file was given this name.
    // A missing file or another size leads to a new download.
    if (!ec && static_cast<std::int64_t>(size) == a.size) continue;
    if (!http) http = net::newHttpClient();
    TRY(download(ctx, *http, a, final));
  }

  const std::string list = core::joinPath(dir, "package.json");
  // Written after the loop, so a failed download returns before the list is touched.
  if (auto st = sys::writeFileAtomic(list, agentmanifest::EncodePackage(pkg), 0644); !st)
    return core::fail(core::wrapw(st.error(), "write the package list: %w"));
  std::error_code ec;
  // An error here is ignored: the files and the list are already in place.
  std::filesystem::last_write_time(core::fsPath(list),
                                   std::filesystem::file_time_type::clock::now(), ec);
  return {};
}

core::Result<std::unique_ptr<std::FILE, int (*)(std::FILE*)>> Cache::Open(
    std::string_view agent, std::string_view version, std::string_view sha256) const {
  if (!validAgentDir(agent) || !agentmanifest::ValidVersion(version) || !core::isSHA256Hex(sha256))
    return core::fail(ErrNotExist);
  std::string path =
      core::joinPath(core::joinPath(core::joinPath(Dir, std::string(agent)), std::string(version)),
                     std::string(sha256));
  auto f = sys::openStream(path);
  if (!f) {
    core::Error err = f.error();
    // The error wraps both sentinels, so callers can test for this cache's ErrNotExist or the sys
    // one. Other failures, such as a denied permission, keep only their own error.
    if (core::is(err, sys::ErrNotExist))
      err = core::Error::wrapping(err.text(), {err, ErrNotExist});
    return core::fail(core::wrapw(err, "open: %w"));
  }
  // The caller owns the stream, and fclose runs when the pointer is destroyed.
  return std::unique_ptr<std::FILE, int (*)(std::FILE*)>(*f, std::fclose);
}

}  // namespace jelbo::toolchain
