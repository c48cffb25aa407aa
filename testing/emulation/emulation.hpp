// Whether a test program runs under qemu's user-mode emulation (an arm64 build on an amd64
// machine, as scripts/arm64-test runs them), for the few cases that only the emulation breaks:
// such a case ends as skipped with the reason, so it is never left out silently, and runs in
// full on the real processor.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace jelbo::testing {

// qemu passes the host kernel's /proc/cpuinfo through; an x86 kernel's names the processor's
// vendor, which no Arm kernel's does.
inline bool emulated() {
#if defined(__x86_64__) || defined(__i386__)
  return false;
#else
  std::ifstream in("/proc/cpuinfo");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str().find("vendor_id") != std::string::npos;
#endif
}

// Why the emulation breaks a case, in the words its skip gives.
inline constexpr const char* kEmulatedSpawn =
    "qemu's user-mode emulation runs posix_spawn's vfork as a fork, so a failed exec or chdir in "
    "the child is not reported to the parent";
inline constexpr const char* kEmulatedSubreaper =
    "qemu's user-mode emulation does not support prctl(PR_SET_CHILD_SUBREAPER)";

}  // namespace jelbo::testing
