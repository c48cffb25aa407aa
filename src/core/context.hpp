// Cancellation and deadlines shared between a caller and the work it starts.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "core/error.hpp"

namespace jelbo::core {

inline const Sentinel ErrCanceled{"context canceled"};
inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

// A handle on a cancellation state. Copies share the state; a child made with withCancel or
// withTimeout is done when it or any ancestor is done. The default context is never done.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context();
  // A context of its own: only its own cancel() ends it, never a caller's cancellation or
  // deadline. For work that must outlive what started it, or that stops on its own terms (a
  // watchdog, a timer, a stop that follows a drain).
  static Context detached();
  Context withCancel() const;
  Context withTimeout(Clock::duration d) const;
  Context withDeadline(Clock::time_point t) const;

  // Marks this context (and its children) done with `cause`; later calls change nothing.
  void cancel(const Error& cause = Error(ErrCanceled)) const;
  bool done() const;
  // Why the context is done, or nothing while it is not.
  std::optional<Error> err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;
  // Waits for `d` or until the context is done; false when it ended because of the context.
  bool sleepFor(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace jelbo::core
