/*
 * Wraps POSIX file calls so that failures come back as Error values naming the operation, the path
 * and the system's reason. Reads gather a whole file in memory; readFile builds on
 * readFileIfExists and turns absence into an error. Writes fill a temporary file and rename it
 * over the target only after the bytes are synced and the descriptor is closed, so a step that
 * fails before then leaves the target untouched.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace jelbo::core {

namespace {

std::string reason(int err) {
  std::string r = std::strerror(err);
  // A leading capital is lowered unless a second one follows: "No such file" becomes "no such
  // file", while an acronym keeps its case.
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z' && !(r.size() > 1 && r[1] >= 'A' && r[1] <= 'Z'))
    r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

}  // namespace

Error sysError(std::string_view op, const std::string& path, int err) {
  return errorf("{} {}: {}", op, path, reason(err));
}

Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(sysError("open", path, errno));
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the read error is saved first.
      int e = errno;
      ::close(fd);
      return fail(sysError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

Result<std::string> readFile(const std::string& path) {
  auto r = TRY(readFileIfExists(path));
  if (!r) return fail(sysError("open", path, ENOENT));
  return std::move(*r);
}

Status makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", dir, ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  // For "a/b/c" this creates "a/b" first, which in turn creates "a"; a slash at index 0 is the
  // root and ends the recursion.
  if (slash != std::string::npos && slash > 0) TRY(makeDirs(dir.substr(0, slash), mode));
  // EEXIST counts as success because another process may create the directory between the stat and
  // this call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return fail(sysError("mkdir", dir, errno));
  return {};
}

Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode,
                       const std::string& tmpSuffix) {
  std::string tmp = path + tmpSuffix;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(wrap(sysError("open", tmp, errno), "write " + path));
  auto bail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(wrap(sysError(op, tmp, err), "write " + path));
  };
  // The umask may have narrowed the mode; a file that existed keeps its old one otherwise.
  if (::fchmod(fd, mode) != 0) return bail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return bail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return bail("sync", errno);
  // bail cannot serve from here on: it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(wrap(sysError("close", tmp, e), "write " + path));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(wrap(sysError("rename", tmp, e), "replace " + path));
  }
  return {};
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  // "a/" and "/b" give "a/b": one of the two slashes is dropped.
  if (a.back() == '/') return b.front() == '/' ? a + b.substr(1) : a + b;
  return b.front() == '/' ? a + b : a + "/" + b;
}

}  // namespace jelbo::core
