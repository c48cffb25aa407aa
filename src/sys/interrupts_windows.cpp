// The console's control events as interrupts: Ctrl-C and Ctrl-Break, and the close, log-off and
// shut-down events, which end the process once the handler returns.
#ifdef _WIN32

#include <mutex>
#include <thread>
#include <utility>

#include "sys/interrupts.hpp"
#include "sys/win.hpp"

namespace jelbo::sys {

struct Interrupts::State {
  core::Context ctx;
  core::Error cause{core::ErrCanceled};
  std::function<void()> onRepeat;
  win::Handle requests;  // a semaphore: one count per control event
  win::Handle quit;      // set when the Interrupts ends
  std::thread thread;

  void watch();
};

namespace {

// How long the handler of an event that ends the process holds the process up, so that the
// cancelled work can clean up; the system ends it after about five seconds anyway.
constexpr DWORD kEndingGraceMs = 4500;

std::mutex gMu;
std::shared_ptr<Interrupts::State> gActive;

BOOL WINAPI onControl(DWORD event) {
  std::shared_ptr<Interrupts::State> s;
  {
    std::lock_guard lock(gMu);
    s = gActive;
  }
  if (!s) return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::ReleaseSemaphore(s->requests.get(), 1, nullptr);
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      // A process without a console window (a service) hears every user's log-off.
      if (::GetConsoleWindow() == nullptr) return FALSE;
      [[fallthrough]];
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::ReleaseSemaphore(s->requests.get(), 1, nullptr);
      ::WaitForSingleObject(s->quit.get(), kEndingGraceMs);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

Interrupts::Interrupts(core::Context ctx, core::Error cause, std::function<void()> onRepeat, bool)
    : s_(std::make_shared<State>()) {
  State& s = *s_;
  s.ctx = std::move(ctx);
  s.cause = std::move(cause);
  s.onRepeat = std::move(onRepeat);
  s.requests.reset(::CreateSemaphoreW(nullptr, 0, 1 << 20, nullptr));
  s.quit.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!s.requests || !s.quit) return;
  {
    std::lock_guard lock(gMu);
    gActive = s_;
  }
  // A process started in a console group of its own ignores Ctrl-C until it asks for it.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(&onControl, TRUE);
  s.thread = std::thread([st = s_.get()] { st->watch(); });
}

Interrupts::~Interrupts() {
  State& s = *s_;
  if (!s.thread.joinable()) return;
  ::SetConsoleCtrlHandler(&onControl, FALSE);
  {
    std::lock_guard lock(gMu);
    if (gActive == s_) gActive.reset();
  }
  ::SetEvent(s.quit.get());
  s.thread.join();
}

void Interrupts::State::watch() {
  int seen = 0;
  for (;;) {
    HANDLE hs[2] = {quit.get(), requests.get()};
    DWORD w = ::WaitForMultipleObjects(2, hs, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0 + 1) return;
    if (++seen == 1) {
      ctx.cancel(cause);
    } else if (onRepeat) {
      onRepeat();
    }
  }
}

}  // namespace jelbo::sys

#endif  // _WIN32
