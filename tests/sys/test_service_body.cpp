// The Windows service's own logic that needs no service manager: its arguments and the life of
// the service body under stop, shutdown and interrogate requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "sys/service.hpp"

#ifdef _WIN32
#include "sys/process.hpp"
#include "sys/win.hpp"

// After the Windows headers, which it needs.
#include <sddl.h>
#endif

namespace jelbo::sys {
namespace {

TEST(WindowsServiceTest, Arguments) {
  ServiceSpec s{"C:\\r\\bin\\jelbo.exe", "C:\\r", "360", false, "", "", {}};
  EXPECT_EQ(windowsServiceArgs(s),
            (std::vector<std::string>{"runner", "run", "--dir", "C:\\r", "--service"}));
}

// Collects the reports the service makes.
struct Reports {
  // The manager thread polls size() while the service is still reporting, so access to seen is
  // locked until that thread has been joined.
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
  // Being cancelled ends the body with an error, yet the service must still exit with code 0 after
  // a requested stop.
  return core::fail(core::Error("context canceled"));
}

TEST(WindowsServiceTest, StopAndShutdownCancelTheBodyAndEndWell) {
  for (ServiceControl control : {ServiceControl::Stop, ServiceControl::Shutdown}) {
    ServiceControls controls;
    Reports reports;
    std::atomic<bool> ended{false};
    // Waits for the StartPending and Running reports, so that the requests reach a service that is
    // already running.
    std::thread manager([&] {
      while (reports.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      controls.push(ServiceControl::Other);
      // This request accounts for the second Running in the expected states; the Other before it
      // must produce no report.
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
    // Shows that executeService waited for the body to finish draining and did not return on the
    // request alone.
    EXPECT_TRUE(ended);
    EXPECT_EQ(reports.states(),
              (std::vector<ServiceStatus>{ServiceStatus::StartPending, ServiceStatus::Running,
                                          ServiceStatus::Running, ServiceStatus::StopPending}));
    EXPECT_TRUE(reports.seen[1].acceptsStop);
    // The hint is in milliseconds: 360000 is six minutes of draining.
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
    // Nobody asked for a stop, so no StopPending appears. The body's own result decides the exit
    // code: 0 for success, 1 for an error.
    EXPECT_EQ(reports.states(),
              (std::vector<ServiceStatus>{ServiceStatus::StartPending, ServiceStatus::Running}));
  }
}

// The engine endpoints a service would use; only local named pipes are judged.
TEST(WindowsServiceTest, PipeOfAnEngineEndpoint) {
  struct Case {
    std::string endpoint;
    std::string pipe;
  } cases[] = {
      {"npipe:////./pipe/docker_engine", "\\\\.\\pipe\\docker_engine"},
      {"npipe://./pipe/dockerDesktopLinuxEngine", "\\\\.\\pipe\\dockerDesktopLinuxEngine"},
      {"npipe:\\\\.\\pipe\\x", ""},
      {"npipe:////./pipe/", ""},
      {"npipe:////server/pipe/docker_engine", ""},
      {"tcp://127.0.0.1:2375", ""},
      {"unix:///var/run/docker.sock", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(npipePath(c.endpoint), c.pipe) << c.endpoint;
}

#ifdef _WIN32
// What LocalSystem may do with a pipe, judged from its access list as the system's own check
// would: in order, a denial before a grant wins, both reading and writing are needed, and the
// groups a LocalSystem token carries count.
TEST(WindowsServiceTest, AccessListsOpenToLocalSystem) {
  struct Case {
    const char* sddl;
    bool open;
  } cases[] = {
      {"D:(A;;GA;;;SY)", true},
      {"D:(A;;GRGW;;;BA)", true},
      {"D:(A;;FA;;;WD)", true},
      {"D:(A;;GRGW;;;AU)", true},
      {"D:(A;;0x12019f;;;SY)", true},
      // The signed-in user's own pipe: a user SID and nothing else.
      {"D:(A;;GA;;;S-1-5-21-1004336348-1177238915-682003330-1001)", false},
      {"D:(A;;GA;;;S-1-5-21-1004336348-1177238915-682003330-1001)(A;;GR;;;SY)", false},
      {"D:(D;;GA;;;SY)(A;;GA;;;WD)", false},
      {"D:(A;;GA;;;WD)(D;;GA;;;SY)", true},
      {"D:(A;OIIO;GA;;;SY)", false},
      {"D:", false},
  };
  for (const auto& c : cases) {
    auto open = securityOpenToLocalSystem(c.sddl);
    ASSERT_TRUE(open) << c.sddl << ": " << open.error().text();
    EXPECT_EQ(*open, c.open) << c.sddl;
  }
  EXPECT_FALSE(securityOpenToLocalSystem("not a descriptor"));
}

// This user's SID in text form.
std::string currentUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return "";
  win::Handle token(raw);
  BYTE buf[512];
  DWORD n = 0;
  if (!::GetTokenInformation(token.get(), TokenUser, buf, sizeof buf, &n)) return "";
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) return "";
  std::string sid = win::narrow(text);
  ::LocalFree(text);
  return sid;
}

// A pipe served here with the given access list is judged by that list.
TEST(WindowsServiceTest, ServedPipesAreJudgedByTheirAccessList) {
  const std::string user = currentUserSid();
  ASSERT_FALSE(user.empty());
  struct Case {
    std::string sddl;
    bool open;
  } cases[] = {
      {"D:(A;;GA;;;" + user + ")", false},
      {"D:(A;;GA;;;" + user + ")(A;;GA;;;SY)", true},
      {"", true},
  };
  int serial = 0;
  // And with no access list at all: open to everyone.
  SECURITY_DESCRIPTOR nullDacl;
  ASSERT_TRUE(::InitializeSecurityDescriptor(&nullDacl, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&nullDacl, TRUE, nullptr, FALSE));
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (c.sddl.empty()) {
      sd = &nullDacl;
    } else {
      ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          win::widen(c.sddl).c_str(), SDDL_REVISION_1, &sd, nullptr));
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    std::string name =
        fmt::format("\\\\.\\pipe\\jelbo-acl-{}-{}", ::GetCurrentProcessId(), serial++);
    win::Handle server(::CreateNamedPipeW(win::widen(name).c_str(), PIPE_ACCESS_DUPLEX,
                                          PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                          4096, 4096, 0, &sa));
    if (sd != &nullDacl) ::LocalFree(sd);
    ASSERT_TRUE(server);
    auto open = pipeOpenToLocalSystem(name);
    ASSERT_TRUE(open) << c.sddl << ": " << open.error().text();
    EXPECT_EQ(*open, c.open) << c.sddl;
  }
}

TEST(WindowsServiceTest, PipeThatIsNotServed) {
  auto open = pipeOpenToLocalSystem("\\\\.\\pipe\\jelbo-no-such-pipe");
  ASSERT_FALSE(open);
  EXPECT_TRUE(core::is(open.error(), ErrNoSuchFile)) << open.error().text();
}
#endif

}  // namespace
}  // namespace jelbo::sys
