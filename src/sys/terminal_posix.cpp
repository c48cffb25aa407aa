#ifndef _WIN32

#include "sys/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

namespace jelbo::sys {

namespace {

constexpr std::array<int, 4> kTerminating = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// What a signal handler needs to put the terminal back: written before the handlers are
// installed and read by them only while `rawNow` is set.
std::mutex rawMu;  // serialises enable and restore; never taken by the handler
int rawFd = -1;
termios savedMode{};
std::atomic<bool> rawNow{false};
std::array<struct sigaction, kTerminating.size()> previous{};
std::array<bool, kTerminating.size()> installed{};

int setMode(int fd, const termios& mode) {
  int rc;
  do rc = tcsetattr(fd, TCSANOW, &mode);
  while (rc != 0 && errno == EINTR);
  return rc;
}

void onTerminatingSignal(int sig) {
  int saved = errno;
  if (rawNow.exchange(false)) setMode(rawFd, savedMode);
  for (std::size_t i = 0; i < kTerminating.size(); i++)
    if (kTerminating[i] == sig) sigaction(sig, &previous[i], nullptr);
  // Delivered again once this handler returns, now with its previous disposition.
  raise(sig);
  errno = saved;
}

// The resize signal's pipe. Made once and never closed: a late handler can never write into a
// descriptor that has been reused for something else.
std::mutex resizeMu;  // serialises watch and stop; never taken by the handler
int resizePipe[2] = {-1, -1};
bool resizeWatched = false;
struct sigaction previousResize {};

void onResizeSignal(int) {
  int saved = errno;
  // Non-blocking: a full pipe already says that a change is pending.
  (void)!::write(resizePipe[1], "w", 1);
  errno = saved;
}

core::Error errnoError(std::string_view step) {
  return core::errorf("{}: {}", step, std::strerror(errno));
}

}  // namespace

bool isTerminal(int fd) {
  return fd >= 0 && isatty(fd) == 1;
}

core::Result<TerminalSize> terminalSize(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return core::fail(errnoError("terminal size"));
  return TerminalSize{ws.ws_col, ws.ws_row};
}

core::Result<RawTerminal> RawTerminal::enable(int fd) {
  std::lock_guard lock(rawMu);
  if (rawNow.load()) return core::fail(core::Error("a terminal is in raw mode already"));
  termios mode{};
  if (tcgetattr(fd, &mode) != 0) return core::fail(errnoError("read the terminal mode"));
  termios raw = mode;
  cfmakeraw(&raw);
  rawFd = fd;
  savedMode = mode;
  // Handlers first, so no signal can find the terminal raw without a way back.
  rawNow.store(true);
  for (std::size_t i = 0; i < kTerminating.size(); i++) {
    installed[i] = false;
    struct sigaction old {};
    if (sigaction(kTerminating[i], nullptr, &old) != 0) continue;
    // An ignored signal stays ignored: it will not end the process.
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
    struct sigaction ours {};
    ours.sa_handler = onTerminatingSignal;
    sigemptyset(&ours.sa_mask);
    for (int s : kTerminating) sigaddset(&ours.sa_mask, s);
    previous[i] = old;
    if (sigaction(kTerminating[i], &ours, nullptr) == 0) installed[i] = true;
  }
  if (setMode(fd, raw) != 0) {
    core::Error err = errnoError("switch the terminal to raw mode");
    rawNow.store(false);
    for (std::size_t i = 0; i < kTerminating.size(); i++)
      if (installed[i]) sigaction(kTerminating[i], &previous[i], nullptr);
    return core::fail(err);
  }
  RawTerminal t;
  t.active_ = true;
  return t;
}

void RawTerminal::restore() {
  if (!active_) return;
  active_ = false;
  std::lock_guard lock(rawMu);
  // Block the handled signals so none lands between putting the mode back and removing the
  // handlers.
  sigset_t block, old;
  sigemptyset(&block);
  for (int s : kTerminating) sigaddset(&block, s);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  if (rawNow.exchange(false)) setMode(rawFd, savedMode);
  for (std::size_t i = 0; i < kTerminating.size(); i++)
    if (installed[i]) sigaction(kTerminating[i], &previous[i], nullptr);
  installed = {};
  rawFd = -1;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

struct ResizeEvents::State {
  // Readable once stop() was called.
  int stopPipe[2] = {-1, -1};
};

core::Result<ResizeEvents> ResizeEvents::watch() {
  std::lock_guard lock(resizeMu);
  if (resizeWatched) return core::fail(core::Error("resize signals are watched already"));
  if (resizePipe[0] < 0 && ::pipe2(resizePipe, O_CLOEXEC | O_NONBLOCK) != 0)
    return core::fail(errnoError("watch resize signals"));
  auto state = std::make_unique<State>();
  if (::pipe2(state->stopPipe, O_CLOEXEC) != 0)
    return core::fail(errnoError("watch resize signals"));
  struct sigaction ours {};
  ours.sa_handler = onResizeSignal;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_RESTART;
  if (sigaction(SIGWINCH, &ours, &previousResize) != 0) {
    core::Error err = errnoError("watch resize signals");
    for (int fd : state->stopPipe) ::close(fd);
    return core::fail(err);
  }
  resizeWatched = true;
  ResizeEvents r(std::move(state));
  r.drain();
  return r;
}

ResizeEvents::ResizeEvents(std::unique_ptr<State> s) : state_(std::move(s)) {}

ResizeEvents::ResizeEvents(ResizeEvents&& other) noexcept = default;

ResizeEvents& ResizeEvents::operator=(ResizeEvents&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ResizeEvents::~ResizeEvents() {
  release();
}

ResizeEvents::Wake ResizeEvents::wait(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  auto end = Clock::now() + limit;
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd fds[2] = {{state_->stopPipe[0], POLLIN, 0}, {resizePipe[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(std::max<long long>(left, 0)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[0].revents & POLLIN)) return Wake::Stopped;
    if (rc > 0 && (fds[1].revents & POLLIN)) return Wake::Resized;
    return Wake::TimedOut;
  }
}

void ResizeEvents::drain() {
  char buf[64];
  while (::read(resizePipe[0], buf, sizeof buf) > 0) {
  }
}

void ResizeEvents::notify() {
  (void)!::write(resizePipe[1], "w", 1);
}

void ResizeEvents::stop() {
  if (state_) (void)!::write(state_->stopPipe[1], "x", 1);
}

void ResizeEvents::release() {
  if (!state_) return;
  {
    std::lock_guard lock(resizeMu);
    sigaction(SIGWINCH, &previousResize, nullptr);
    resizeWatched = false;
  }
  for (int fd : state_->stopPipe) ::close(fd);
  state_.reset();
}

core::Result<TerminalSequences> TerminalSequences::enable(int fd) {
  if (!isTerminal(fd)) return core::fail(core::Error("not a terminal"));
  return TerminalSequences();
}

TerminalSequences::TerminalSequences(TerminalSequences&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), previous_(other.previous_) {}

TerminalSequences& TerminalSequences::operator=(TerminalSequences&& other) noexcept {
  if (this != &other) {
    handle_ = std::exchange(other.handle_, nullptr);
    previous_ = other.previous_;
  }
  return *this;
}

TerminalSequences::~TerminalSequences() = default;

void TerminalSequences::restore() {}

}  // namespace jelbo::sys

#endif  // _WIN32
