// The Windows service's own logic that needs no service manager: its arguments and the life of
// the service body under stop, shutdown and interrogate requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "sys/service.hpp"

namespace jelbo::sys {
namespace {

TEST(WindowsServiceTest, Arguments) {
  ServiceSpec s{"C:\\r\\bin\\jelbo.exe", "C:\\r", "360", false, "", "", {}};
  EXPECT_EQ(windowsServiceArgs(s),
            (std::vector<std::string>{"runner", "run", "--dir", "C:\\r", "--service"}));
}

// Collects the reports the service makes.
struct Reports {
  std::mutex mu;
  std::vector<ServiceReport> seen;
  std::function<void(const ServiceReport&)> fn() {
    return [this](const ServiceReport& r) {
      std::lock_guard lock(mu);
      seen.push_back(r);
    };
  }
  std::vector<ServiceStatus> states() {
    std::lock_guard lock(mu);
    std::vector<ServiceStatus> s;
    for (const auto& r : seen) s.push_back(r.status);
    return s;
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// A body that runs until its context ends, then drains for a moment.
core::Status drainingBody(const core::Context& ctx) {
  while (!ctx.done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return core::fail(core::Error("context canceled"));
}

TEST(WindowsServiceTest, StopAndShutdownCancelTheBodyAndEndWell) {
  for (ServiceControl control : {ServiceControl::Stop, ServiceControl::Shutdown}) {
    ServiceControls controls;
    Reports reports;
    std::atomic<bool> ended{false};
    std::thread manager([&] {
      while (reports.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      controls.push(ServiceControl::Other);
      controls.push(ServiceControl::Interrogate);
      controls.push(control);
    });
    auto body = [&](const core::Context& ctx) {
      auto st = drainingBody(ctx);
      ended = true;
      return st;
    };
    EXPECT_EQ(executeService(core::Context(), body, controls, reports.fn()), 0u);
    manager.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(reports.states(),
              (std::vector<ServiceStatus>{ServiceStatus::StartPending, ServiceStatus::Running,
                                          ServiceStatus::Running, ServiceStatus::StopPending}));
    EXPECT_TRUE(reports.seen[1].acceptsStop);
    EXPECT_EQ(reports.seen[3].waitHintMs, 360000u);
  }
}

TEST(WindowsServiceTest, ABodyEndingByItselfEndsTheService) {
  struct Case {
    core::Status result;
    std::uint32_t code;
  } cases[] = {{{}, 0}, {core::fail(core::Error("no engine")), 1}};
  for (const auto& c : cases) {
    ServiceControls controls;
    Reports reports;
    auto code = executeService(
        core::Context(), [&](const core::Context&) { return c.result; }, controls, reports.fn());
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(reports.states(),
              (std::vector<ServiceStatus>{ServiceStatus::StartPending, ServiceStatus::Running}));
  }
}

}  // namespace
}  // namespace jelbo::sys
