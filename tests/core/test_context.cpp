#include "core/context.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace jelbo::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParents) {
  Context root;
  Context child = root.withCancel();
  Context grandchild = child.withCancel();
  child.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(child.done());
  ASSERT_TRUE(grandchild.err().has_value());
  EXPECT_TRUE(is(*grandchild.err(), ErrCanceled));
}

TEST(Context, DeadlineEndsSleep) {
  Context ctx = Context().withTimeout(20ms);
  EXPECT_FALSE(ctx.sleepFor(10s));
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_TRUE(is(*ctx.err(), ErrDeadlineExceeded));
}

TEST(Context, CancelFromAnotherThreadWakesSleeper) {
  Context root;
  Context child = root.withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    root.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.sleepFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(Context().sleepFor(1ms));
}

}  // namespace
}  // namespace jelbo::core
