/*
 * Converts IP address literals to network-order bytes and back without the system's own parsers.
 * IPv6 parsing fills a 16-byte buffer from the left and afterwards moves the part behind "::" to
 * the right end; it shares the dotted-quad reader with IPv4. Formatting goes the other way,
 * choosing the zero run to shorten before it writes any text.
 */
#include "sys/netaddr.hpp"

#include <cstring>

#include <fmt/format.h>

namespace jelbo::sys {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes to out only once the whole text has proved valid, so a refused quad leaves the caller's
// bytes untouched.
bool quadInto(std::string_view text, std::uint8_t* out) {
  std::uint8_t parts[4] = {};
  int part = 0;
  bool sawDigit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // A part that is still 0 after a digit can take no further one: "0" passes, "01" and "00"
      // don't.
      if (sawDigit && parts[part] == 0) return false;  // a leading zero
      unsigned v = parts[part] * 10u + static_cast<unsigned>(c - '0');
      if (v > 255) return false;
      parts[part] = static_cast<std::uint8_t>(v);
      sawDigit = true;
    } else if (c == '.' && sawDigit) {
      // A fourth dot is refused here, which also keeps part within the array.
      if (part == 3) return false;
      ++part;
      sawDigit = false;
    } else {
      return false;
    }
  }
  if (part != 3 || !sawDigit) return false;
  std::memcpy(out, parts, 4);
  return true;
}

}  // namespace

std::optional<IpAddress> parseIpv4(std::string_view text) {
  IpAddress a;
  a.v4 = true;
  if (!quadInto(text, a.bytes.data())) return std::nullopt;
  return a;
}

std::optional<IpAddress> parseIpv6(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  std::size_t at = 0;              // bytes written
  std::optional<std::size_t> gap;  // where "::" stands
  std::size_t i = 0;
  if (text.empty()) return std::nullopt;
  if (text[0] == ':') {
    if (text.size() < 2 || text[1] != ':') return std::nullopt;
    // Skips just the first colon of a leading "::"; the loop then meets the second with no digits
    // pending and records the gap at 0.
    i = 1;
  }
  // Kept because the first part of a dotted quad has been read as hex digits by the time its dot
  // shows up; the quad is then read again from here.
  std::size_t token = i;  // start of the current group
  unsigned value = 0;
  int digits = 0;
  while (i < text.size()) {
    char c = text[i++];
    if (int d = hexValue(c); d >= 0) {
      if (digits == 4) return std::nullopt;
      value = value << 4 | static_cast<unsigned>(d);
      ++digits;
      continue;
    }
    if (c == ':') {
      token = i;
      // A colon with no digits before it is the second one of "::". In "1::2" the first colon
      // stores group 1 and this one sets the gap at byte 2; a further empty group, as in "1:::2",
      // is refused.
      if (digits == 0) {
        if (gap) return std::nullopt;
        gap = at;
        continue;
      }
      // A single colon can't end the address, and a ninth group has no room.
      if (i == text.size() || at + 2 > out.size()) return std::nullopt;
      out[at++] = static_cast<std::uint8_t>(value >> 8);
      out[at++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
      continue;
    }
    // A dotted quad ends the address in place of its last two groups.
    if (c == '.' && at + 4 <= out.size() && quadInto(text.substr(token), out.data() + at)) {
      at += 4;
      digits = 0;
      i = text.size();
      break;
    }
    return std::nullopt;
  }
  // The last group has no colon after it to store it. After a dotted quad digits is 0, so nothing
  // is added.
  if (digits > 0) {
    if (at + 2 > out.size()) return std::nullopt;
    out[at++] = static_cast<std::uint8_t>(value >> 8);
    out[at++] = static_cast<std::uint8_t>(value);
  }
  if (gap) {
    if (at == out.size()) return std::nullopt;  // "::" must stand for at least one group
    std::size_t tail = at - *gap;
    std::memmove(out.data() + out.size() - tail, out.data() + *gap, tail);
    std::memset(out.data() + *gap, 0, out.size() - tail - *gap);
    at = out.size();
  }
  if (at != out.size()) return std::nullopt;
  IpAddress a;
  a.bytes = out;
  return a;
}

// The order can't change a result: IPv4 text holds no colon, and IPv6 text can't fill 16 bytes
// without one.
std::optional<IpAddress> parseIp(std::string_view text) {
  if (auto a = parseIpv4(text)) return a;
  return parseIpv6(text);
}

std::string formatIp(const IpAddress& addr) {
  const auto& b = addr.bytes;
  if (addr.v4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  unsigned words[8];
  for (int i = 0; i < 8; ++i) words[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of zero groups, the first of equal ones; a single group is not shortened.
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs.
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (best >= 0 && i >= best && i < best + bestLen) {
      // The run writes one colon and the group after it writes the other; a run that reaches the
      // end gets its second colon after the loop.
      if (i == best) out += ':';
      continue;
    }
    if (i != 0) out += ':';
    if (i == 6 && best == 0 && (bestLen == 6 || (bestLen == 5 && words[5] == 0xffff))) {
      out += fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
      return out;
    }
    out += fmt::format("{:x}", words[i]);
  }
  if (best >= 0 && best + bestLen == 8) out += ':';
  return out;
}

}  // namespace jelbo::sys
