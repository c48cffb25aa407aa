#ifndef _WIN32

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/strings.hpp"
#include "sys/pid.hpp"

namespace jelbo::sys {

Pid currentPid() {
  return static_cast<Pid>(::getpid());
}

bool processAlive(Pid pid) {
  if (pid <= 0) return false;
  // Signal 0 checks without disturbing; EPERM means it exists under another user.
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

core::Status interruptProcess(Pid pid) {
  if (pid <= 0) return core::fail(core::errorf("find process {}: no such process", pid));
  if (::kill(pid, SIGINT) != 0)
    return core::fail(
        core::wrapw(core::Error(core::toLower(std::strerror(errno))), "end process {}: %w", pid));
  return {};
}

}  // namespace jelbo::sys

#endif  // _WIN32
