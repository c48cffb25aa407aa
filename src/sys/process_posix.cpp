#ifndef _WIN32

#include "sys/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace jelbo::sys {

namespace {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A file descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

constexpr int kStreamPipeBytes = 1 << 20;

// A close-on-exec pipe whose ends never take the numbers 0 to 2, so that duplicating an end onto
// a standard stream in the child always clears close-on-exec.
core::Status makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::fail(core::errorf("pipe: {}", errnoText(errno)));
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (Fd& e : ends) {
    if (e.get() < 3) {
      int moved = ::fcntl(e.get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return core::fail(core::errorf("pipe: {}", errnoText(errno)));
      e = Fd(moved);
    }
  }
  readEnd = std::move(ends[0]);
  writeEnd = std::move(ends[1]);
  return {};
}

// Writes everything, with SIGPIPE held back for this thread so that a reader that went away is
// an EPIPE error rather than the end of this program.
bool writeAll(int fd, std::string_view data, int* errOut = nullptr) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  bool ok = true;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errOut) *errOut = errno;
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!ok && !sigismember(&old, SIGPIPE)) {
    // Consume the SIGPIPE this thread may now have pending before unblocking it.
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// Children started here and not yet reaped by their waiters; everything else among this
// process's children was adopted. Spawning and reaping hold the lock, so that a pid is never
// taken for an adopted one while it belongs to a started child.
std::mutex gStartedMu;
std::set<pid_t> gStarted;

// What the background waiter learns about the child; shared with the Process object.
struct ChildState {
  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = 0;
  bool reaped = false;
  ExitStatus status;
};

// Output collected by a background reader.
struct CaptureState {
  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  bool done = false;
};

void startWaiter(const std::shared_ptr<ChildState>& st) {
  std::thread([st] {
    // Wait without reaping, so that the pid cannot be reused while signal() may still use it;
    // the reaping itself happens under the lock that signal() takes.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(st->mu);
    int raw = 0;
    {
      std::lock_guard started(gStartedMu);
      while (::waitpid(st->pid, &raw, 0) < 0 && errno == EINTR) {
      }
      gStarted.erase(st->pid);
    }
    if (WIFSIGNALED(raw)) {
      st->status.signaled = true;
      st->status.code = -1;
      st->status.signal = WTERMSIG(raw);
    } else {
      st->status.code = WEXITSTATUS(raw);
    }
    st->reaped = true;
    st->cv.notify_all();
  }).detach();
}

std::shared_ptr<CaptureState> startCapture(Fd fd) {
  auto cap = std::make_shared<CaptureState>();
  std::thread([cap, fd = std::move(fd)]() mutable {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(cap->mu);
      cap->data.append(buf, static_cast<std::size_t>(n));
    }
    fd.reset();
    std::lock_guard lock(cap->mu);
    cap->done = true;
    cap->cv.notify_all();
  }).detach();
  return cap;
}

void startFeeder(Fd fd, std::string data) {
  std::thread([fd = std::move(fd), data = std::move(data)]() mutable {
    writeAll(fd.get(), data);
    fd.reset();
  }).detach();
}

class RealProcess final : public Process {
 public:
  RealProcess(std::shared_ptr<ChildState> st, bool groupLeader)
      : st_(std::move(st)), group_(groupLeader) {}
  ~RealProcess() override = default;

  int pid() const override { return st_->pid; }

  core::Result<std::size_t> read(StdStream s, std::span<char> buf) override {
    Fd& fd = s == StdStream::Out ? outPipe_ : errPipe_;
    if (fd.get() < 0) return core::fail(core::errorf("read: the stream is not a pipe"));
    // The read ends do not block: a read that finds nothing waits in poll, where stopReading
    // can wake it.
    for (;;) {
      if (readingStopped_.load()) return 0;
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return core::fail(core::errorf("read: {}", errnoText(errno)));
      pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      if (::poll(fds, wakeRead_.get() >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
        return core::fail(core::errorf("read: poll: {}", errnoText(errno)));
    }
  }

  void stopReading() override {
    readingStopped_.store(true);
    if (wakeWrite_.get() >= 0) writeAll(wakeWrite_.get(), "x");
  }

  core::Status writeStdin(std::string_view data) override {
    if (inPipe_.get() < 0) return core::fail(core::errorf("write: standard input is not a pipe"));
    int err = 0;
    if (!writeAll(inPipe_.get(), data, &err))
      return core::fail(core::errorf("write: {}", errnoText(err)));
    return {};
  }

  void closeStdin() override { inPipe_.reset(); }

  core::Result<ExitStatus> wait(std::optional<std::chrono::milliseconds> limit) override {
    ExitStatus status;
    {
      std::unique_lock lock(st_->mu);
      auto reaped = [&] { return st_->reaped; };
      if (limit) {
        if (!st_->cv.wait_for(lock, *limit, reaped)) return core::fail(ErrWaitTimeout);
      } else {
        st_->cv.wait(lock, reaped);
      }
      status = st_->status;
    }
    for (auto* cap : {&outCap_, &errCap_}) {
      if (!*cap) continue;
      std::unique_lock lock((*cap)->mu);
      (*cap)->cv.wait(lock, [&] { return (*cap)->done; });
    }
    return status;
  }

  std::string captured(StdStream s) override {
    auto& cap = s == StdStream::Out ? outCap_ : errCap_;
    if (!cap) return {};
    std::lock_guard lock(cap->mu);
    return cap->data;
  }

  core::Status signal(int sig) override {
    std::lock_guard lock(st_->mu);
    if (st_->reaped) return {};
    if (::kill(st_->pid, sig) != 0 && errno != ESRCH)
      return core::fail(core::errorf("signal process {}: {}", st_->pid, errnoText(errno)));
    return {};
  }

  core::Status signalGroup(int sig) override {
    if (!group_) return signal(sig);
    // A group outlives its leader only while members remain, and its id cannot be given to a
    // new process before then; ESRCH means it is gone.
    if (::kill(-st_->pid, sig) != 0 && errno != ESRCH)
      return core::fail(core::errorf("signal process group {}: {}", st_->pid, errnoText(errno)));
    return {};
  }

  core::Status kill() override { return signalGroup(SIGKILL); }

  Fd inPipe_, outPipe_, errPipe_;
  std::shared_ptr<CaptureState> outCap_, errCap_;
  // Wakes readers of Pipe-mode streams for stopReading.
  Fd wakeRead_, wakeWrite_;
  std::atomic<bool> readingStopped_{false};

 private:
  std::shared_ptr<ChildState> st_;
  bool group_;
};

std::string envName(std::string_view entry) {
  auto eq = entry.find('=');
  return std::string(entry.substr(0, eq));
}

std::vector<std::string> buildEnv(const ProcessSpec& spec) {
  std::vector<std::string> env = spec.env ? *spec.env : environment();
  for (const std::string& o : spec.envOverrides) {
    std::string name = envName(o);
    std::erase_if(env, [&](const std::string& e) { return envName(e) == name; });
    env.push_back(o);
  }
  return env;
}

// Owns the posix_spawn attribute objects for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

class RealRunner final : public ProcessRunner {
 public:
  core::Result<std::unique_ptr<Process>> start(const ProcessSpec& spec) override {
    if (spec.argv.empty()) return core::fail(core::errorf("start: no program given"));
    const char* pathVar = std::getenv("PATH");
    std::string program =
        TRY(lookPath(spec.argv[0], pathVar ? pathVar : "/usr/local/bin:/usr/bin:/bin"));

    SpawnSetup s;
    // The child starts with default signal handling and nothing blocked, whatever this process
    // ignores (SIGPIPE in particular) or blocks.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (spec.group == ProcessGroup::New) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&s.attr, 0);
    }
    posix_spawnattr_setflags(&s.attr, flags);

    // Pipe ends the parent keeps, and ends handed to the child (closed here after the spawn).
    Fd inWrite, outRead, errRead;
    std::vector<Fd> childEnds;
    auto pipeTo = [&](int target, bool childReads, Fd& parentEnd) -> core::Status {
      Fd r, w;
      TRY(makePipe(r, w));
      Fd& child = childReads ? r : w;
      posix_spawn_file_actions_adddup2(&s.fa, child.get(), target);
      parentEnd = std::move(childReads ? w : r);
      childEnds.push_back(std::move(child));
      return {};
    };

    switch (spec.stdinMode) {
      case InputMode::Null:
        posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
        break;
      case InputMode::Inherit:
        break;
      case InputMode::File:
        posix_spawn_file_actions_addopen(&s.fa, 0, spec.stdinFile.c_str(), O_RDONLY, 0);
        break;
      case InputMode::Data:
      case InputMode::Pipe:
        TRY(pipeTo(0, true, inWrite));
        break;
    }
    auto output = [&](OutputMode m, int target, Fd& parentEnd) -> core::Status {
      switch (m) {
        case OutputMode::Null:
          posix_spawn_file_actions_addopen(&s.fa, target, "/dev/null", O_WRONLY, 0);
          break;
        case OutputMode::Inherit:
          break;
        case OutputMode::Capture:
        case OutputMode::Pipe:
          TRY(pipeTo(target, false, parentEnd));
          // A streamed output gets room for a burst, so that a chatty child seldom waits for its
          // reader. Best effort: the system's limit on pipe sizes may be lower.
          if (m == OutputMode::Pipe) (void)::fcntl(parentEnd.get(), F_SETPIPE_SZ, kStreamPipeBytes);
          break;
      }
      return {};
    };
    TRY(output(spec.stdoutMode, 1, outRead));
    TRY(output(spec.stderrMode, 2, errRead));
    // Whatever else is open here (descriptors of other threads or libraries without
    // close-on-exec) stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);
    if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&s.fa, spec.dir.c_str());

    std::vector<std::string> env = buildEnv(spec);
    std::vector<char*> argv, envp;
    for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = 0;
    std::unique_lock started(gStartedMu);
    int rc = ::posix_spawn(&pid, program.c_str(), &s.fa, &s.attr, argv.data(), envp.data());
    if (rc == 0) gStarted.insert(pid);
    started.unlock();
    childEnds.clear();
    if (rc != 0) {
      if (rc == ENOENT)
        return core::fail(core::wrapw(core::Error(ErrNoSuchFile), "start {}: %w", program));
      return core::fail(core::errorf("start {}: {}", program, errnoText(rc)));
    }

    auto st = std::make_shared<ChildState>();
    st->pid = pid;
    startWaiter(st);
    auto proc = std::make_unique<RealProcess>(st, spec.group == ProcessGroup::New);
    if (spec.stdinMode == InputMode::Data)
      startFeeder(std::move(inWrite), spec.stdinData);
    else
      proc->inPipe_ = std::move(inWrite);
    if (spec.stdoutMode == OutputMode::Capture)
      proc->outCap_ = startCapture(std::move(outRead));
    else
      proc->outPipe_ = std::move(outRead);
    if (spec.stderrMode == OutputMode::Capture)
      proc->errCap_ = startCapture(std::move(errRead));
    else
      proc->errPipe_ = std::move(errRead);
    if (spec.stdoutMode == OutputMode::Pipe || spec.stderrMode == OutputMode::Pipe) {
      for (Fd* fd : {&proc->outPipe_, &proc->errPipe_})
        if (fd->get() >= 0) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
      // Without the wake pipe stopReading still ends reads, only no longer one already waiting.
      (void)makePipe(proc->wakeRead_, proc->wakeWrite_);
    }
    return std::unique_ptr<Process>(std::move(proc));
  }
};

}  // namespace

std::string ExitStatus::text() const {
  if (!signaled) return fmt::format("exit status {}", code);
  const char* d = sigdescr_np(signal);
  std::string s = d ? d : fmt::format("{}", signal);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + s;
}

std::shared_ptr<ProcessRunner> newProcessRunner() {
  return std::make_shared<RealRunner>();
}

core::Result<std::string> lookPath(std::string_view name, std::string_view path) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (!name.empty()) {
    std::size_t start = 0;
    for (;;) {
      std::size_t colon = path.find(':', start);
      std::string_view dir =
          path.substr(start, colon == std::string_view::npos ? path.npos : colon - start);
      std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
      struct stat sb;
      if (::stat(candidate.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  return core::fail(core::wrapw(core::Error(ErrExecutableNotFound), "exec \"{}\": %w", name));
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

namespace {

struct ProcEntry {
  pid_t pid;
  pid_t ppid;
  char state;
};

// Every process this one can see, from /proc/<pid>/stat; processes that end while it is read
// are left out.
std::vector<ProcEntry> processTable() {
  std::vector<ProcEntry> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // "pid (name) state ppid ...": the name may hold anything, the last ')' ends it.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) continue;
    char state = line[close + 2];
    long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
    out.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(ppid), state});
  }
  ::closedir(d);
  return out;
}

bool ended(char state) {
  return state == 'Z' || state == 'X' || state == 'x';
}

}  // namespace

core::Status becomeChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    return core::fail(core::errorf("become child subreaper: {}", errnoText(errno)));
  return {};
}

std::vector<int> descendantsOf(std::span<const int> roots) {
  std::multimap<pid_t, const ProcEntry*> children;
  auto table = processTable();
  for (const auto& p : table) children.emplace(p.ppid, &p);
  std::vector<int> out;
  std::set<pid_t> seen(roots.begin(), roots.end());
  std::vector<pid_t> todo(roots.begin(), roots.end());
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(parent);
    for (auto it = b; it != e; ++it) {
      const ProcEntry& c = *it->second;
      if (!seen.insert(c.pid).second) continue;
      todo.push_back(c.pid);
      if (!ended(c.state)) out.push_back(c.pid);
    }
  }
  return out;
}

std::vector<int> adoptedChildren() {
  const pid_t self = ::getpid();
  auto table = processTable();
  std::vector<int> out;
  std::lock_guard lock(gStartedMu);
  for (const auto& p : table)
    if (p.ppid == self && !gStarted.contains(p.pid)) out.push_back(p.pid);
  return out;
}

void reapAdopted() {
  const pid_t self = ::getpid();
  auto table = processTable();
  std::lock_guard lock(gStartedMu);
  for (const auto& p : table) {
    if (p.ppid != self || !ended(p.state) || gStarted.contains(p.pid)) continue;
    int raw;
    while (::waitpid(p.pid, &raw, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace jelbo::sys

#endif  // _WIN32
