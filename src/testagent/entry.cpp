#include "testagent/entry.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "testagent/await.hpp"

namespace jelbo::testagent {

namespace {

// Lower-cases the first letter, since the text follows a colon inside longer messages.
std::string errText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// mkdir -p with one mode for every directory made.
bool makeDirs(const std::string& dir, mode_t mode, int& err) {
  if (dir.empty()) return true;
  struct stat sb;
  if (::stat(dir.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return true;
    err = ENOTDIR;
    return false;
  }
  // Parents are made first, by recursion. For "a/b/" the parent is "a/b", so the final mkdir finds
  // the directory already there; accepting EEXIST covers that, as well as another process making
  // it in between.
  auto parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir && !makeDirs(parent, mode, err)) return false;
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    err = errno;
    return false;
  }
  return true;
}

}  // namespace

int runMain(const core::Context& ctx, const std::string& version, RunOptions opts) {
  std::ostream& err = opts.err ? *opts.err : std::cerr;
  auto cfg = FromEnv(opts.env, version);
  if (!cfg) {
    err << "jelbo test agent: " << cfg.error().text() << "\n";
    err.flush();
    return 127;
  }
  // The test runs as the same user as this process, which holds the run token and reports the
  // run: a process that cannot be dumped cannot be traced, nor its memory, environment or open
  // files read, by a process of the same user without the right to trace any process. The test
  // itself is dumpable again once it is started (its program is loaded afresh).
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    err << "jelbo test agent: cannot keep the test from tracing the agent: " << std::strerror(errno)
        << "\n";
  // A sandboxed run's test container may start while its egress proxy is still starting: the
  // first call waits for it (bounded) instead of failing and backing off.
  if (auto wait = opts.env ? opts.env("JELBO_AWAIT_CALLBACK_SECONDS") : std::nullopt) {
    int secs = 0;
    auto [end, ec] = std::from_chars(wait->data(), wait->data() + wait->size(), secs);
    if (ec == std::errc() && end == wait->data() + wait->size() && secs > 0)
      awaitCallback(ctx, cfg->CallbackURL, std::chrono::seconds(secs));
  }
  return Run(ctx, std::move(*cfg), opts);
}

core::Status CopyFile(const std::string& src, const std::string& dest) {
  // The source is opened before anything is created, so a missing source leaves no directories
  // behind.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::fail(core::errorf("open {}: {}", src, errText(errno)));
  // Closes the source on every return path. The target is closed by hand instead, because the
  // result of that close has to be checked.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } inCloser{in};
  std::string dir = std::filesystem::path(dest).parent_path().string();
  int derr = 0;
  if (!makeDirs(dir, 0755, derr))
    return core::fail(core::errorf("create {}: {}", dir, errText(derr)));
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) return core::fail(core::errorf("create {}: {}", dest, errText(errno)));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the cause is saved first.
      int e = errno;
      ::close(out);
      return core::fail(core::errorf("copy: read {}: {}", src, errText(e)));
    }
    if (n == 0) break;
    // write may take fewer bytes than asked: if 40000 of 65536 go out, the next round starts at
    // offset 40000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int e = errno;
        ::close(out);
        return core::fail(core::errorf("copy: write {}: {}", dest, errText(e)));
      }
      off += w;
    }
  }
  // Some write errors surface only at close, so a failure here fails the copy.
  if (::close(out) != 0) return core::fail(core::errorf("close {}: {}", dest, errText(errno)));
  std::string results = (std::filesystem::path(dir.empty() ? "." : dir) / "results").string();
  if (::mkdir(results.c_str(), 0777) != 0 && errno != EEXIST)
    return core::fail(core::errorf("create results dir: mkdir {}: {}", results, errText(errno)));
  // The umask can strip bits from the mode given to mkdir; chmod sets the full 0777, also on a
  // directory that already existed.
  if (::chmod(results.c_str(), 0777) != 0)
    return core::fail(core::errorf("chmod results dir: chmod {}: {}", results, errText(errno)));
  return {};
}

core::Status Copy(const std::string& dest) {
  std::error_code ec;
  // On Linux this link names the executable of the calling process.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(core::errorf("locate self: {}", ec.message()));
  return CopyFile(self.string(), dest);
}

}  // namespace jelbo::testagent
