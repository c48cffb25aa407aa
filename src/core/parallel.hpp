// Runs a numbered set of jobs on a small, bounded number of threads.
#pragma once

#include <cstddef>
#include <functional>

#include "core/error.hpp"

namespace jelbo::core {

// Runs job(0) .. job(count - 1), at most `width` at a time, each job on one thread, started in
// order. Once a job fails no further job starts; the jobs already running finish. Returns the
// failure of the lowest-numbered job that failed, so the outcome reads as if the jobs had run one
// after another and stopped at the first failure. With width <= 1 or a single job everything runs
// on the calling thread.
Status runBounded(std::size_t count, std::size_t width,
                  const std::function<Status(std::size_t)>& job);

}  // namespace jelbo::core
