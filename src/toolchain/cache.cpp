#include "toolchain/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/url.hpp"
#include "net/http.hpp"
#include "sys/files.hpp"

namespace jelbo::toolchain {

namespace {

using agentmanifest::Artifact;

// A single path element naming an agent's directory.
bool validAgentDir(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// Tells the HTTP client to stop reading: the file already holds one byte more than it may.
const core::Sentinel errEnough{"enough read"};

// The ".part" file of one download: written with at most `limit` bytes, hashed on the way.
class PartFile {
 public:
  PartFile(std::string path, std::int64_t limit)
      : path_(std::move(path)), limit_(std::max<std::int64_t>(limit, 0)) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  core::Status open() {
    if (fd_ >= 0) return {};
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      auto err = core::sysError("open", path_, errno);
      return core::fail(core::wrapw(err, "write {}: %w", path_));
    }
    opened_ = true;
    return {};
  }
  bool opened() const { return opened_; }

  // Takes what still fits; full() tells when the limit is reached.
  core::Status write(std::string_view piece) {
    auto room = static_cast<std::size_t>(limit_ - written_);
    piece = piece.substr(0, std::min(room, piece.size()));
    hash_.update(piece);
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::fail(core::sysError("write", path_, errno));
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      written_ += n;
    }
    return {};
  }
  bool full() const { return written_ >= limit_; }

  core::Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return core::fail(core::sysError("close", path_, errno));
    return {};
  }
  std::int64_t written() const { return written_; }
  std::string digest() { return hash_.hex(); }
  // Gives the file its final name; from then on it is no longer removed.
  core::Status keep(const std::string& final) {
    if (::rename(path_.c_str(), final.c_str()) != 0)
      return core::fail(core::wrapw(core::sysError("rename", path_, errno), "keep {}: %w", final));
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
  PartFile part(final + ".part", limit);

  if (u->scheme == "file") {
    auto path = core::unescape(u->path, false);
    if (!path) return core::fail(core::wrapw(path.error(), "{}: %w", address));
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      auto err = core::sysError("open", *path, errno);
      return core::fail(core::wrapw(err, "open {}: %w", *path));
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    TRY(part.open());
    char buf[65536];
    while (!part.full()) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        auto err = core::sysError("read", *path, errno);
        return core::fail(core::wrapw(err, "fetch {}: %w", address));
      }
      if (n == 0) break;
      if (auto st = part.write({buf, static_cast<std::size_t>(n)}); !st)
        return core::fail(core::wrapw(st.error(), "fetch {}: %w", address));
    }
  } else {
    net::Request req;
    req.url = address;
    req.ctx = ctx;
    req.timeout = std::chrono::milliseconds::zero();  // only the context can stop a download
    std::optional<core::Error> fileErr;               // the .part file could not be made
    req.onBody = [&](std::string_view piece) -> core::Status {
      if (auto st = part.open(); !st) {
        fileErr = st.error();
        return st;
      }
      TRY(part.write(piece));
      if (part.full()) return core::fail(errEnough);
      return {};
    };
    auto resp = http.send(req);
    if (fileErr) return core::fail(*fileErr);
    if (!resp && !part.full())
      return core::fail(core::wrapw(resp.error(), "fetch {}: %w", address));
    if (resp && resp->status != 200)
      return core::fail(core::errorf("fetch {}: {}", address, net::statusLine(resp->status)));
    TRY(part.open());  // an empty answer writes nothing
  }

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
  for (std::size_t i = 0; i < pkg.artifacts.size(); i++)
    if (!core::isSHA256Hex(pkg.artifacts[i].sha256))
      return core::fail(
          core::Error::wrapping(fmt::format("{}: file {}: the sha256 is not 64 hex digits",
                                            agentmanifest::ErrMalformed.text, i),
                                {agentmanifest::ErrMalformed}));

  std::shared_ptr<std::mutex> versionLock;
  {
    std::lock_guard lock(mu_);
    auto& l = locks_[agent + "/" + version];
    if (!l) l = std::make_shared<std::mutex>();
    versionLock = l;
  }
  std::lock_guard lock(*versionLock);

  const std::string dir = core::joinPath(core::joinPath(Dir, agent), version);
  if (auto st = sys::makeDirs(dir, 0755); !st)
    return core::fail(core::wrapw(st.error(), "make {}: %w", dir));

  std::shared_ptr<net::HttpClient> http = HTTP;
  for (const Artifact& a : pkg.artifacts) {
    const std::string final = core::joinPath(dir, a.sha256);
    struct stat st {};
    if (::stat(final.c_str(), &st) == 0 && st.st_size == a.size) continue;
    if (!http) http = net::newHttpClient();
    TRY(download(ctx, *http, a, final));
  }

  const std::string list = core::joinPath(dir, "package.json");
  if (auto st = sys::writeFileAtomic(list, agentmanifest::EncodePackage(pkg), 0644); !st)
    return core::fail(core::wrapw(st.error(), "write the package list: %w"));
  (void)::utimensat(AT_FDCWD, list.c_str(), nullptr, 0);  // now
  return {};
}

core::Result<std::unique_ptr<std::FILE, int (*)(std::FILE*)>> Cache::Open(
    std::string_view agent, std::string_view version, std::string_view sha256) const {
  if (!validAgentDir(agent) || !agentmanifest::ValidVersion(version) || !core::isSHA256Hex(sha256))
    return core::fail(ErrNotExist);
  std::string path =
      core::joinPath(core::joinPath(core::joinPath(Dir, std::string(agent)), std::string(version)),
                     std::string(sha256));
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) {
    int e = errno;
    auto err = core::sysError("open", path, e);
    if (e == ENOENT) err = core::Error::wrapping(err.text(), {err, ErrNotExist});
    return core::fail(core::wrapw(err, "open: %w"));
  }
  return std::unique_ptr<std::FILE, int (*)(std::FILE*)>(f, std::fclose);
}

}  // namespace jelbo::toolchain
