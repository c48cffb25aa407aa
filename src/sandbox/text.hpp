// Small text helpers shared inside the sandbox library.
#pragma once

#include <string>
#include <string_view>

namespace jelbo::sandbox {

// `s` double-quoted with backslash escapes for quotes, backslashes, control characters and
// bytes that are not valid UTF-8, so outside text cannot break a log line or a message.
std::string quoteText(std::string_view s);

// ASCII lower-casing and case-insensitive comparison (policy names are ASCII).
std::string lowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);

}  // namespace jelbo::sandbox
