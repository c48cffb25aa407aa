// Windows only: the installer, stop, state and uninstall against a real service control manager
// (wine's services.exe in CI), with a service that takes a few seconds to drain.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sys/service.hpp"

namespace jelbo::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    exe = (fs::path(self).parent_path() / "service_double.exe").string();
    dir = (fs::temp_directory_path() / ("jelbo-service-" + std::to_string(::GetCurrentProcessId())))
              .string();
    fs::create_directories(dir);
    (void)UninstallService(ctx, "windows", {}, {});  // a leftover of an interrupted run
  }
  void TearDown() override {
    (void)UninstallService(ctx, "windows", {}, {});
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  ServiceSpec spec() const { return {exe, dir, "70", false, "", "3s", {}}; }
  std::string state() { return ServiceState(ctx, "windows", {}, {}); }
  bool waitFor(const std::string& want, Clock::duration limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      if (state() == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The manager's own word on the service: a stopping service is "not running" to ServiceState
  // already.
  DWORD rawState() {
    SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = m ? ::OpenServiceW(m, L"jelbo-runner", SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS st{};
    DWORD out = s && ::QueryServiceStatus(s, &st) ? st.dwCurrentState : 0;
    if (s) ::CloseServiceHandle(s);
    if (m) ::CloseServiceHandle(m);
    return out;
  }
  bool waitStopped(Clock::duration limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      if (rawState() == SERVICE_STOPPED) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string events() {
    std::ifstream in(dir + "\\events");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string exe, dir;
  core::Context ctx;
  const std::string running = "Windows service jelbo-runner (running)";
  const std::string stopped = "Windows service jelbo-runner (installed, not running)";
};

TEST_F(ServiceManagerTest, InstallStopReinstallAndUninstall) {
  std::ostringstream out;
  auto st = InstallService(ctx, "windows", spec(), {}, &out, {});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(out.str(),
            "Installed the Windows service jelbo-runner. It runs as LocalSystem; the container "
            "engine must be reachable from it.\n");
  ASSERT_TRUE(waitFor(running, 20s)) << state();

  // A stop asks; the service drains before it reports stopped. Asking again while it drains, or
  // once it has stopped, is no error.
  auto asked = Clock::now();
  auto found = StopService(ctx, "windows", {}, {});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(*found);
  EXPECT_EQ(state(), stopped);
  found = StopService(ctx, "windows", {}, {});
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(waitStopped(30s)) << rawState();
  EXPECT_GE(Clock::now() - asked, 2500ms);
  EXPECT_EQ(events(), "started\nstopping\ndrained\n");
  found = StopService(ctx, "windows", {}, {});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(*found);

  // A reinstall while the old service still drains waits for it, then installs the new one.
  st = InstallService(ctx, "windows", spec(), {}, nullptr, {});
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(waitFor(running, 20s)) << state();
  fs::remove(dir + "\\events");
  st = InstallService(ctx, "windows", spec(), {}, nullptr, {});
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(waitFor(running, 20s)) << state();
  for (auto until = Clock::now() + 10s;
       Clock::now() < until && events().find("started") == std::string::npos;)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events(), "stopping\ndrained\nstarted\n");

  // Recovery actions (restart after a failure) are asked for at creation, but wine's service
  // manager keeps none, so they are not checked here.

  found = UninstallService(ctx, "windows", {}, {});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(*found);
  for (auto until = Clock::now() + 30s; Clock::now() < until && !state().empty();)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state(), "");
  found = UninstallService(ctx, "windows", {}, {});
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
}

}  // namespace
}  // namespace jelbo::sys
