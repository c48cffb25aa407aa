// A run followed by the jelbo executable while the platform goes away and comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/fakes.hpp"
#include "platform/platform_double.hpp"
#include "sys/process.hpp"

namespace jelbo {
namespace {

using namespace std::chrono_literals;

// The gate keeps following through an outage, says so on standard error, and still ends with
// the run's own outcome once the platform answers again.
TEST(FollowRun, ThroughAPlatformThatGoesAwayForTenSeconds) {
  testing::PlatformDouble platform;
  platform.start();
  int port = platform.port();
  platform.addSuite({{"suite", {{"name", "smoke"}}}, {"appName", "shop"}});
  platform.addDeployment({{"name", "shop-api"}});
  platform.queueRunScript({{{"status", "running"}},
                           {{"status", "running"}},
                           {{"status", "running"}},
                           {{"status", "passed"}, {"passed", 4}}});
  testing::TempDir config;

  std::optional<core::Result<sys::Captured>> ran;
  std::thread gate([&] {
    ran = sys::runCapture(
        {JELBO_BIN, "test", "run", "smoke", "--on", "shop-api", "--wait", "--poll", "200ms"}, "",
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + config.path(),
                                 "JELBO_CONFIG_DIR=" + config.path(),
                                 "JELBO_API_URL=" + platform.url(),
                                 "JELBO_TOKEN=" + std::string(testing::kDefaultToken)});
  });
  // Gone once the gate has seen the run going.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (platform.requestsTo("GET", "/api/v1/test-runs/*").empty() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  platform.stop();
  std::this_thread::sleep_for(10s);
  platform.start(port);
  gate.join();
  platform.stop();

  ASSERT_TRUE(ran && *ran) << (ran && !*ran ? (*ran).error().text() : "not run");
  const sys::Captured& r = **ran;
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("warning: cannot follow the run just now (reach the API at " +
                                platform.url() +
                                "/api/v1: connect to 127.0.0.1:" + std::to_string(port) +
                                ": connection refused); trying again for "
                                "up to 5m0s\n"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("reached the platform again; following the run\n")) << r.err;
  EXPECT_NE(r.out.find("  passed (4 passed, 0 failed, 0 errored, 0 skipped)\n"), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace jelbo
