/*
 * Escapes, trims, splits and case-folds text without consulting the locale. utf8Length decides
 * what counts as a multi-byte character: the escaping code copies what it accepts and turns other
 * high bytes into \x escapes, while foldCase decodes what it accepts and copies the rest. Folding
 * goes from bytes to a code point, through two tables and back to bytes, so folded strings can be
 * compared byte for byte.
 */
#include "core/strings.hpp"
#include "core/table.hpp"

#include <fmt/format.h>

namespace jelbo::core {

// The caller must pass i below s.size(), as the first byte is read unchecked; later bytes are
// checked against the end, so a cut-off character gives 0.
size_t utf8Length(std::string_view s, size_t i) {
  auto p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t n = s.size() - i;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  unsigned char c = p[0];
  // 0xC0 and 0xC1 are not valid lead bytes: they could only spell values below 0x80, which have a
  // one-byte form. C3 A9 gives 2, C0 80 gives 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // The narrower second-byte ranges here and below shut out over-long forms after E0 and F0,
  // surrogates after ED, and values above 0x10FFFF after F4.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

namespace {

// Whether quotes and backslashes are escaped too, so the text reads back unambiguously.
enum class Quotes { Escaped, AsTheyAre };

// Appends `s` with control characters and bytes that are not UTF-8 as backslash escapes.
void appendEscaped(std::string& out, std::string_view s, Quotes quotes) {
  const bool quoted = quotes == Quotes::Escaped;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (size_t n = utf8Length(s, i)) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        // Just one byte is consumed, so a valid character right after a broken one is still
        // recognised.
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += quoted ? "\\\"" : "\"";
        break;
      case '\\':
        out += quoted ? "\\\\" : "\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out.push_back(static_cast<char>(c));
    }
    ++i;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s, Quotes::Escaped);
  out.push_back('"');
  return out;
}

std::string escapeControls(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    // Printable ASCII is copied in one go; from the first other byte on, appendEscaped decides,
    // and it leaves valid UTF-8 as it is.
    if (c < 0x20 || c >= 0x7f) {
      std::string out(s.substr(0, i));
      appendEscaped(out, s.substr(i), Quotes::AsTheyAre);
      return out;
    }
  }
  return std::string(s);
}

std::string trimSpace(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // ASCII folding does not change a length, so texts of different size cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// One rule of the folding table: the letters lo..hi fold by adding `delta`, or, with `pairs`,
// they come in upper/lower pairs and only the member with the parity of `lo` moves (+1).
struct FoldRange {
  char32_t lo, hi;
  int delta;
  bool pairs;
};

// Both ends are included and the ranges do not overlap. The gaps matter: 0xD7, the multiplication
// sign, sits between two letter ranges and must stay as it is. Each paired range ends on its
// lower-case member, so the +1 stays inside it.
constexpr FoldRange kFoldRanges[] = {
    {0x41, 0x5A, 32, false},   {0xC0, 0xD6, 32, false},     {0xD8, 0xDE, 32, false},
    {0x100, 0x12F, 1, true},   {0x132, 0x137, 1, true},     {0x139, 0x148, 1, true},
    {0x14A, 0x177, 1, true},   {0x179, 0x17E, 1, true},     {0x388, 0x38A, 37, false},
    {0x38E, 0x38F, 63, false}, {0x391, 0x3A1, 32, false},   {0x3A3, 0x3AB, 32, false},
    {0x3D8, 0x3EF, 1, true},   {0x3FD, 0x3FF, -130, false}, {0x400, 0x40F, 80, false},
    {0x410, 0x42F, 32, false}, {0x460, 0x481, 1, true},     {0x48A, 0x4BF, 1, true},
    {0x4C1, 0x4CE, 1, true},   {0x4D0, 0x52F, 1, true},
};

// Letters whose folded form is not next to them.
constexpr std::pair<char32_t, char32_t> kFoldSingles[] = {
    {0xB5, 0x3BC},  {0x178, 0xFF},  {0x17F, 0x73},  {0x345, 0x3B9}, {0x37F, 0x3F3}, {0x386, 0x3AC},
    {0x38C, 0x3CC}, {0x3C2, 0x3C3}, {0x3CF, 0x3D7}, {0x3D0, 0x3B2}, {0x3D1, 0x3B8}, {0x3D5, 0x3C6},
    {0x3D6, 0x3C0}, {0x3F0, 0x3BA}, {0x3F1, 0x3C1}, {0x3F4, 0x3B8}, {0x3F5, 0x3B5}, {0x3F7, 0x3F8},
    {0x3F9, 0x3F2}, {0x3FA, 0x3FB}, {0x4C0, 0x4CF}, {0x1E9E, 0xDF},
};

char32_t foldRune(char32_t c) {
  for (const auto& [from, to] : kFoldSingles)
    if (c == from) return to;
  for (const FoldRange& r : kFoldRanges) {
    if (c < r.lo || c > r.hi) continue;
    if (!r.pairs) return static_cast<char32_t>(static_cast<int>(c) + r.delta);
    // 0x139 is at distance 0 and becomes 0x13A; 0x13A is at distance 1 and stays.
    return (c - r.lo) % 2 == 0 ? c + 1 : c;
  }
  return c;
}

// Has no four-byte form: foldCase passes it values decoded from at most three bytes, and no fold
// leads above that range.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(foldRune(b));
      i++;
      continue;
    }
    size_t n = utf8Length(s, i);
    // Only two- and three-byte characters have folds here; the rest pass through unchanged.
    if (n == 2 || n == 3) {
      // Strips the length bits from the lead byte, then adds six bits per following byte: CE A3
      // gives 0x0E, then 0x3A3, which folds to 0x3C3 and is written as CF 83.
      char32_t c = n == 2 ? b & 0x1F : b & 0x0F;
      for (size_t k = 1; k < n; k++) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      appendUtf8(out, foldRune(c));
    } else {
      out.append(s.substr(i, n == 0 ? 1 : n));
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    // When no separator is left, pos - start is a huge count that substr cuts to the end. With a
    // comma, "a,,b" gives "a", "" and "b", and empty input gives one empty string.
    out.emplace_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

}  // namespace jelbo::core
