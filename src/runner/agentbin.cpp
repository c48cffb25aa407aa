#include "runner/agentbin.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/fspath.hpp"
#include "core/strings.hpp"
#include "runner/detect.hpp"
#include "runner/targz.hpp"
#include "sys/files.hpp"
#include "sys/paths.hpp"

namespace jelbo::runner {

using core::Error;
using core::fail;

namespace {

constexpr std::int64_t kExtractLimit = std::int64_t{512} << 20;

bool isDir(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_directory(core::fsPath(p), ec);
}

bool exists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::exists(core::fsPath(p), ec);
}

// Trailing slashes are dropped first, so "a/jelbo/" gives "jelbo"; a path of slashes alone gives
// an empty name.
std::string baseName(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Always gives something usable as a directory: "jelbo" gives ".", "/jelbo" gives "/", "a/jelbo"
// gives "a".
std::string dirName(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string linuxHint(const std::string& os, const std::string& arch) {
  return fmt::format(
      "Containers run Linux, so they need a Linux build of jelbo on this {} machine. Pass one "
      "with --test-agent-binary <path>; to make one from source: on a Linux {} machine run "
      "cmake --preset release && cmake --build --preset release --target jelbo && cp "
      "build/release/src/jelbo jelbo-linux",
      os, arch);
}

// Builds the value from the most significant byte down, whatever the host's own byte order. For
// the bytes 34 12 in a little-endian file, index 1 is read first, giving 0x12 and then 0x1234.
template <class T>
T endianRead(const unsigned char* p, bool little) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    std::size_t idx = little ? sizeof(T) - 1 - i : i;
    v = static_cast<T>((v << 8) | p[idx]);
  }
  return v;
}

}  // namespace

// Looks for a section named ".interp", which holds the path of the dynamic loader: reads the ELF
// header, then the section table, then the table of section names. False also covers a file that
// cannot be read or is not well-formed ELF, so it is no proof of a static binary.
bool dynamicallyLinked(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  f.seekg(0, std::ios::end);
  std::streamoff fileSize = f.tellg();
  // 52 bytes is the size of a 32-bit ELF header, the smaller of the two. A failed tellg gives -1
  // and ends here as well.
  if (fileSize < 52) return false;
  auto readAt = [&](std::uint64_t off, std::size_t n, std::vector<unsigned char>& out) {
    // Compares by subtraction, after checking the offset, because off + n could wrap around with
    // offsets taken from the file. Checking before the resize also keeps a false length from
    // allocating more than the file holds.
    if (off > static_cast<std::uint64_t>(fileSize) ||
        n > static_cast<std::uint64_t>(fileSize) - off)
      return false;
    out.resize(n);
    f.seekg(static_cast<std::streamoff>(off));
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    return static_cast<bool>(f);
  };
  std::vector<unsigned char> h;
  if (!readAt(0, 64 <= fileSize ? 64 : 52, h)) return false;
  // The literal is in two pieces because "E" is a hex digit and would otherwise be taken into the
  // \x7f escape.
  if (std::memcmp(h.data(),
                  "\x7f"
                  "ELF",
                  4) != 0)
    return false;
  // Byte 4 gives the class, 1 for 32-bit and 2 for 64-bit; byte 5 gives the byte order, 1 for
  // little and 2 for big. Both decide how every later field is read.
  bool is64 = h[4] == 2;
  if (h[4] != 1 && h[4] != 2) return false;
  bool little = h[5] == 1;
  if (h[5] != 1 && h[5] != 2) return false;
  // A file of 52 to 63 bytes was read as a 32-bit header, too short for the 64-bit fields below.
  if (is64 && h.size() < 64) return false;
  std::uint64_t shoff;
  std::uint16_t shentsize, shnum, shstrndx;
  if (is64) {
    shoff = endianRead<std::uint64_t>(&h[0x28], little);
    shentsize = endianRead<std::uint16_t>(&h[0x3a], little);
    shnum = endianRead<std::uint16_t>(&h[0x3c], little);
    shstrndx = endianRead<std::uint16_t>(&h[0x3e], little);
  } else {
    shoff = endianRead<std::uint32_t>(&h[0x20], little);
    shentsize = endianRead<std::uint16_t>(&h[0x2e], little);
    shnum = endianRead<std::uint16_t>(&h[0x30], little);
    shstrndx = endianRead<std::uint16_t>(&h[0x32], little);
  }
  std::size_t minEnt = is64 ? 64 : 40;
  // section() does no checks of its own. These make sure that each entry is large enough for the
  // fields it reads and that the name table's index lies within the table.
  if (shoff == 0 || shnum == 0 || shentsize < minEnt || shstrndx >= shnum) return false;
  std::vector<unsigned char> sh;
  if (!readAt(shoff, std::size_t{shentsize} * shnum, sh)) return false;
  auto section = [&](std::size_t i, std::uint32_t& name, std::uint64_t& off, std::uint64_t& size) {
    const unsigned char* s = sh.data() + i * shentsize;
    name = endianRead<std::uint32_t>(s, little);
    if (is64) {
      off = endianRead<std::uint64_t>(s + 0x18, little);
      size = endianRead<std::uint64_t>(s + 0x20, little);
    } else {
      off = endianRead<std::uint32_t>(s + 0x10, little);
      size = endianRead<std::uint32_t>(s + 0x14, little);
    }
  };
  std::uint32_t n;
  std::uint64_t strOff, strSize;
  section(shstrndx, n, strOff, strSize);
  // The size comes from the file, so it is capped at 16 MiB before the table is loaded.
  if (strSize > (16u << 20)) return false;
  std::vector<unsigned char> names;
  if (!readAt(strOff, static_cast<std::size_t>(strSize), names)) return false;
  for (std::size_t i = 0; i < shnum; ++i) {
    std::uint64_t off, size;
    section(i, n, off, size);
    if (n >= names.size()) continue;
    const char* name = reinterpret_cast<const char*>(names.data() + n);
    // strnlen stops at the end of the table, so a last name without a terminator is not read past
    // it. Asking for length 7 exactly keeps out longer names that begin the same way.
    if (strnlen(name, names.size() - n) == 7 && std::memcmp(name, ".interp", 7) == 0) return true;
  }
  return false;
}

std::optional<std::string> checksumFor(const std::string& list, const std::string& archive) {
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find('\n', pos);
    if (end == std::string::npos) end = list.size();
    std::string_view line(list.data() + pos, end - pos);
    pos = end + 1;
    if (line.size() > 64 * 1024) continue;
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() != 2) continue;
    std::string_view name = fields[1];
    // sha256sum puts "*" before the name of a file read in binary mode.
    if (name.starts_with("*")) name.remove_prefix(1);
    // Only the length of the hash is checked here; one that is not hex simply fails the comparison
    // in fetchLinuxBuild.
    if (name == archive && fields[0].size() == 64) return core::toLower(fields[0]);
  }
  return std::nullopt;
}

core::Result<std::string> httpGet(const core::Context& ctx, net::HttpClient& http,
                                  const std::string& url, std::size_t limit) {
  net::Request req;
  req.method = "GET";
  req.url = url;
  req.ctx = ctx;
  req.timeout = std::chrono::seconds(600);
  // One byte over the limit, so that the check below can tell a body that just fits from one that
  // is too large.
  req.maxBody = limit + 1;
  auto resp = http.send(req);
  if (!resp) return fail(core::wrapw(resp.error(), "get {}: %w", url));
  if (resp->status == 200) {
    if (resp->body.size() > limit)
      return fail(core::userErrorf("get {}: the answer is larger than {} bytes", url, limit));
    return std::move(resp->body);
  }
  // 403 counts as not published too, since some object stores give it for a missing file. Callers
  // test for ErrNotPublished to word their message.
  if (resp->status == 403 || resp->status == 404)
    return fail(core::wrapw(Error(ErrNotPublished), "%w ({} at {})", resp->status, url));
  return fail(core::userErrorf("get {}: the server answered {}", url, resp->status));
}

core::Status extractBinary(const std::string& archive, const std::string& dest) {
  auto reader = TRY(TarGzReader::open(archive));
  while (true) {
    auto entry = reader->next();
    if (!entry) return fail(core::wrapw(entry.error(), "read the archive: %w"));
    if (!*entry) return fail(core::userError("there is no jelbo executable in the archive"));
    if ((*entry)->type != '0' || baseName((*entry)->name) != "jelbo") continue;
    break;
  }
  std::string dir = dirName(dest);
  if (auto st = sys::makeDirs(dir, 0700); !st)
    return fail(core::wrapw(st.error(), "create {}: %w", dir));
  std::string part = dest + ".part";
  auto opened = sys::openFile(part, sys::OpenFor::Write, 0755);
  if (!opened) return fail(core::wrapw(opened.error(), "create {}: %w", part));
  int fd = *opened;
  (void)sys::setMode(fd, 0755, part);
  std::vector<char> buf(1 << 16);
  std::int64_t copied = 0;
  while (copied < kExtractLimit) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), kExtractLimit - copied));
    auto n = reader->read(std::span(buf.data(), want));
    if (!n) {
      sys::closeQuietly(fd);
      return fail(core::wrapw(n.error(), "write {}: %w", part));
    }
    if (*n == 0) break;
    if (auto st = sys::writeAll(fd, std::string_view(buf.data(), *n), part); !st) {
      sys::closeQuietly(fd);
      return fail(core::wrapw(st.error(), "write {}: %w", part));
    }
    copied += static_cast<std::int64_t>(*n);
  }
  if (auto st = sys::closeFile(fd, part); !st)
    return fail(core::wrapw(st.error(), "close {}: %w", part));
  if (auto st = sys::renameFile(part, dest); !st)
    return fail(core::wrapw(st.error(), "move into place: %w"));
  return {};
}

core::Result<AgentBinary> fetchLinuxBuild(const core::Context& ctx, const AgentBinaryOptions& o,
                                          const std::string& arch) {
  std::string os = o.OS.empty() ? thisOS() : o.OS;
  std::string hint = linuxHint(os, arch);
  const std::string& v = o.Version;
  // Without a release version there is no download address to build, so this stops before the
  // cache or the network is touched.
  if (v.empty() || v == "dev")
    return fail(core::userErrorf(
        "this is a development build of jelbo, which has no published Linux build. {}", hint));
  std::string base = o.BaseURL.empty() ? kDefaultDownloadBase : o.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string versionDir = base + "/" + v;
  std::string archiveName = "jelbo_" + v + "_linux_" + arch + ".tar.gz";
  std::string cached =
      core::joinPath(core::joinPath(core::joinPath(o.CacheDir, v), "linux_" + arch), "jelbo");
  // A hit is returned without a new checksum comparison, so nothing may be put at this path before
  // its archive has passed the one below.
  if (exists(cached) && !isDir(cached))
    return AgentBinary{cached, "the downloaded " + v + " build", false};

  std::shared_ptr<net::HttpClient> http = o.HTTP ? o.HTTP : net::newHttpClient();
  // The checksum list comes first because it is small and shows whether this version and
  // architecture were published at all, before the large download starts.
  auto sums = httpGet(ctx, *http, versionDir + "/checksums.txt", kChecksumLimit);
  if (!sums) {
    if (core::is(sums.error(), ErrNotPublished))
      return fail(core::userErrorf(
          "{} was not found at {}/checksums.txt: Jelbo {} has no published Linux build yet. {}",
          archiveName, versionDir, v, hint));
    return fail(core::wrapw(sums.error(), "fetch the checksums of {}: %w. {}", v, hint));
  }
  auto want = checksumFor(*sums, archiveName);
  if (!want)
    return fail(core::userErrorf("{} is not listed in {}/checksums.txt. {}", archiveName,
                                 versionDir, hint));
  auto archive = httpGet(ctx, *http, versionDir + "/" + archiveName, kArchiveLimit);
  if (!archive) {
    if (core::is(archive.error(), ErrNotPublished))
      return fail(
          core::userErrorf("{}/{} is not published yet. {}", versionDir, archiveName, hint));
    return fail(core::wrapw(archive.error(), "download {}: %w. {}", archiveName, hint));
  }
  // Must stay ahead of extractBinary, which neither checks the archive's hash nor waits for
  // anything before filling the cache.
  if (core::sha256Hex(*archive) != *want)
    return fail(core::userErrorf(
        "the download of {} does not match its published checksum, so it was not used",
        archiveName));
  if (auto st = extractBinary(*archive, cached); !st)
    return fail(core::wrapw(st.error(), "unpack {}: %w", archiveName));
  return AgentBinary{cached, "downloaded from " + versionDir, false};
}

core::Result<AgentBinary> ResolveAgentBinary(const core::Context& ctx, AgentBinaryOptions o) {
  if (!o.Flag.empty()) {
    if (!exists(o.Flag) || isDir(o.Flag))
      return fail(core::userErrorf("--test-agent-binary {}: no such file", o.Flag));
    std::error_code ec;
    std::filesystem::path absPath = std::filesystem::absolute(core::fsPath(o.Flag), ec);
    if (ec) return fail(core::wrapw(Error(ec.message()), "--test-agent-binary {}: %w", o.Flag));
    std::string abs = core::pathText(absPath.lexically_normal());
    return AgentBinary{abs, "the file you named", baseName(abs).starts_with("jelbo-test-agent")};
  }
  std::string own = o.OwnArch.empty() ? thisArch() : o.OwnArch;
  std::string arch = o.Arch.empty() ? own : o.Arch;
  std::string os = o.OS.empty() ? thisOS() : o.OS;
  if (os == "linux" && arch == own) {
    std::string self = o.Self;
    if (self.empty()) {
      auto p = sys::executablePath();
      if (!p) return fail(core::wrapw(p.error(), "find this executable: %w"));
      self = *p;
    }
    std::error_code ec;
    if (auto real = std::filesystem::canonical(core::fsPath(self), ec); !ec)
      self = core::pathText(real);
    if (dynamicallyLinked(self))
      return fail(core::userError(
          "this build of jelbo is dynamically linked, so it will not run in most test containers "
          "(Alpine, distroless, scratch). Build it static: cmake --preset release && cmake "
          "--build --preset release --target jelbo (release builds are), or pass a static build "
          "with --test-agent-binary"));
    return AgentBinary{self, "this executable", false};
  }
  return fetchLinuxBuild(ctx, o, arch);
}

}  // namespace jelbo::runner
