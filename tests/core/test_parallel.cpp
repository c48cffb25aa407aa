/*
 * Runs numbered jobs through runBounded with various counts and widths, and watches them from
 * inside through atomics and a locked set. One test checks that each index runs once within the
 * width, the other which error is reported and how soon new jobs stop.
 */
#include "core/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace jelbo::core {
namespace {

TEST(RunBounded, RunsEveryJobOnceAndNeverMoreThanTheWidthAtATime) {
  struct Case {
    std::size_t count, width;
  } cases[] = {{0, 4}, {1, 4}, {5, 1}, {3, 8}, {20, 4}};
  for (const Case& c : cases) {
    std::mutex mu;
    std::multiset<std::size_t> ran;
    std::atomic<int> running{0}, most{0};
    auto st = runBounded(c.count, c.width, [&](std::size_t i) -> Status {
      int now = ++running;
      // Raises the maximum without a lock. A failed exchange reloads m with the current value, so
      // the loop ends once another job has stored a number at least as high.
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      // The pause makes jobs overlap, so a width that was exceeded would show in the maximum.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      // Taken after the job has left the running count, so waiting for the lock is not counted as
      // work.
      std::lock_guard lock(mu);
      ran.insert(i);
      return {};
    });
    ASSERT_TRUE(st) << c.count << "/" << c.width;
    EXPECT_EQ(ran.size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(ran.count(i), 1u) << i;
    EXPECT_LE(most.load(), static_cast<int>(std::max<std::size_t>(c.width, 1)));
  }
}

TEST(RunBounded, ReportsTheEarliestFailureAndStartsNothingAfterIt) {
  for (std::size_t width : {1, 3}) {
    std::atomic<std::size_t> highest{0};
    auto st = runBounded(50, width, [&](std::size_t i) -> Status {
      for (std::size_t h = highest.load(); i > h && !highest.compare_exchange_weak(h, i);) {
      }
      // Job 7 fails late, job 5 fails at once: 5 is the one reported either way.
      if (i == 7) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return fail(Error("seven"));
      }
      if (i == 5) return fail(Error("five"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return {};
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "five") << width;
    // Only jobs already taken when the first failure came can still have started.
    EXPECT_LT(highest.load(), 5 + 2 * width) << width;
  }
}

}  // namespace
}  // namespace jelbo::core
