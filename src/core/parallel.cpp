/*
 * Spreads numbered jobs over threads that claim the next index from a shared counter until the
 * numbers run out or a job fails.
 */
#include "core/parallel.hpp"

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace jelbo::core {

Status runBounded(std::size_t count, std::size_t width,
                  const std::function<Status(std::size_t)>& job) {
  if (width <= 1 || count <= 1) {
    for (std::size_t i = 0; i < count; ++i) TRY(job(i));
    return {};
  }
  // Each slot has one writer and is read after the joins, so it needs no lock.
  std::vector<std::optional<Error>> failures(count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    for (;;) {
      // The flag is checked before a claim, not after, so no claimed job is dropped: when 3 fails
      // first, 2 still runs and its failure wins.
      if (failed.load()) return;
      std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      if (auto st = job(i); !st) {
        failures[i] = st.error();
        failed.store(true);
      }
    }
  };
  std::vector<std::thread> threads;
  const std::size_t n = std::min(width, count);
  threads.reserve(n);
  try {
    for (std::size_t t = 0; t < n; ++t) threads.emplace_back(worker);
  } catch (const std::system_error&) {
    // Out of threads: the ones started, or this one, carry on with every job.
    if (threads.empty()) worker();
  }
  for (std::thread& t : threads) t.join();
  for (std::optional<Error>& f : failures)
    if (f) return fail(std::move(*f));
  return {};
}

}  // namespace jelbo::core
