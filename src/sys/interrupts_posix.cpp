/*
 * Turns signals into cancellation through a pipe: the handler writes a byte, and a watcher thread
 * reads it and does the work that a signal handler must not do. The first request cancels the
 * context and later ones run the callback. The destructor restores the previous handlers, then
 * stops and joins the thread before it closes the pipe.
 */
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "sys/interrupts.hpp"

namespace jelbo::sys {

struct Interrupts::State {
  core::Context ctx;
  core::Error cause{core::ErrCanceled};
  std::function<void()> onRepeat;
  bool hangup = false;
  int fds[2] = {-1, -1};
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  struct sigaction oldHup {};
  std::thread thread;

  void watch();
};

namespace {

std::atomic<int> signalFd{-1};

// Only async-signal-safe work is allowed here, hence an atomic load and a write. errno is put back
// because the interrupted code may be about to read it.
void onSignal(int) {
  int saved = errno;
  int fd = signalFd.load();
  if (fd >= 0) (void)::write(fd, "s", 1);
  errno = saved;
}

}  // namespace

Interrupts::Interrupts(core::Context ctx, core::Error cause, std::function<void()> onRepeat,
                       bool hangup)
    : s_(std::make_shared<State>()) {
  State& s = *s_;
  s.ctx = std::move(ctx);
  s.cause = std::move(cause);
  s.onRepeat = std::move(onRepeat);
  s.hangup = hangup;
  // Without a pipe no handler is installed, so signals keep their former effect; the negative
  // descriptor tells the destructor that there is nothing to undo.
  if (::pipe2(s.fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    s.fds[0] = s.fds[1] = -1;
    return;
  }
  // Published before the handlers are installed, so that the first signal already finds the pipe.
  signalFd.store(s.fds[1]);
  struct sigaction sa {};
  sa.sa_handler = &onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &s.oldInt);
  ::sigaction(SIGTERM, &sa, &s.oldTerm);
  if (s.hangup) ::sigaction(SIGHUP, &sa, &s.oldHup);
  // The raw pointer stays valid because the destructor joins the thread while s_ still holds the
  // state.
  s.thread = std::thread([st = s_.get()] { st->watch(); });
}

Interrupts::~Interrupts() {
  State& s = *s_;
  if (s.fds[0] < 0) return;
  ::sigaction(SIGINT, &s.oldInt, nullptr);
  ::sigaction(SIGTERM, &s.oldTerm, nullptr);
  if (s.hangup) ::sigaction(SIGHUP, &s.oldHup, nullptr);
  signalFd.store(-1);
  // The pipe is non-blocking: a full pipe already holds bytes the watcher will wake up for.
  (void)::write(s.fds[1], "q", 1);
  s.thread.join();
  ::close(s.fds[0]);
  ::close(s.fds[1]);
}

void Interrupts::State::watch() {
  int seen = 0;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      // A signal can be delivered on this thread too and interrupt the poll; its byte is then
      // waiting in the pipe.
      if (errno == EINTR) continue;
      return;
    }
    char buf[16];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) {
      // Bytes are handled in order: "ssq" cancels, runs onRepeat once, then ends the thread.
      if (buf[i] == 'q') return;
      if (++seen == 1) {
        ctx.cancel(cause);
      } else if (onRepeat) {
        onRepeat();
      }
    }
  }
}

}  // namespace jelbo::sys

#endif  // _WIN32
