/*
 * Turns nanosecond counts into text such as "1m30s" and back. Formatting fills a buffer from its
 * end towards its start, smallest unit first, with each helper returning the new start index.
 * Parsing goes left to right, adding up number-unit pairs as a magnitude and applying the sign
 * last.
 */
#include "core/duration.hpp"

#include <cstdint>
#include <limits>

namespace jelbo::core {

namespace {

// Writes v/10^prec with the fraction's trailing zeros dropped, into buf ending at w.
// Returns the new start index.
int formatFraction(char* buf, int w, uint64_t& v, int prec) {
  // Digits are skipped until the first non-zero one, yet v is divided prec times regardless and is
  // left holding the whole part. For v 1500000 and prec 6 this writes ".5" and leaves 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int formatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string formatDuration(Duration d) {
  char buf[32];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned gives the right magnitude even for the smallest int64_t, whose signed
  // negation would overflow.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1'000'000'000ULL) {
    // Below one second: a single unit with a fraction.
    int prec = 0;
    const char* unit;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "\xc2\xb5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string_view us(unit);
    w -= static_cast<int>(us.size());
    us.copy(buf + w, us.size());
    w = formatFraction(buf, w, u, prec);
    w = formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = formatFraction(buf, w, u, 9);
    w = formatInt(buf, w, u % 60);
    u /= 60;
    // Larger units appear only when reached, but the smaller ones then stay even at zero: 3600
    // seconds prints as "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

Result<Duration> parseDuration(std::string_view text) {
  auto invalid = [&] { return fail(errorf("invalid duration \"{}\"", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      i++;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      i++;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        i++;
        digits = true;
      }
    }
    if (!digits) return invalid();
    // The unit runs up to the next digit or point, so "1m30s" splits after the "m", while a space
    // or a second sign ends up in the unit and is refused.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) u++;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
      mult = 1e3L;
    } else if (unit == "ms") {
      mult = 1e6L;
    } else if (unit == "s") {
      mult = 1e9L;
    } else if (unit == "m") {
      mult = 60e9L;
    } else if (unit == "h") {
      mult = 3600e9L;
    } else {
      return invalid();
    }
    total += value * mult;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // Adding a half before truncating rounds to the nearest nanosecond; as the sign comes
  // afterwards, "-1.6ns" gives -2.
  auto ns = static_cast<int64_t>(total + 0.5L);
  return Duration(neg ? -ns : ns);
}

}  // namespace jelbo::core
