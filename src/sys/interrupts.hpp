// Ctrl-C and SIGTERM turned into the end of a context, so interrupted work can clean up.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"

namespace jelbo::sys {

// While it lives, SIGINT and SIGTERM end `ctx` with `cause` instead of ending the process; with
// `hangup`, so does SIGHUP (the terminal closed). The handler only writes to a pipe; a watcher
// thread does the cancelling, and runs `onRepeat` (when set) for every signal after the first.
// One instance at a time per process.
class Interrupts {
 public:
  explicit Interrupts(core::Context ctx, core::Error cause = core::Error(core::ErrCanceled),
                      std::function<void()> onRepeat = {}, bool hangup = false);
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

 private:
  void watch();

  core::Context ctx_;
  core::Error cause_;
  std::function<void()> onRepeat_;
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  bool hangup_ = false;
  struct sigaction oldHup_ {};
  std::thread thread_;
};

}  // namespace jelbo::sys
