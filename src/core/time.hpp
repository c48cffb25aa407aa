// RFC 3339 timestamps and local clock times.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace jelbo::core {

using SysTime = std::chrono::system_clock::time_point;

// Parses "2026-01-02T15:04:05Z", with optional fractional seconds and a numeric offset.
Result<SysTime> parseRFC3339(std::string_view text);
// "2026-01-02T15:04:05Z" in UTC, whole seconds.
std::string formatRFC3339(SysTime t);

}  // namespace jelbo::core
