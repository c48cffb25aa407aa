#include <gtest/gtest.h>

#include "core/strings.hpp"

namespace {

using jelbo::core::quote;

TEST(Strings, QuoteKeepsTextReadableAndOnOneLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("nul\0del\x7f", 8), R"("nul\x00del\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x99\x82",
       "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x99\x82\""},
      // Bytes that are not UTF-8: a stray continuation byte, a cut sequence, an overlong form
      // and an encoded surrogate.
      {"\x80x", R"("\x80x")"},
      {"\xe2\x80", R"("\xe2\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Strings, EqualFoldIgnoresOnlyAsciiCase) {
  EXPECT_TRUE(jelbo::core::equalFold("Host", "hOST"));
  EXPECT_FALSE(jelbo::core::equalFold("Host", "Hosts"));
  EXPECT_FALSE(jelbo::core::equalFold("\xc3\x89", "\xc3\xa9"));  // É and é stay apart
  EXPECT_EQ(jelbo::core::toLower("MiXeD-Case.EXAMPLE"), "mixed-case.example");
}

}  // namespace
