/*
 * Converts between timestamp text, clock time points and calendar fields. Parsing reads fixed
 * positions up to the seconds, then moves a cursor over the optional fraction and the required
 * zone, and subtracts the zone's offset to reach UTC. Formatting goes through utcTime, which like
 * localTime has a Windows and a POSIX body and yields nothing when the C library refuses the time.
 */
#include "core/time.hpp"

#include <ctime>

namespace jelbo::core {

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<SysTime> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail(errorf("parse time \"{}\": not an RFC 3339 timestamp", s)); };
  int y, mo, d, h, mi, sec;
  // Date and time take 19 characters and a zone at least one more, hence 20. The size test has to
  // come before the direct reads from s[4] on.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return bad();
  size_t pos = 19;
  std::chrono::nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    int64_t scale = 100000000;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".25" adds 2 * 100000000 and 5 * 10000000, so 250000000 ns. After nine digits scale is 0
      // and further digits are accepted but add nothing.
      frac += std::chrono::nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
      pos++;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om))
      return bad();
    // "+02:00" gives 7200, which is subtracted below: 15:04 at +02:00 is 13:04 UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Catches days the range test lets through, such as 30 February.
  if (!ymd.ok()) return bad();
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(sec) - std::chrono::seconds(offset);
  return std::chrono::time_point_cast<SysTime::duration>(t + frac);
}

std::string formatRFC3339(SysTime t) {
  auto tm = utcTime(std::chrono::system_clock::to_time_t(t));
  if (!tm) return {};
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm->tm);
  return buf;
}

// The C libraries differ here: POSIX has the reentrant *_r forms and keeps the offset and the
// zone in struct tm; Windows has the *_s forms and the zone in globals.
#ifdef _WIN32

std::optional<BrokenTime> localTime(std::time_t t) {
  BrokenTime b;
  ::_tzset();
  if (::localtime_s(&b.tm, &t) != 0) return std::nullopt;
  // _mkgmtime may rewrite the fields it is given, so it works on a copy.
  std::tm copy = b.tm;
  std::time_t asUTC = ::_mkgmtime(&copy);
  if (asUTC == -1) return std::nullopt;
  // Local fields read as if they were UTC are ahead of t by the offset: one hour east gives 3600.
  b.offsetSeconds = static_cast<long>(asUTC - t);
  // Windows names zones in words ("W. Europe Standard Time"), not abbreviations: the zone stays
  // unknown and callers show the offset.
  return b;
}

std::optional<BrokenTime> utcTime(std::time_t t) {
  BrokenTime b;
  if (::gmtime_s(&b.tm, &t) != 0) return std::nullopt;
  b.zone = "UTC";
  return b;
}

#else

std::optional<BrokenTime> localTime(std::time_t t) {
  BrokenTime b;
  if (::localtime_r(&t, &b.tm) == nullptr) return std::nullopt;
  b.offsetSeconds = b.tm.tm_gmtoff;
  if (b.tm.tm_zone != nullptr) b.zone = b.tm.tm_zone;
  return b;
}

std::optional<BrokenTime> utcTime(std::time_t t) {
  BrokenTime b;
  if (::gmtime_r(&t, &b.tm) == nullptr) return std::nullopt;
  b.zone = "UTC";
  return b;
}

#endif

}  // namespace jelbo::core
