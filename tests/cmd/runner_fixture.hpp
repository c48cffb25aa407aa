// A runner directory in a temporary home, an engine on PATH that only answers its version, and
// the platform double: what runner start needs to get as far as serving.
#pragma once

#include "runner/dir.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/harness.hpp"
#include "core/json.hpp"

namespace jelbo::cmd::testing {

class RunnerCmdTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    write(bin.path() + "/docker", "#!/bin/sh\necho '27.0.1|linux/amd64'\n", 0755);
    write(agent, "not really an executable", 0755);
  }
  void TearDown() override {
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    CommandTest::TearDown();
  }

  static void write(const std::string& path, const std::string& data, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << data;
    ::chmod(path.c_str(), mode);
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::map<std::string, std::string> env() {
    auto e = signedIn();
    e["PATH"] = bin.path();
    e["JELBO_RUNNER_DIR"] = dir();
    return e;
  }
  std::string dir() const { return home.path() + "/runner"; }

  // Another live process holds the runner directory, so serving stops at the pid check.
  // Another process serves from the directory: it holds the pid file locked.
  void holdDirectory() {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    holder = ::fork();
    if (holder == 0) {
      runner::Dir d(dir());
      char ok = d.ensure() && runner::writePid(d) ? 'y' : 'n';
      (void)::write(ready[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(ok, 'y');
  }

  core::Json savedState() {
    auto j = core::parseJson(read(dir() + "/runner.json"));
    return j ? *j : core::Json();
  }

  Outcome start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"runner", "start", "--test-agent-binary", agent};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args, env());
  }

  jelbo::testing::TempDir bin, home;
  std::string agent = home.path() + "/jelbo-linux";
  pid_t holder = -1;
};

}  // namespace jelbo::cmd::testing
