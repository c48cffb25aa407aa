// The dedicated test-agent executable in an otherwise empty root directory, the way it runs
// in scratch and distroless images: it must start, report and run a command with nothing but
// itself on the file system.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "callback/callback_double.hpp"

namespace {

namespace fs = std::filesystem;

// Whether the ELF file has no program interpreter, i.e. is linked statically.
bool isStatic(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return false;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    in.seekg(static_cast<std::streamoff>(eh.e_phoff + i * eh.e_phentsize));
    if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return false;
    if (ph.p_type == PT_INTERP) return false;
  }
  return true;
}

TEST(AgentStatic, RunsAloneInAnEmptyRoot) {
  const std::string agent = JELBO_TEST_AGENT_PATH;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for chroot";
  if (!isStatic(agent)) GTEST_SKIP() << agent << " is not linked statically";

  fs::path root = fs::temp_directory_path() / ("agent-root-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  fs::copy_file(agent, root / "agent");
  fs::permissions(root / "agent", fs::perms::owner_all);

  jelbo::testing::CallbackDouble cb;
  cb.setStart({{"in/note.txt", "from the platform"}}, false);
  // No shell in the root: the command is the agent itself, which prints its usage and
  // exits with 2.
  std::vector<std::string> env = {
      "JELBO_CALLBACK_URL=" + cb.url(), "JELBO_RUN_ID=" + cb.runId(),
      "JELBO_RUN_TOKEN=" + cb.token(),  "JELBO_SHELL=false",
      "JELBO_COMMAND=/agent",           "JELBO_RESULTS_FORMAT=junit",
      "JELBO_TESTS_DIR=/tests",         "JELBO_RESULTS_DIR=/results",
  };
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string rootStr = root.string();
  char arg0[] = "/agent";
  char arg1[] = "run";
  char* argv[] = {arg0, arg1, nullptr};

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (::chroot(rootStr.c_str()) != 0 || ::chdir("/") != 0) ::_exit(90);
    ::execve("/agent", argv, envp.data());
    ::_exit(91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);

  auto fin = cb.finish();
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ((*fin)["exitCode"], 2);
  EXPECT_EQ(cb.logText("stderr"), "usage: jelbo-test-agent run|egress\n") << cb.logText();
  EXPECT_NE(cb.logText("agent").find("jelbo: wrote 1 test file(s) to /tests\n"), std::string::npos);
  std::ifstream note(root / "tests/in/note.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(note), {}), "from the platform");
  EXPECT_TRUE(fs::is_directory(root / "results"));
  fs::remove_all(root);
}

}  // namespace
