// RFC 3339 timestamps and local clock times.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace jelbo::core {

using SysTime = std::chrono::system_clock::time_point;

// Parses "2026-01-02T15:04:05Z", with optional fractional seconds and a numeric offset.
Result<SysTime> parseRFC3339(std::string_view text);
// "2026-01-02T15:04:05Z" in UTC, whole seconds.
std::string formatRFC3339(SysTime t);

// A moment as calendar fields, with the zone they were read in.
struct BrokenTime {
  std::tm tm{};
  long offsetSeconds = 0;  // east of UTC
  std::string zone;        // the zone's abbreviation ("CET", "UTC"); empty when unknown (local
                           // time on Windows, which has no abbreviations)
};
// The moment in the machine's local zone, or in UTC; nothing when the system cannot say.
std::optional<BrokenTime> localTime(std::time_t t);
std::optional<BrokenTime> utcTime(std::time_t t);

}  // namespace jelbo::core
