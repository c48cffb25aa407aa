// Calendar fields of a moment in the machine's zone and in UTC, on both C libraries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>

#include "core/log.hpp"
#include "core/time.hpp"

namespace jelbo::core {
namespace {

// Sets the process's zone for one test; both C libraries read TZ in this form.
class InZone {
 public:
  explicit InZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(tz);
  }
  ~InZone() { set(old_ ? old_->c_str() : nullptr); }

 private:
  static void set(const char* tz) {
#ifdef _WIN32
    ::_putenv_s("TZ", tz ? tz : "");
    ::_tzset();
#else
    if (tz)
      ::setenv("TZ", tz, 1);
    else
      ::unsetenv("TZ");
    ::tzset();
#endif
  }
  std::optional<std::string> old_;
};

TEST(BrokenTime, LocalAndUTCFields) {
  InZone zone("CET-1");
  // 2024-01-15T10:20:30Z
  std::time_t t = 1705314030;
  auto utc = utcTime(t);
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->tm.tm_year + 1900, 2024);
  EXPECT_EQ(utc->tm.tm_mon + 1, 1);
  EXPECT_EQ(utc->tm.tm_mday, 15);
  EXPECT_EQ(utc->tm.tm_hour, 10);
  EXPECT_EQ(utc->offsetSeconds, 0);
  EXPECT_EQ(utc->zone, "UTC");

  auto local = localTime(t);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->tm.tm_hour, 11);
  EXPECT_EQ(local->tm.tm_min, 20);
  EXPECT_EQ(local->tm.tm_sec, 30);
  EXPECT_EQ(local->offsetSeconds, 3600);
#ifdef _WIN32
  EXPECT_EQ(local->zone, "") << "Windows has no zone abbreviations";
#else
  EXPECT_EQ(local->zone, "CET");
#endif

  InZone west("EST5");
  local = localTime(t);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->tm.tm_hour, 5);
  EXPECT_EQ(local->offsetSeconds, -5 * 3600);
  EXPECT_EQ(formatRFC3339(std::chrono::system_clock::from_time_t(t)), "2024-01-15T10:20:30Z");
}

TEST(BrokenTime, LogRecordsCarryLocalTimeWithItsOffset) {
  InZone zone("EST5");
  std::ostringstream out;
  Logger({&out}).info("x");
  EXPECT_TRUE(std::regex_search(
      out.str(), std::regex(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}-05:00 level=INFO)")))
      << out.str();
}

}  // namespace
}  // namespace jelbo::core
