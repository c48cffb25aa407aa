#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/random.hpp"
#include "core/table.hpp"

namespace jelbo::core {
namespace {

TEST(Table, AlignsByCharactersNotBytes) {
  // The dash takes three bytes but one column, so padding by bytes would shift the cells after it.
  std::string got =
      renderTable({{"NAME", "STATUS", "VERSION"}, {"prod-eu", "—", "1.2"}, {"a", "online", "—"}});
  EXPECT_EQ(got,
            "NAME     STATUS  VERSION\n"
            "prod-eu  —       1.2\n"
            "a        online  —\n");
}

// A table wider than the terminal loses characters from its widest column first, and never cuts
// a column below eight characters.
TEST(Table, FitsAWidthByCuttingTheWidestColumn) {
  std::vector<std::vector<std::string>> rows{{"RUN", "SUITE", "ON"},
                                             {"r1", "a-suite-with-a-very-long-name", "laptop"},
                                             {"r2", "smoke", "ci-runner-eu-west-1"}};
  struct Case {
    size_t width;
    std::string want;
  } cases[] = {
      {80,
       "RUN  SUITE                          ON\n"
       "r1   a-suite-with-a-very-long-name  laptop\n"
       "r2   smoke                          ci-runner-eu-west-1\n"},
      {40,
       "RUN  SUITE           ON\n"
       "r1   a-suite-with-\xe2\x80\xa6  laptop\n"
       "r2   smoke           ci-runner-eu-west-1\n"},
      {10,
       "RUN  SUITE     ON\n"
       "r1   a-suite\xe2\x80\xa6  laptop\n"
       "r2   smoke     ci-runn\xe2\x80\xa6\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(renderTable(rows, c.width, "\xe2\x80\xa6"), c.want) << c.width;
  EXPECT_NE(renderTable(rows, 40, "~").find("a-suite-with-~  laptop"), std::string::npos);
}

TEST(Table, OutsideTextCannotBreakARowOrColourTheTerminal) {
  // The escaped form sets the column width: the cell is 14 characters once its newline, tab and
  // escape byte are spelled out, and STATUS is padded to match.
  EXPECT_EQ(renderTable({{"NAME", "STATUS"}, {"a\nb\t\x1b[31m", "ok"}}),
            "NAME            STATUS\n"
            "a\\nb\\t\\x1b[31m  ok\n");
}

TEST(Random, HexKeysAreFreshAndLowerCase) {
  std::string a = randomHex(16).value(), b = randomHex(16).value();
  // Each of the 16 bytes becomes two digits.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace jelbo::core
