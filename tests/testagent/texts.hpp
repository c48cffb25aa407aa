// Comparing long texts in the test agent's tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace jelbo::testagent::testing {

// Where two long texts first differ, for a readable failure; empty when they are equal.
inline std::string firstDifference(const std::string& got, const std::string& want) {
  auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (g == got.end() && w == want.end()) return "";
  std::size_t at = static_cast<std::size_t>(g - got.begin());
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
         ", first difference at " + std::to_string(at) + ": got \"" + got.substr(at, 40) +
         "\", want \"" + want.substr(at, 40) + "\"";
}

}  // namespace jelbo::testagent::testing
