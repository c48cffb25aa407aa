// Small text helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jelbo::core {

// A double-quoted form with escapes for quotes, backslashes and control characters.
std::string quote(std::string_view s);
std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);

}  // namespace jelbo::core
