// Windows command lines: arguments quoted so that the C runtime's splitting gives them back, and
// that splitting itself (which reads this program's own command line on Windows).
#include <gtest/gtest.h>

#include "sys/process.hpp"

#ifdef _WIN32
#include "sys/child.hpp"
#endif

namespace jelbo::sys {
namespace {

struct QuoteCase {
  std::vector<std::string> args;
  std::string line;
};

// Backslashes are literal except before a quote; a trailing backslash inside quotes would
// otherwise escape the closing one.
const QuoteCase kQuoteCases[] = {
    {{"C:\\jelbo\\bin\\jelbo.exe", "runner", "run"}, "C:\\jelbo\\bin\\jelbo.exe runner run"},
    {{"C:\\Program Files\\Jelbo\\jelbo.exe", "--dir", "C:\\My Runner\\"},
     "\"C:\\Program Files\\Jelbo\\jelbo.exe\" --dir \"C:\\My Runner\\\\\""},
    {{"a\"b", ""}, "\"a\\\"b\" \"\""},
    {{"back\\\\\"quote"}, "\"back\\\\\\\\\\\"quote\""},
    {{"p", "trailing\\"}, "p trailing\\"},
    {{"p", "two\\\\", "x y"}, "p two\\\\ \"x y\""},
    {{"p", "tab\there"}, "p \"tab\there\""},
    {{"p", "\"quoted\""}, "p \"\\\"quoted\\\"\""},
    {{"p", "a\\\"b"}, "p \"a\\\\\\\"b\""},
    {{"p", "\\\\server\\share\\"}, "p \\\\server\\share\\"},
    {{"p", "%PATH%", "a&b|c", "<in>"}, "p %PATH% a&b|c <in>"},
    {{"p", "", ""}, "p \"\" \"\""},
};

TEST(CommandLine, QuotesSoThatSplittingGivesTheArgumentsBack) {
  for (const auto& c : kQuoteCases) {
    EXPECT_EQ(windowsCommandLine(c.args), c.line);
    // The program name is split without escapes: only names without quotes come back whole.
    if (c.args[0].find('"') == std::string::npos) {
      EXPECT_EQ(splitWindowsCommandLine(c.line), c.args) << c.line;
    }
  }
}

TEST(CommandLine, Splitting) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  } cases[] = {
      {"\"C:\\Program Files\\x.exe\" a \"\" b", {"C:\\Program Files\\x.exe", "a", "", "b"}},
      {"C:\\x\\y.exe", {"C:\\x\\y.exe"}},
      {"p  \t a\"b c\"d  ", {"p", "ab cd"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p a\\\\\\\"b c\\\\\"d e\"", {"p", "a\\\"b", "c\\d e"}},
      {"p \"unterminated arg", {"p", "unterminated arg"}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitWindowsCommandLine(c.line), c.args) << c.line;
}

#ifdef _WIN32
// The child's own C runtime reads every case's arguments back unchanged.
TEST(CommandLine, ChildReceivesTheArgumentsUnchanged) {
  std::vector<std::string> argv{testing::childProgram(), "args"};
  std::string want;
  for (const auto& c : kQuoteCases)
    for (const auto& a : c.args) {
      argv.push_back(a);
      want += a + "\n";
    }
  auto r = runCapture(argv);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->status.success()) << r->status.text();
  EXPECT_EQ(r->out, want);
}
#endif

}  // namespace
}  // namespace jelbo::sys
