#include "runner/service.hpp"

#include <deque>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "core/files.hpp"
#include "core/fspath.hpp"
#include "sys/files.hpp"
#include "sys/paths.hpp"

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
  std::size_t n = TRY(sys::readSome(fd, buf, sizeof buf, path));
  if (n == 0) return false;
  into.append(buf, n);
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { sys::closeQuietly(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    sys::closeQuietly(fd_);
    fd_ = fd;
  }
  // Closes now, so that a failing close can be reported.
  core::Status close(const std::string& path) {
    return sys::closeFile(std::exchange(fd_, -1), path);
  }

 private:
  int fd_;
};

// Whether the path now names another file than the one open as `fd` (the log was rotated).
bool rotatedAway(int fd, const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(core::fsPath(path), ec) && !sys::sameFile(fd, path);
}

}  // namespace

std::string selfExecutable(const std::string& argv0) {
  auto path = sys::executablePath();
  if (!path || path->empty()) return argv0;
  std::error_code ec;
  if (auto real = std::filesystem::canonical(core::fsPath(*path), ec); !ec)
    return core::pathText(real);
  return *path;
}

core::Result<std::string> CopyExecutable(const std::string& source, const std::string& dir,
                                         const std::string& name) {
  std::string bin = core::joinPath(dir, "bin");
  std::string dest = core::joinPath(bin, name);
  if (auto st = sys::makeDir(bin, 0755); !st && !core::is(st.error(), sys::ErrExist))
    return fail(sys::asStep(st.error(), "create", bin));
  auto opened = sys::openFile(source, sys::OpenFor::Read);
  if (!opened) return fail(opened.error());
  Fd in(*opened);
  std::string tmp = dest + ".new";
  auto created = sys::openFile(tmp, sys::OpenFor::Write, 0755, sys::Links::Follow, "create");
  if (!created) return fail(created.error());
  Fd out(*created);
  // The mode asked for at creation is narrowed by the umask; an executable needs its x bits.
  if (auto st = sys::setMode(out.get(), 0755, tmp); !st)
    return fail(sys::asStep(st.error(), "create", tmp));
  char buf[kReadChunk];
  while (true) {
    auto n = sys::readSome(in.get(), buf, sizeof buf, source);
    if (!n) return fail(sys::asStep(n.error(), "copy", source));
    if (*n == 0) break;
    if (auto st = sys::writeAll(out.get(), std::string_view(buf, *n), tmp); !st)
      return fail(sys::asStep(st.error(), "copy", source));
  }
  TRY(out.close(tmp));
  if (auto st = sys::replaceExecutable(tmp, dest); !st)
    return fail(sys::asStep(st.error(), "replace", dest));
  return dest;
}

core::Status tailFile(const core::Context& ctx, const std::string& path, int lines, bool follow,
                      std::ostream& out, std::chrono::milliseconds poll) {
  auto opened = sys::openFile(path, sys::OpenFor::Read);
  if (!opened) return fail(opened.error().withSentinel(ErrNoLog));
  Fd fd(*opened);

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
    if (auto opened = sys::openFile(older, sys::OpenFor::Read)) {
      Fd prev(*opened);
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
      if (auto next = sys::openFile(path, sys::OpenFor::Read)) {
        fd.reset(*next);
        pending.clear();
        continue;
      }
    }
    if (!ctx.sleepFor(poll)) return {};
  }
}

core::Status checkRunnerDir(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::exists(core::fsPath(core::joinPath(dir, "runner.json")), ec)) return {};
  std::filesystem::directory_iterator it(core::fsPath(dir), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return fail(core::fsError("open", dir, ec));
  }
  if (it == std::filesystem::directory_iterator()) return {};
  return fail(core::wrapw(Error(ErrNotRunnerDir),
                          "{} is %w (it has no runner.json); delete it yourself if you mean to",
                          dir));
}

}  // namespace jelbo::runner
