/*
 * Reads whole files into strings and gives C library and std::filesystem failures one message
 * form, with operation, path and reason. readFile goes through readFileIfExists, which opens
 * through openRead and closes the stream on every return. Joining paths works on the text alone
 * and never touches the disk.
 */
#include "core/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/fspath.hpp"

namespace jelbo::core {

namespace {

std::string lowerFirst(std::string r) {
  // A second capital marks an acronym and keeps the word as it is: "No such file" becomes "no such
  // file", "EOF reached" stays.
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z' && !(r.size() > 1 && r[1] >= 'A' && r[1] <= 'Z'))
    r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

}  // namespace

// Paths are UTF-8 on both systems; the C library of Windows takes them only in UTF-16.
std::FILE* openRead(const std::string& path) {
#ifdef _WIN32
  return ::_wfopen(fsPath(path).c_str(), L"rbN");
#else
  return std::fopen(path.c_str(), "rbe");
#endif
}

Error sysError(std::string_view op, const std::string& path, int err) {
  return errorf("{} {}: {}", op, path, lowerFirst(std::strerror(err)));
}

Error fsError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return errorf("{} {}: {}", op, path, lowerFirst(ec.message()));
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  // Cleared first, so a failure that sets no errno is reported as EIO rather than with a stale
  // value.
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(openRead(path), &std::fclose);
  if (!f) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(sysError("open", path, errno != 0 ? errno : EIO));
  }
  std::string data;
  char buf[65536];
  while (true) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    data.append(buf, n);
    // A short count means end or error; a file of exactly 65536 bytes takes a second read that
    // returns 0.
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return fail(sysError("read", path, errno != 0 ? errno : EIO));
      break;
    }
  }
  return std::optional<std::string>(std::move(data));
}

Result<std::string> readFile(const std::string& path) {
  auto r = TRY(readFileIfExists(path));
  if (!r) return fail(sysError("open", path, ENOENT));
  return std::move(*r);
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  // Drops one slash when both sides bring one: "a/" and "/b" give "a/b".
  if (a.back() == '/') return b.front() == '/' ? a + b.substr(1) : a + b;
  return b.front() == '/' ? a + b : a + "/" + b;
}

}  // namespace jelbo::core
