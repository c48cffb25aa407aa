#include "core/context.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <malloc.h>  // mallinfo2: glibc's own
#endif

#include <thread>
#include <vector>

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

#ifndef _WIN32
// A worker's context lives for weeks and gives every heartbeat (each 10 s) and claim (each 3 s)
// a child with a deadline. A day of them must leave behind what live children need, not a
// record of every one that ended.
TEST(Context, ADayOfShortLivedChildrenIsNotKept) {
  Context worker = Context::detached();
  std::vector<Context> live;  // a few children that stay, as running runs' contexts do
  for (int i = 0; i < 4; ++i) live.push_back(worker.withCancel());
  auto inUse = [] { return mallinfo2().uordblks; };
  auto oneDay = [&] {
    for (int i = 0; i < 86400 / 10 + 86400 / 3; ++i) {
      Context request = worker.withTimeout(std::chrono::seconds(20));
      (void)request.done();
    }
  };
  oneDay();  // the first day sets the vector's size
  std::size_t before = inUse();
  oneDay();
  std::size_t after = inUse();
  EXPECT_LT(after > before ? after - before : 0, 64u * 1024) << "bytes kept by a day of requests";
  for (const Context& c : live) EXPECT_FALSE(c.done());
  worker.cancel();
  for (const Context& c : live) EXPECT_TRUE(c.done());
}
#endif

}  // namespace
}  // namespace jelbo::core
