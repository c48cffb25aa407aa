// A process with all three streams on a fresh pseudo-terminal, for end-to-end tests of what a
// person at a terminal sees.
#pragma once

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace jelbo {

// The jelbo executable with all three streams on a fresh pseudo-terminal.
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    ioctl(master_, TIOCSWINSZ, &ws);
    EXPECT_EQ(tcgetattr(slave_, &before_), 0);
    std::vector<std::string> argv = {JELBO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    // Everything the child needs is made before fork: other threads may hold the heap's lock.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : envs) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      for (int fd : {0, 1, 2}) dup2(slave_, fd);
      ::close(master_);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;  // EIO once no process holds the terminal any more
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~OnTerminal() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      wait();
    }
    ::close(slave_);
    reader_.join();
    ::close(master_);
  }

  termios mode() const {
    termios t{};
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return t;
  }
  const termios& before() const { return before_; }
  void type(std::string_view s) const { (void)!::write(master_, s.data(), s.size()); }
  // Changes the window size; the terminal signals the process as a real one does.
  void resize(int cols, int rows) const {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &ws);
  }
  void signal(int sig) const { kill(pid_, sig); }
  int wait() {
    if (status_ < 0) waitpid(pid_, &status_, 0);
    return status_;
  }
  // The exit code, or nothing when the process has not ended within `limit` (or a signal ended
  // it).
  std::optional<int> waitFor(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (status_ < 0) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) break;
      status_ = -1;
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }

 private:
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  termios before_{};
  std::thread reader_;
  std::mutex mu_;
  std::string output_;
};

}  // namespace jelbo
