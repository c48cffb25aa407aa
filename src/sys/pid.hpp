// Other processes by id: whether one is alive, and asking one to stop.
#pragma once

#include "core/error.hpp"

namespace jelbo::sys {

// A process id (a pid on POSIX, a process id on Windows; both fit).
using Pid = int;

// This process's id.
Pid currentPid();

// Whether the process exists and has not ended. On POSIX one we may not signal exists too; on
// Windows it is alive exactly while its exit code reads STILL_ACTIVE.
bool processAlive(Pid pid);

// Asks the process to stop: on POSIX with SIGINT, which a runner takes as Ctrl-C (it drains);
// on Windows it is ended at once. Failures read "find process <pid>: ..." or
// "end process <pid>: ...".
core::Status interruptProcess(Pid pid);

}  // namespace jelbo::sys
