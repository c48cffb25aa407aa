/*
 * Holds duration formatting and parsing to exact tables, in both directions, and checks that a
 * refused text comes back quoted in the error.
 */
#include "core/duration.hpp"

#include <gtest/gtest.h>

namespace jelbo::core {
namespace {

using namespace std::chrono_literals;

TEST(Duration, FormatsLikePeopleReadThem) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {5min, "5m0s"},
      {2min, "2m0s"},
      {6min, "6m0s"},
      {1h, "1h0m0s"},
      {1500ms, "1.5s"},
      {300ms, "300ms"},
      {90s, "1m30s"},
      {-2s, "-2s"},
      {1500us, "1.5ms"},
      {999ns, "999ns"},
      {2us, "2\xc2\xb5s"},
      {26h + 3s, "26h0m3s"},
      {Duration(1'000'000'001), "1.000000001s"},
  };
  // On failure the raw count is printed, in nanoseconds: a count of 1'000'000'001 is the case that
  // reads "1.000000001s".
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

TEST(Duration, ParsesWhatPeopleType) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"2s", 2s},     {"1m30s", 90s}, {"500ms", 500ms}, {"0", 0s},      {"1.5h", 90min},
      {"-1m", -1min}, {"10us", 10us}, {"1h0m0s", 1h},   {".5s", 500ms},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Zero may stand without a unit, but "5" may not. A digit must follow the point in "1.s5", and a
  // second sign or a space between parts is refused too.
  for (const char* bad : {"", "5", "s", "1x", "1.s5", "--1s", "1m 2s"}) {
    auto got = parseDuration(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), fmt::format("invalid duration \"{}\"", bad));
  }
}

}  // namespace
}  // namespace jelbo::core
