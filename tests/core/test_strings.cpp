#include <gtest/gtest.h>

#include "core/strings.hpp"
#include "core/table.hpp"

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

TEST(Strings, EscapeControlsKeepsQuotesAndEscapesTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"say \"hi\" C:\\x", "say \"hi\" C:\\x"},
      {"prod\n\t\x1b[31mred", R"(prod\n\t\x1b[31mred)"},
      {"caf\xc3\xa9 rd-\xff", "caf\xc3\xa9 rd-\\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(jelbo::core::escapeControls(c.in), c.want) << c.in;
}

TEST(Strings, EqualFoldIgnoresOnlyAsciiCase) {
  EXPECT_TRUE(jelbo::core::equalFold("Host", "hOST"));
  EXPECT_FALSE(jelbo::core::equalFold("Host", "Hosts"));
  EXPECT_FALSE(jelbo::core::equalFold("\xc3\x89", "\xc3\xa9"));  // É and é stay apart
  EXPECT_EQ(jelbo::core::toLower("MiXeD-Case.EXAMPLE"), "mixed-case.example");
}

TEST(Strings, FoldCaseFoldsTheCoveredScripts) {
  using jelbo::core::foldCase;
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"\xc3\x84rzte", "\xc3\xa4rzte", true},                    // Ärzte
      {"\xc3\x98ST/Sm\xc3\x85", "\xc3\xb8st/sm\xc3\xa5", true},  // Latin-1
      {"\xc5\x81\xc3\xb3"
       "d\xc5\xba",
       "\xc5\x82\xc3\xb3"
       "d\xc5\xba",
       true},                          // Łódź (Extended-A)
      {"\xc5\xb8", "\xc3\xbf", true},  // Ÿ and ÿ
      {"\xce\xa3\xce\x9f\xce\xa6\xce\x86", "\xcf\x83\xce\xbf\xcf\x86\xce\xac", true},  // ΣΟΦΆ
      {"\xcf\x82", "\xce\xa3", true},  // final sigma
      {"\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90 \xd0\x81",
       "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0 \xd1\x91", true},  // МОСКВА Ё
      {"\xd2\x90", "\xd2\x91", true},                                       // Ґ
      {"\xc3\x97", "\xc3\xb7", false},  // × and ÷ are not letters
      {"\xc3\x9f", "ss", false},        // no multi-letter folds
      {"\xe2\x84\xaa", "k", false},     // outside the table: the Kelvin sign stays
      {"\xf0\x9f\x99\x82\x80\xc3", "\xf0\x9f\x99\x82\x80\xc3", true},  // not UTF-8: kept
  };
  for (const auto& c : cases)
    EXPECT_EQ(foldCase(c.a) == foldCase(c.b), c.same) << c.a << " / " << c.b;
  EXPECT_EQ(foldCase("\xc3\x84"
                     "B\xd0\xaf"),
            "\xc3\xa4"
            "b\xd1\x8f");
}

}  // namespace
