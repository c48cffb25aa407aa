// The test agent against its own test: the dedicated executable runs a command as an ordinary
// user, and a process of that same user tries what a hostile test would to take the agent's
// channel to the platform: its environment, its memory, tracing it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "callback/callback_double.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kTestUser = 10001;

// Becomes the test's user; only async-signal-safe calls (this runs between fork and exec).
bool becomeTestUser() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kTestUser, kTestUser, kTestUser) == 0 &&
         ::setresuid(kTestUser, kTestUser, kTestUser) == 0;
}

// What a process of the test's user can do to `pid`, one bit per way in that worked.
enum Way : int { kEnviron = 1, kMem = 2, kTrace = 4, kReadMemory = 8 };

int waysIn(pid_t pid) {
  pid_t child = ::fork();
  if (child == 0) {
    if (!becomeTestUser()) ::_exit(100);
    int ways = 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/environ", pid);
    int fd = ::open(path, O_RDONLY);
    char b[64];
    if (fd >= 0 && ::read(fd, b, sizeof b) > 0) ways |= kEnviron;
    std::snprintf(path, sizeof path, "/proc/%d/mem", pid);
    if (::open(path, O_RDONLY) >= 0) ways |= kMem;
    if (::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0) {
      ways |= kTrace;
      int st;
      ::waitpid(pid, &st, 0);
      ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    }
    // The permission is checked before the address: a refusal is EPERM, a bad address EFAULT.
    iovec local{b, 1}, remote{reinterpret_cast<void*>(0x1000), 1};
    if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) >= 0 || errno != EPERM)
      ways |= kReadMemory;
    ::_exit(ways);
  }
  int st = 0;
  if (child < 0 || ::waitpid(child, &st, 0) != child || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

bool waitForFile(const fs::path& p) {
  for (int i = 0; i < 400; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

TEST(AgentGuard, TheTestCannotTraceOrReadTheAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
  fs::path dir = fs::temp_directory_path() / ("agent-guard-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  jelbo::testing::CallbackDouble cb;

  // A process of the same user that did nothing to guard itself is open to every way in.
  pid_t plain = ::fork();
  if (plain == 0) {
    if (becomeTestUser()) ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(plain, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waysIn(plain), kEnviron | kMem | kTrace | kReadMemory);
  ::kill(plain, SIGKILL);
  ::waitpid(plain, nullptr, 0);

  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "JELBO_CALLBACK_URL=" + cb.url(),
      "JELBO_RUN_ID=" + cb.runId(),
      "JELBO_RUN_TOKEN=" + cb.token(),
      "JELBO_COMMAND=touch started; while [ ! -e done ]; do sleep 0.02; done; env",
      "JELBO_RESULTS_DIR=" + (dir / "results").string(),
      "JELBO_TESTS_DIR=" + (dir / "tests").string(),
  };
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dirStr = dir.string();
  pid_t agent = ::fork();
  if (agent == 0) {
    if (!becomeTestUser() || ::chdir(dirStr.c_str()) != 0) ::_exit(90);
    char arg0[] = "agent", arg1[] = "run";
    char* argv[] = {arg0, arg1, nullptr};
    ::execve(JELBO_TEST_AGENT_PATH, argv, envp.data());
    ::_exit(91);
  }
  ASSERT_GT(agent, 0);
  bool started = waitForFile(dir / "started");
  int ways = started ? waysIn(agent) : -1;
  ::close(::open((dir / "done").c_str(), O_CREAT | O_WRONLY, 0644));
  int st = 0;
  ASSERT_EQ(::waitpid(agent, &st, 0), agent);
  ASSERT_TRUE(started) << cb.logText();
  EXPECT_EQ(ways, 0) << "environ " << (ways & kEnviron) << ", mem " << (ways & kMem) << ", ptrace "
                     << (ways & kTrace) << ", process_vm_readv " << (ways & kReadMemory);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << cb.logText();
  std::string out = cb.logText("stdout");
  EXPECT_NE(out.find("JELBO_TESTS_DIR="), std::string::npos) << out;
  EXPECT_EQ(out.find("JELBO_RUN_TOKEN"), std::string::npos) << out;
  EXPECT_EQ(out.find("JELBO_CALLBACK_URL"), std::string::npos) << out;
  EXPECT_EQ(cb.logText().find(cb.token()), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
