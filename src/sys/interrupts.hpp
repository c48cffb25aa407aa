// Ctrl-C and termination requests turned into the end of a context, so interrupted work can
// clean up.
#pragma once

#include <functional>
#include <memory>

#include "core/context.hpp"
#include "core/error.hpp"

namespace jelbo::sys {

// While it lives, Ctrl-C and termination requests end `ctx` with `cause` instead of ending the
// process: SIGINT and SIGTERM, and with `hangup` SIGHUP (the terminal closed); on Windows the
// console's Ctrl-C and Ctrl-Break, and its close, log-off and shut-down events. The handler only
// hands the request on; a watcher thread does the cancelling, and runs `onRepeat` (when set) for
// every request after the first. One instance at a time per process.
class Interrupts {
 public:
  explicit Interrupts(core::Context ctx, core::Error cause = core::Error(core::ErrCanceled),
                      std::function<void()> onRepeat = {}, bool hangup = false);
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace jelbo::sys
