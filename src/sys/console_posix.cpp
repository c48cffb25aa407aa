#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/console.hpp"

namespace jelbo::sys {

struct InputReader::State {
  int fd = -1;
  // Readable once stop() was called.
  int stopPipe[2] = {-1, -1};
};

core::Result<InputReader> InputReader::open(int fd, ResizeEvents*) {
  auto state = std::make_shared<State>();
  state->fd = fd;
  if (::pipe2(state->stopPipe, O_CLOEXEC) != 0)
    return core::fail(core::errorf("read the input: {}", std::strerror(errno)));
  return InputReader(std::move(state));
}

void InputReader::release() {
  if (!state_) return;
  for (int fd : state_->stopPipe) ::close(fd);
  state_.reset();
}

core::Result<std::size_t> InputReader::read(std::span<char> buf) {
  while (true) {
    pollfd fds[2] = {{state_->fd, POLLIN, 0}, {state_->stopPipe[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return core::fail(core::errorf("read the input: {}", std::strerror(errno)));
    if (fds[1].revents & POLLIN) return core::fail(ErrInputStopped);
    ssize_t got = ::read(state_->fd, buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return core::fail(core::errorf("read the input: {}", std::strerror(errno)));
    return static_cast<std::size_t>(got);
  }
}

void InputReader::stop() {
  if (state_) (void)!::write(state_->stopPipe[1], "x", 1);
}

BinaryOutput::BinaryOutput() = default;
BinaryOutput::~BinaryOutput() = default;

bool readerGone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace jelbo::sys

#endif  // _WIN32
