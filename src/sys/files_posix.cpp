#ifndef _WIN32

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.hpp"
#include "sys/files.hpp"

namespace jelbo::sys {

namespace {

core::Error osError(std::string_view op, const std::string& path, int err) {
  // core::sysError's text, with the reason alone kept as its cause.
  std::string text = core::sysError(op, path, err).text();
  core::Error e = detail::osFailure(op, path, text.substr(op.size() + path.size() + 3));
  if (err == ENOENT) return e.withSentinel(ErrNotExist);
  return err == EEXIST ? e.withSentinel(ErrExist) : e;
}

}  // namespace

core::Status makeDir(const std::string& dir, Mode mode) {
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0)
    return core::fail(osError("mkdir", dir, errno));
  return {};
}

core::Status makeDirs(const std::string& dir, Mode mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::fail(osError("mkdir", dir, ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) TRY(makeDirs(dir.substr(0, slash), mode));
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
    return core::fail(osError("mkdir", dir, errno));
  return {};
}

core::Status writeFileAtomic(const std::string& path, const std::string& data, Mode mode,
                             const std::string& tmpSuffix) {
  std::string tmp = path + tmpSuffix;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode));
  if (fd < 0) return core::fail(core::wrap(osError("open", tmp, errno), "write " + path));
  auto bail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return core::fail(core::wrap(osError(op, tmp, err), "write " + path));
  };
  // The umask may have narrowed the mode; a file that existed keeps its old one otherwise.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return bail("chmod", errno);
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
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return core::fail(core::wrap(osError("close", tmp, e), "write " + path));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return core::fail(core::wrap(osError("rename", tmp, e), "replace " + path));
  }
  return {};
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

core::Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return core::fail(osError("rename", from, errno));
  return {};
}

core::Status replaceExecutable(const std::string& from, const std::string& to) {
  return renameFile(from, to);
}

core::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return core::fail(osError("remove", path, errno));
  return {};
}

core::Status setMode(const std::string& path, Mode mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
    return core::fail(osError("chmod", path, errno));
  return {};
}

core::Result<int> openFile(const std::string& path, OpenFor how, Mode mode, Links links,
                           std::string_view op) {
  int flags = O_CLOEXEC;
  switch (how) {
    case OpenFor::Read:
      flags |= O_RDONLY;
      break;
    case OpenFor::Write:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case OpenFor::Append:
      flags |= O_WRONLY | O_APPEND | O_CREAT;
      break;
    case OpenFor::Update:
      flags |= O_RDWR | O_CREAT;
      break;
    case OpenFor::CreateNew:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
  }
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  for (;;) {
    int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
    if (fd >= 0) return fd;
    if (errno != EINTR) return core::fail(osError(op, path, errno));
  }
}

core::Status setMode(int fd, Mode mode, const std::string& path) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0)
    return core::fail(osError("chmod", path, errno));
  return {};
}

core::Status closeFile(int fd, const std::string& path) {
  if (::close(fd) != 0) return core::fail(osError("close", path, errno));
  return {};
}

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

core::Result<std::size_t> readSome(int fd, char* buf, std::size_t n, const std::string& path) {
  for (;;) {
    ssize_t k = ::read(fd, buf, n);
    if (k >= 0) return static_cast<std::size_t>(k);
    if (errno != EINTR) return core::fail(osError("read", path, errno));
  }
}

core::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t k = ::write(fd, data.data(), data.size());
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return core::fail(osError("write", path, errno));
    data.remove_prefix(static_cast<std::size_t>(k));
  }
  return {};
}

core::Result<std::size_t> readAt(int fd, char* buf, std::size_t n, std::uint64_t offset,
                                 const std::string& path) {
  for (;;) {
    ssize_t k = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (k >= 0) return static_cast<std::size_t>(k);
    if (errno != EINTR) return core::fail(osError("read", path, errno));
  }
}

core::Status writeAt(int fd, std::string_view data, std::uint64_t offset, const std::string& path) {
  while (!data.empty()) {
    ssize_t k = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return core::fail(osError("write", path, errno));
    data.remove_prefix(static_cast<std::size_t>(k));
    offset += static_cast<std::uint64_t>(k);
  }
  return {};
}

core::Status seekTo(int fd, std::uint64_t offset, const std::string& path) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    return core::fail(osError("seek", path, errno));
  return {};
}

core::Status truncateFile(int fd, std::uint64_t size, const std::string& path) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
    return core::fail(osError("truncate", path, errno));
  return {};
}

core::Result<std::uint64_t> fileSize(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::fail(osError("stat", path, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

core::Status syncFile(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return core::fail(osError("sync", path, errno));
  return {};
}

core::Result<bool> lockFile(int fd, LockKind kind, LockWait wait, const std::string& path) {
  int op = (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | (wait == LockWait::No ? LOCK_NB : 0);
  for (;;) {
    if (::flock(fd, op) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && wait == LockWait::No) return false;
    return core::fail(osError("lock", path, errno));
  }
}

bool sameFile(int fd, const std::string& path) {
  struct stat open {
  }, named{};
  if (::fstat(fd, &open) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool isOwnDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::optional<UserIds> currentUserIds() {
  return UserIds{static_cast<unsigned>(::getuid()), static_cast<unsigned>(::getgid())};
}

core::Status changeOwner(const std::string& path, unsigned uid, unsigned gid) {
  if (::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
    return core::fail(osError("chown", path, errno));
  return {};
}

std::string tempDir(const core::Env& env) {
  std::string t = core::getenvOr(env, "TMPDIR");
  return t.empty() ? "/tmp" : t;
}

core::Result<std::string> makeTempDir(const std::string& base, const std::string& prefix) {
  std::string tmpl = core::joinPath(base, prefix + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return core::fail(osError("mkdtemp", tmpl, errno));
  return tmpl;
}

}  // namespace jelbo::sys

#endif  // _WIN32
