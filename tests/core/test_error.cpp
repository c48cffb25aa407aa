#include "core/error.hpp"

#include <gtest/gtest.h>

namespace jelbo::core {
namespace {

const Sentinel ErrFirst{"same text"};
const Sentinel ErrSecond{"same text"};

Result<int> half(int n) {
  if (n % 2 != 0) return fail(errorf("{} is odd", n));
  return n / 2;
}

Result<int> quarter(int n) {
  int h = TRY(half(n));
  return TRY(half(h));
}

Status checkEven(int n) {
  TRY(half(n));
  return {};
}

TEST(Error, SentinelsMatchByIdentityThroughWrapping) {
  Error e = wrap(wrapw(Error(ErrFirst), "read {}: %w", "a.json"), "login");
  EXPECT_EQ(e.text(), "login: read a.json: same text");
  EXPECT_TRUE(is(e, ErrFirst));
  EXPECT_FALSE(is(e, ErrSecond));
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
