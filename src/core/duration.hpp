// Durations in the hours-minutes-seconds form people type and read: 5m0s, 1.5s, 300ms.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace jelbo::core {

using Duration = std::chrono::nanoseconds;

// "1h0m0s", "5m0s", "1.5s", "300ms", "0s", "-2s".
std::string formatDuration(Duration d);

// Parses a signed sequence of number-unit pairs (ns, us, µs, ms, s, m, h), such as "1m30s",
// "500ms", "1.5h" or "0". Fails with: invalid duration "<text>".
Result<Duration> parseDuration(std::string_view text);

}  // namespace jelbo::core
