/*
 * Exercises error values from their making to their lookup: text is added around a cause, and the
 * identity or typed payload of that cause must still be found from the outermost error. The
 * helpers half, quarter and checkEven form a short call chain for TRY, which hands a failure to
 * the caller and otherwise yields the value.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace jelbo::core {
namespace {

// Both sentinels carry the same text on purpose, so a comparison by text instead of identity would
// make the ErrSecond check fail.
const Sentinel ErrFirst{"same text"};
const Sentinel ErrSecond{"same text"};

Result<int> half(int n) {
  if (n % 2 != 0) return fail(errorf("{} is odd", n));
  return n / 2;
}

Result<int> quarter(int n) {
  int h = TRY(half(n));
  // The second step can fail on its own: quarter(6) gets 3 from the first half, and the error "3
  // is odd" comes from here.
  return TRY(half(h));
}

Status checkEven(int n) {
  // The halved value is dropped; only a failure matters, and TRY returns it as the error of a
  // Status.
  TRY(half(n));
  return {};
}

TEST(Error, SentinelsMatchByIdentityThroughWrapping) {
  Error e = wrap(wrapw(Error(ErrFirst), "read {}: %w", "a.json"), "login");
  EXPECT_EQ(e.text(), "login: read a.json: same text");
  EXPECT_TRUE(is(e, ErrFirst));
  EXPECT_FALSE(is(e, ErrSecond));
}

TEST(Error, WrapwPutsTheCauseWhereTheFormatSaysSo) {
  Error cause("disk full");
  struct Case {
    Error got;
    std::string want;
  } cases[] = {
      // "%w" inside an argument is someone's text, not a place for the cause.
      {wrapw(cause, "put {}: %w", "x%w.yaml"), "put x%w.yaml: disk full"},
      {wrapw(cause, "%w: {} said {}", "srv", "50%w off"), "disk full: srv said 50%w off"},
      {wrapw(cause, "{} then %w then {:>4}|{{%w}}", "a", 7), "a then disk full then    7|{%w}"},
      {wrapw(cause, "{1} before {0}: %w ({1})", "x", "y"), "y before x: disk full (y)"},
      {wrapw(cause, "{:>{}}: %w", "ab", 4), "  ab: disk full"},
      {wrapw(cause, "no place for it {}", "here"), "no place for it here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.text(), c.want);
    // The cause stays attached even when the format has no %w and the text doesn't mention it.
    ASSERT_EQ(c.got.causes().size(), 1u);
  }
}

TEST(Error, PayloadsAreFoundThroughWrapping) {
  Error e = wrap(wrap(exitError(3), "inner"), "outer");
  ASSERT_NE(as<ExitStatus>(e), nullptr);
  EXPECT_EQ(as<ExitStatus>(e)->code, 3);
  EXPECT_EQ(as<UserMessage>(e), nullptr);
  EXPECT_EQ(exitError(7).text(), "exit status 7");
}

TEST(Error, JoinKeepsEveryCause) {
  Error e = join({Error(ErrFirst), userError("second")});
  EXPECT_EQ(e.text(), "same text\nsecond");
  EXPECT_TRUE(is(e, ErrFirst));
  EXPECT_NE(as<UserMessage>(e), nullptr);
}

TEST(Error, TryPropagatesAndUnwraps) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().text(), "3 is odd");
  EXPECT_TRUE(checkEven(4).has_value());
  EXPECT_FALSE(checkEven(5).has_value());
}

}  // namespace
}  // namespace jelbo::core
