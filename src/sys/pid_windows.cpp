/*
 * Checks and ends processes through Win32 handles: both calls that take an id reject non-positive
 * ones, then open the process afresh, reporting failure as false or an error status.
 */
#ifdef _WIN32

#include "sys/pid.hpp"
#include "sys/win.hpp"

namespace jelbo::sys {

namespace {

core::Error systemError(DWORD code) {
  return core::Error(win::errorText(code));
}

}  // namespace

Pid currentPid() {
  return static_cast<Pid>(::GetCurrentProcessId());
}

bool processAlive(Pid pid) {
  if (pid <= 0) return false;
  win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h) return false;
  // Opening is not proof of life: an ended process can still be opened while another handle to it
  // remains, so the exit code decides.
  DWORD code = 0;
  if (!::GetExitCodeProcess(h.get(), &code)) return false;
  return code == STILL_ACTIVE;
}

core::Status interruptProcess(Pid pid) {
  if (pid <= 0) return core::fail(core::errorf("find process {}: no such process", pid));
  win::Handle h(::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                              static_cast<DWORD>(pid)));
  if (!h) return core::fail(core::wrapw(systemError(::GetLastError()), "find process {}: %w", pid));
  // Windows has no signal a process far away could drain on: the runner is ended at once.
  if (!::TerminateProcess(h.get(), 130))
    return core::fail(core::wrapw(systemError(::GetLastError()), "end process {}: %w", pid));
  // TerminateProcess does not wait for the end, so processAlive may still return true just after
  // this.
  return {};
}

}  // namespace jelbo::sys

#endif  // _WIN32
