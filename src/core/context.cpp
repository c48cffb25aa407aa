#include "core/context.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace jelbo::core {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> cause;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
};

namespace {

void cancelState(const std::shared_ptr<Context::State>& s, const Error& cause) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard lock(s->mu);
    if (s->cause) return;
    s->cause = cause;
    children.swap(s->children);
  }
  s->cv.notify_all();
  for (auto& w : children)
    if (auto c = w.lock()) cancelState(c, cause);
}

std::optional<Error> stateErr(const Context::State* s) {
  auto now = Context::Clock::now();
  for (; s != nullptr; s = s->parent.get()) {
    std::lock_guard lock(const_cast<std::mutex&>(s->mu));
    if (s->cause) return s->cause;
    if (s->deadline && now >= *s->deadline) return Error(ErrDeadlineExceeded);
  }
  return std::nullopt;
}

}  // namespace

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::detached() {
  return Context().withCancel();
}

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  bool parentDone = false;
  Error cause(ErrCanceled);
  {
    std::lock_guard lock(state_->mu);
    if (state_->cause) {
      parentDone = true;
      cause = *state_->cause;
    } else {
      // Children that ended are dropped as new ones come, so a long-lived context that hands
      // out a short-lived child for every request keeps only the live ones (and at most as many
      // dead ones again).
      auto& kids = state_->children;
      if (kids.size() >= 16 && kids.size() == kids.capacity())
        std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(child);
    }
  }
  if (parentDone) child->cause = cause;
  return Context(child);
}

Context Context::withTimeout(Clock::duration d) const {
  return withDeadline(Clock::now() + d);
}

Context Context::withDeadline(Clock::time_point t) const {
  Context c = withCancel();
  c.state_->deadline = t;
  return c;
}

void Context::cancel(const Error& cause) const {
  cancelState(state_, cause);
}

bool Context::done() const {
  return stateErr(state_.get()).has_value();
}

std::optional<Error> Context::err() const {
  return stateErr(state_.get());
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::optional<Clock::time_point> best;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get())
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  return best;
}

bool Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  // Ancestors notify only their registered children, and this state is one of them, so
  // waiting on our own condition variable sees every cancellation up the chain.
  std::unique_lock lock(state_->mu);
  while (true) {
    if (state_->cause) return false;
    lock.unlock();
    if (done()) return false;
    lock.lock();
    auto now = Clock::now();
    if (now >= until) return true;
    auto wake = until;
    if (auto dl = deadline(); dl && *dl < wake) wake = *dl;
    // Poll at a modest rate as a guard against a deadline set on an ancestor.
    state_->cv.wait_until(lock, std::min(wake, now + std::chrono::milliseconds(200)));
  }
}

}  // namespace jelbo::core
