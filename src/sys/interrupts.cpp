/*
 * Turns signals into bytes on a pipe that a watcher thread reads: "s" for a signal, "q" to stop.
 * Cancelling and callbacks thus run on an ordinary thread, outside the handler. The destructor
 * restores the old handlers first, then stops the thread and closes the pipe.
 */
#include "sys/interrupts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace jelbo::sys {
namespace {

std::atomic<int> signalFd{-1};

void onSignal(int) {
  // write may change errno, which the interrupted code may still need.
  int saved = errno;
  int fd = signalFd.load();
  if (fd >= 0) (void)::write(fd, "s", 1);
  errno = saved;
}

}  // namespace

Interrupts::Interrupts(core::Context ctx, core::Error cause, std::function<void()> onRepeat,
                       bool hangup)
    : ctx_(std::move(ctx)),
      cause_(std::move(cause)),
      onRepeat_(std::move(onRepeat)),
      hangup_(hangup) {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  // Set before the handlers are installed, so the first signal already finds the pipe.
  signalFd.store(fds_[1]);
  struct sigaction sa {};
  sa.sa_handler = &onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &oldInt_);
  ::sigaction(SIGTERM, &sa, &oldTerm_);
  if (hangup_) ::sigaction(SIGHUP, &sa, &oldHup_);
  thread_ = std::thread([this] { watch(); });
}

Interrupts::~Interrupts() {
  if (fds_[0] < 0) return;
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  if (hangup_) ::sigaction(SIGHUP, &oldHup_, nullptr);
  signalFd.store(-1);
  // The pipe is non-blocking: a full pipe already holds bytes the watcher will wake up for.
  (void)::write(fds_[1], "q", 1);
  thread_.join();
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void Interrupts::watch() {
  int seen = 0;
  for (;;) {
    pollfd p{fds_[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char buf[16];
    ssize_t n = ::read(fds_[0], buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == 'q') return;
      // Counts signals, not reads: "sss" in one read cancels once and runs onRepeat_ twice.
      if (++seen == 1) {
        ctx_.cancel(cause_);
      } else if (onRepeat_) {
        onRepeat_();
      }
    }
  }
}

}  // namespace jelbo::sys
