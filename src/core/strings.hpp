// Small text helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jelbo::core {

// `s` double-quoted with backslash escapes for quotes, backslashes, control characters and
// bytes that are not valid UTF-8, so outside text cannot break a log line or a message.
std::string quote(std::string_view s);
std::string trimSpace(std::string_view s);
// ASCII lower-casing and case-insensitive comparison; other bytes are compared as they are.
std::string toLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
std::vector<std::string> split(std::string_view s, char sep);

}  // namespace jelbo::core
