// Interrupts end the context on the first request and call the repeat hook on each later one;
// none of them ends the process.
#include "sys/interrupts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#ifdef _WIN32
#include "sys/win.hpp"
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace jelbo::sys {
namespace {

using namespace std::chrono_literals;

// Sends this process the request Ctrl-C makes: SIGINT, or the console's Ctrl-C event. False
// when that cannot be done here (a Windows process without a console of its own).
bool pressCtrlC() {
#ifdef _WIN32
  return ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
#else
  return ::kill(::getpid(), SIGINT) == 0;
#endif
}

template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 500 && !f(); ++i) std::this_thread::sleep_for(10ms);
  return f();
}

TEST(Interrupts, FirstEndsTheContextLaterOnesRepeat) {
  core::Context ctx = core::Context().withCancel();
  std::atomic<int> repeats{0};
  {
    Interrupts interrupts(ctx, core::Error("interrupted"), [&] { repeats.fetch_add(1); });
    if (!pressCtrlC()) GTEST_SKIP() << "no console to send Ctrl-C in";
    ASSERT_TRUE(eventually([&] { return ctx.done(); }));
    ASSERT_TRUE(ctx.err());
    EXPECT_EQ(ctx.err()->text(), "interrupted");
    EXPECT_EQ(repeats.load(), 0);
    ASSERT_TRUE(pressCtrlC());
    ASSERT_TRUE(pressCtrlC());
    EXPECT_TRUE(eventually([&] { return repeats.load() == 2; })) << repeats.load();
  }
  // A second instance after the first works the same.
  core::Context again = core::Context().withCancel();
  Interrupts interrupts(again);
  ASSERT_TRUE(pressCtrlC());
  EXPECT_TRUE(eventually([&] { return again.done(); }));
  EXPECT_TRUE(core::is(*again.err(), core::ErrCanceled));
}

}  // namespace
}  // namespace jelbo::sys
