#include "devicelogin/login.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/platform_double.hpp"

namespace jelbo::devicelogin {
namespace {

using namespace std::chrono_literals;
using jelbo::testing::DevicePoll;

class DeviceLogin : public ::testing::Test {
 protected:
  void SetUp() override { platform.start(); }
  void TearDown() override { platform.stop(); }

  // The inner Result is the sign-in's own type with token and web address; the outer one carries
  // either that or an error.
  core::Result<Result> login() {
    Options o;
    o.Server = platform.url();
    o.ClientName = "box";
    o.Out = &out;
    // Returns at once and notes the whole seconds asked for, which is what the interval cases
    // compare.
    o.Sleep = [this](const core::Context&, std::chrono::nanoseconds d) -> core::Status {
      sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      return {};
    };
    return Login(core::Context(), o);
  }

  jelbo::testing::PlatformDouble platform;
  std::ostringstream out;
  std::vector<long> sleeps;
};

TEST_F(DeviceLogin, IntervalRules) {
  // Login sleeps before each poll, the first included, so one scripted answer and the approval
  // after it make two sleeps. Each 429 adds two seconds, giving 5, 7, 9, and a slow_down without
  // its own interval adds five. An interval of 0 is raised to 1.
  struct Case {
    std::string name;
    int startInterval;
    std::vector<DevicePoll> polls;
    std::vector<long> wantSleeps;
  } cases[] = {
      {"interval 0 polls every second", 0, {{200, "pending"}}, {1, 1}},
      {"two 429s raise 5s to 9s", 5, {{429, ""}, {429, ""}}, {5, 7, 9}},
      {"slow_down without interval adds 5s", 5, {{200, "slow_down"}}, {5, 10}},
      {"slow_down with a longer interval takes it", 5, {{200, "slow_down", 10}}, {5, 10}},
      {"a shorter interval changes nothing", 5, {{200, "pending", 2}}, {5, 5}},
  };
  for (const auto& c : cases) {
    // All rows share one fixture, so the sleeps of the row before must go.
    sleeps.clear();
    platform.withState([&](jelbo::testing::PlatformState& st) {
      st.device.interval = c.startInterval;
      st.device.script = c.polls;
      // Approval comes on the poll right after the script has run out.
      st.device.approveAfterPolls = static_cast<int>(c.polls.size()) + 1;
    });
    auto got = login();
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(sleeps, c.wantSleeps) << c.name;
    EXPECT_FALSE(got->token.empty());
    // Empty because the verification page lies on the same origin as the server.
    EXPECT_EQ(got->web, "") << c.name;
  }
}

TEST_F(DeviceLogin, Outcomes) {
  struct Case {
    std::string name;
    std::vector<DevicePoll> polls;
    std::string want;
  } cases[] = {
      {"denied", {{200, "denied"}}, "the sign-in was refused in the browser"},
      {"used", {{200, "used"}}, "this sign-in was already collected; run the command again"},
      {"unknown status",
       {{200, "gone"}},
       "the sign-in expired before it was approved; run the command again"},
      {"approved without token",
       {{200, "approved", 0, "", ""}},
       "the server approved the sign-in but sent no token"},
      {"server error with retry hint",
       {{502, "", 0, "30"}},
       "the server answered 502 while waiting for approval (try again in 30s)"},
  };
  for (const auto& c : cases) {
    // The script is replaced for each row, since the platform keeps running through the whole
    // test.
    platform.withState([&](jelbo::testing::PlatformState& st) {
      st.device.script = c.polls;
      st.device.approveAfterPolls = -1;
    });
    auto got = login();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
}

TEST_F(DeviceLogin, StartFailures) {
  // A 503 here means the feature is not offered, so the message leaves out the retry hint of 10
  // seconds that came with it.
  platform.failPath("POST", "/api/v1/device-codes", 503, "", "10");
  EXPECT_EQ(login().error().text(), "the server does not offer sign-in from the command line");
  // A success status is not enough: the empty object lacks the device code, and the start still
  // fails.
  platform.failPath("POST", "/api/v1/device-codes", 200, "{}");
  EXPECT_EQ(login().error().text(), "could not start the sign-in: the server answered 200");
  platform.failPath("POST", "/api/v1/device-codes", 429, "", "7");
  EXPECT_EQ(login().error().text(),
            "could not start the sign-in: the server answered 429 (try again in 7s)");
}

TEST_F(DeviceLogin, ExpiryIsJudgedOnTheClientClock) {
  Options o;
  o.Server = platform.url();
  o.ClientName = "box";
  auto now = std::chrono::system_clock::now();
  // Now and Sleep share the variable now by reference, so each sleep moves the clock that Login
  // reads.
  o.Now = [&] { return now; };
  o.Sleep = [&](const core::Context&, std::chrono::nanoseconds) -> core::Status {
    now += 11min;  // the code expires in ten minutes, plus 30 seconds of grace
    return {};
  };
  auto got = Login(core::Context(), o);
  ASSERT_FALSE(got);
  // One sleep jumps 11 minutes, past the limit of 10 minutes 30 seconds, so the sign-in ends by
  // the client's own clock and without a word from the server.
  EXPECT_TRUE(core::is(got.error(), ErrExpired));
}

TEST_F(DeviceLogin, WebOriginOnlyWhenItDiffers) {
  platform.setVerificationUri("https://app.example.com/device");
  platform.approveDeviceAfterPolls(1);
  auto got = login();
  ASSERT_TRUE(got);
  // Only scheme and host are kept; the /device path is dropped here but still printed in the link
  // for the user.
  EXPECT_EQ(got->web, "https://app.example.com");
  EXPECT_NE(out.str().find("https://app.example.com/device?code="), std::string::npos);
}

TEST(OpenBrowser, RefusesWhatIsNotAWebAddress) {
  // Only addresses that are refused are tried, so the test does not open a browser.
  EXPECT_FALSE(OpenBrowser("file:///etc/passwd"));
  EXPECT_FALSE(OpenBrowser("javascript:alert(1)"));
}

}  // namespace
}  // namespace jelbo::devicelogin
