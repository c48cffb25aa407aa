/*
 * Checks how per-user directories follow from environment variables, that the running program can
 * find its own path, and that processes can be probed and interrupted by id. The directory cases
 * read a map instead of the real environment, so they do not depend on the machine. The liveness
 * test starts this same binary again with a filter that selects PidChild.WaitsWhenAsked, and an
 * environment variable makes that test sleep instead of skip. Child owns the second process and
 * ends and reaps it in its destructor if the test stops early.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "core/env.hpp"
#include "sys/paths.hpp"
#include "sys/pid.hpp"

#ifdef _WIN32
#include "sys/win.hpp"
#else
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace jelbo::sys {
namespace {

struct DirCase {
  std::map<std::string, std::string> env;
  std::string config, cache, home;  // "!" + the error's text when it fails
};

// Folds both outcomes into one string, so a single comparison per directory covers success and
// failure.
std::string shown(const core::Result<std::string>& r) {
  return r ? *r : "!" + r.error().text();
}

// The three lookups fail independently: with only XDG_CONFIG_HOME set, the configuration directory
// is found while the other two report errors. An empty HOME counts as undefined.
TEST(Paths, PerUserDirectoriesFromTheEnvironment) {
#ifndef _WIN32
  DirCase cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u/.config", "/home/u/.cache", "/home/u"},
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x/c"}, {"XDG_CACHE_HOME", "/x/k"}},
       "/x/c",
       "/x/k",
       "/home/u"},
      // A relative configuration home is refused; a relative cache home falls back to $HOME.
      {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}, {"XDG_CACHE_HOME", "rel"}},
       "!path in $XDG_CONFIG_HOME is relative",
       "/home/u/.cache",
       "/home/u"},
      {{{"XDG_CONFIG_HOME", "/x/c"}},
       "/x/c",
       "!neither $XDG_CACHE_HOME nor $HOME are defined",
       "!$HOME is not defined"},
      {{{"HOME", ""}},
       "!neither $XDG_CONFIG_HOME nor $HOME are defined",
       "!neither $XDG_CACHE_HOME nor $HOME are defined",
       "!$HOME is not defined"},
  };
#else
  DirCase cases[] = {
      {{{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"},
        {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"},
        {"USERPROFILE", "C:\\Users\\u"},
        {"HOME", "/ignored"}},
       "C:\\Users\\u\\AppData\\Roaming",
       "C:\\Users\\u\\AppData\\Local",
       "C:\\Users\\u"},
      {{{"HOME", "/ignored"}, {"XDG_CONFIG_HOME", "/ignored"}},
       "!%APPDATA% is not defined",
       "!%LOCALAPPDATA% is not defined",
       "!%USERPROFILE% is not defined"},
  };
#endif
  for (const auto& c : cases) {
    auto env = core::mapEnv(c.env);
    EXPECT_EQ(shown(userConfigDir(env)), c.config);
    EXPECT_EQ(shown(userCacheDir(env)), c.cache);
    EXPECT_EQ(shown(homeDir(env)), c.home);
  }
}

// The name check ties this test to a binary whose file name contains test_sys; renaming the target
// breaks it.
TEST(Paths, ExecutablePathNamesThisProgram) {
  auto p = executablePath();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(std::filesystem::exists(*p)) << *p;
  EXPECT_NE(std::filesystem::path(*p).filename().string().find("test_sys"), std::string::npos)
      << *p;
}

// The child of the liveness test: this program again, run for this test alone, which then waits
// to be ended.
TEST(PidChild, WaitsWhenAsked) {
  // An ordinary run of the whole suite lacks the variable and must not sleep for a minute here.
  if (std::getenv("JELBO_TEST_PID_CHILD") == nullptr) GTEST_SKIP() << "only as the child";
  // The sleep is bounded so that a child whose interrupt never arrives still ends by itself.
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// A started child, then ended by interruptProcess.
class Child {
 public:
  Child() {
    auto self = executablePath().value();
#ifdef _WIN32
    ::SetEnvironmentVariableW(L"JELBO_TEST_PID_CHILD", L"1");
    // The quotes keep a path with spaces in one argument. CreateProcessW may write to its command
    // line, hence a mutable string.
    std::wstring cmd = L"\"" + win::widen(self) + L"\" --gtest_filter=PidChild.WaitsWhenAsked";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The null environment argument hands down this process's own, so the variable is set only
    // around this call. On failure pid_ stays 0.
    if (::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                         nullptr, &si, &pi)) {
      ::CloseHandle(pi.hThread);
      process_.reset(pi.hProcess);
      pid_ = static_cast<Pid>(pi.dwProcessId);
    }
    ::SetEnvironmentVariableW(L"JELBO_TEST_PID_CHILD", nullptr);
#else
    // A failed fork leaves -1 in pid_, which the destructor and reap both treat as no child.
    pid_t p = ::fork();
    if (p == 0) {
      ::setenv("JELBO_TEST_PID_CHILD", "1", 1);
      ::execl(self.c_str(), self.c_str(), "--gtest_filter=PidChild.WaitsWhenAsked", nullptr);
      ::_exit(127);
    }
    pid_ = p;
#endif
  }
  ~Child() {
    if (pid_ > 0 && processAlive(pid_)) (void)interruptProcess(pid_);
    (void)reap();
  }
  Pid pid() const {
    return pid_;
  }
  // Waits for the child to end; gives whether an interrupt ended it.
  bool reap() {
#ifdef _WIN32
    if (!process_) return false;
    ::WaitForSingleObject(process_.get(), 10000);
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    // The exit code stays readable while the handle is open; the process then is not alive.
    EXPECT_FALSE(processAlive(pid_));
    process_.reset();
    return code != STILL_ACTIVE;
#else
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, 0);
    // Clearing the id makes a second reap, from the destructor, return at once instead of touching
    // an id that may since belong to another process.
    pid_t was = std::exchange(pid_, 0);
    return got == was && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT;
#endif
  }

 private:
  Pid pid_ = 0;
#ifdef _WIN32
  win::Handle process_;
#endif
};

TEST(Pid, AStartedChildIsAliveUntilInterrupted) {
  EXPECT_TRUE(processAlive(currentPid()));
  Child child;
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(processAlive(child.pid()));
  ASSERT_TRUE(interruptProcess(child.pid()));
  EXPECT_TRUE(child.reap());
}

// On POSIX, kill gives zero and negative ids a meaning of their own, process groups, so they must
// be refused before they get that far.
TEST(Pid, NoProcessIsNotAliveAndCannotBeEnded) {
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-5));
  auto st = interruptProcess(0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "find process 0: no such process");
#ifdef _WIN32
  // A process id no process has (ids are multiples of four).
  Pid none = 0x7ffffff3;
  EXPECT_FALSE(processAlive(none));
  st = interruptProcess(none);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("find process 2147483635: ")) << st.error().text();
#endif
}

}  // namespace
}  // namespace jelbo::sys
