// Small text helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jelbo::core {

// `s` double-quoted with backslash escapes for quotes, backslashes, control characters and
// bytes that are not valid UTF-8, so outside text cannot break a log line or a message.
std::string quote(std::string_view s);
// The length of the well-formed UTF-8 character starting at s[i] (2 to 4), or 0 when the bytes
// there are not one (ASCII included).
size_t utf8Length(std::string_view s, size_t i);
std::string trimSpace(std::string_view s);
// ASCII lower-casing and case-insensitive comparison; other bytes are compared as they are.
std::string toLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
// `s` with every letter replaced by its case-folded form, for comparing names as people read
// them: ASCII, Latin-1 Supplement, Latin Extended-A, Greek and Coptic, and Cyrillic (with its
// Supplement) are folded by the simple one-letter rules; every other character, and bytes that are
// not UTF-8, stay as they are. "ß" stays "ß" (a one-letter rule cannot make it "ss").
std::string foldCase(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);

}  // namespace jelbo::core
