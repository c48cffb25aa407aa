#include "runner/service.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <ostream>

#include "core/files.hpp"

namespace jelbo::runner {

using core::Error;
using core::fail;

namespace {

// A line longer than this ends the reading of the log's past.
constexpr std::size_t kMaxLine = 1 << 20;
constexpr std::size_t kReadChunk = 64 << 10;

core::Status writeOut(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return fail(core::wrap(Error("the output stream failed"), "write"));
  return {};
}

// Reads what the descriptor has now: false at its current end.
core::Result<bool> readMore(int fd, const std::string& path, std::string& into) {
  char buf[kReadChunk];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(core::sysError("read", path, errno));
    }
    if (n == 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, so that a failing close can be reported.
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Whether the path now names another file than the one open as `fd` (the log was rotated).
bool rotatedAway(int fd, const std::string& path) {
  struct stat open {
  }, named{};
  if (::fstat(fd, &open) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return open.st_ino != named.st_ino || open.st_dev != named.st_dev;
}

}  // namespace

std::string selfExecutable(const std::string& argv0) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return argv0;
  std::string path(buf, static_cast<std::size_t>(n));
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    ::free(real);
  }
  return path;
}

core::Result<std::string> CopyExecutable(const std::string& source, const std::string& dir,
                                         const std::string& name) {
  std::string bin = core::joinPath(dir, "bin");
  std::string dest = core::joinPath(bin, name);
  struct stat st {};
  if (::stat(bin.c_str(), &st) != 0) {
    if (::mkdir(bin.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(core::sysError("create", bin, errno));
  }
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(core::sysError("open", source, errno));
  std::string tmp = dest + ".new";
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (out.get() < 0) return fail(core::sysError("create", tmp, errno));
  // The mode asked for at creation is narrowed by the umask; an executable needs its x bits.
  if (::fchmod(out.get(), 0755) != 0) return fail(core::sysError("create", tmp, errno));
  char buf[kReadChunk];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(core::sysError("copy", source, errno));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(core::sysError("copy", source, errno));
      }
      done += w;
    }
  }
  if (out.close() != 0) return fail(core::sysError("close", tmp, errno));
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return fail(core::sysError("replace", dest, errno));
  return dest;
}

core::Status tailFile(const core::Context& ctx, const std::string& path, int lines, bool follow,
                      std::ostream& out, std::chrono::milliseconds poll) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(core::sysError("open", path, errno).withSentinel(ErrNoLog));

  std::deque<std::string> kept;
  std::string pending;
  bool tooLong = false;
  auto collect = [&](int from, const std::string& name) -> core::Status {
    while (!tooLong) {
      bool more = TRY(readMore(from, name, pending));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (nl - start > kMaxLine) {
          tooLong = true;
          break;
        }
        if (lines > 0) {
          kept.emplace_back(pending, start, nl - start);
          if (kept.size() > static_cast<std::size_t>(lines)) kept.pop_front();
        }
      }
      pending.erase(0, start);
      if (pending.size() > kMaxLine) tooLong = true;
      if (!more) break;
    }
    return {};
  };
  // The log rotates by size: the last lines may begin in the generation before it. A record is
  // never split between the two, so what is left after its last newline is dropped.
  if (lines > 0) {
    std::string older = path + ".1";
    Fd prev(::open(older.c_str(), O_RDONLY | O_CLOEXEC));
    if (prev.get() >= 0) {
      TRY(collect(prev.get(), older));
      pending.clear();
      tooLong = false;
    }
  }
  TRY(collect(fd.get(), path));
  if (tooLong) pending.clear();
  // Without following, text after the last newline is a line of its own; a follower holds it
  // until the rest of its line is written.
  if (!follow && !pending.empty() && lines > 0) {
    kept.push_back(pending);
    if (kept.size() > static_cast<std::size_t>(lines)) kept.pop_front();
  }
  std::string text;
  for (const auto& l : kept) {
    text += l;
    text += '\n';
  }
  if (!text.empty()) TRY(writeOut(out, text));
  if (!follow) return {};

  while (true) {
    bool more = TRY(readMore(fd.get(), path, pending));
    std::size_t last = pending.rfind('\n');
    if (last != std::string::npos) {
      TRY(writeOut(out, std::string_view(pending).substr(0, last + 1)));
      pending.erase(0, last + 1);
    }
    if (more) continue;
    // Read to its end, a file that was rotated away is left for the new one at the path.
    if (rotatedAway(fd.get(), path)) {
      int next = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (next >= 0) {
        fd.reset(next);
        pending.clear();
        continue;
      }
    }
    if (!ctx.sleepFor(poll)) return {};
  }
}

core::Status checkRunnerDir(const std::string& dir) {
  struct stat st {};
  if (::stat(core::joinPath(dir, "runner.json").c_str(), &st) == 0) return {};
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return fail(core::sysError("open", dir, errno));
  }
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  if (empty) return {};
  return fail(core::wrapw(Error(ErrNotRunnerDir),
                          "{} is %w (it has no runner.json); delete it yourself if you mean to",
                          dir));
}

}  // namespace jelbo::runner
