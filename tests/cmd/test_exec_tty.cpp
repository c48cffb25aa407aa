// exec with its standard input on a real pseudo-terminal: raw mode while attached, the mode put
// back on every way out, and the size messages. POSIX only: a Windows console's raw mode and
// its input records are tested with the console boundary (tests/sys/test_terminal.cpp).
#ifndef _WIN32

#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <sstream>

#include "cmd/root.hpp"
#include "core/env.hpp"
#include "fakes/fakes.hpp"
#include "platform/exec_stream.hpp"
#include "platform/platform_double.hpp"

#include <gtest/gtest.h>

namespace jelbo::cmd {
namespace {

using jelbo::testing::ExecSessionIO;
using jelbo::testing::ExecStreamServer;
using namespace std::chrono_literals;

// Owns both ends of one pseudo-terminal: the test plays the person at the keyboard through master,
// and the command gets slave as its standard input. Both stay open until the destructor, so the
// mode can still be read after the command has returned.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The size is set before a command starts, so the first size message has to read 80 by 24.
    resize(80, 24);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  void resize(int cols, int rows) const {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    EXPECT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
  }
  void type(std::string_view s) const {
    EXPECT_EQ(::write(master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Asks the slave end directly, so it shows what the command did to the terminal without relying
  // on anything the command reports.
  termios mode() const {
    termios t{};
    EXPECT_EQ(tcgetattr(slave, &t), 0);
    return t;
  }
};

// Raw needs line editing, echo, signal keys and output processing all off; one flag left on makes
// this false.
bool isRaw(const termios& t) {
  return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (t.c_oflag & OPOST) == 0;
}

bool sameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag;
}

struct Outcome {
  int code = 0;
  std::string out, err;
};

class ExecTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stream server is built on the platform double, so the double starts first and TearDown
    // stops the two in reverse.
    platform.start();
    stream.start();
    std::string d = platform.addDeployment({{"name", "web"}});
    platform.addPod(d, {{"clusterId", "c-1"}, {"name", "web-1"}, {"status", "running"}});
  }
  void TearDown() override {
    stream.stop();
    platform.stop();
  }

  // Runs `jelbo exec <args>` on its own thread with standard input on the terminal.
  std::future<Outcome> start(std::vector<std::string> args) {
    args.insert(args.begin(), "exec");
    // args is copied because start returns while the thread still needs it. A future from
    // std::async waits for its thread when destroyed, so a test that leaves early at an ASSERT
    // still ends the command before the fixture goes.
    return std::async(std::launch::async, [this, args] {
      std::ostringstream out, err;
      Cli cli;
      cli.io = {nullptr, &out, &err, pty.slave, -1, true, false};
      cli.env = core::mapEnv({{"JELBO_API_URL", stream.url()},
                              {"JELBO_TOKEN", std::string(jelbo::testing::kDefaultToken)},
                              {"JELBO_CONFIG_DIR", config.path()},
                              {"HOME", config.path()}});
      cli.deps = realDeps();
      Outcome o;
      o.code = execute(args, cli);
      o.out = out.str();
      o.err = err.str();
      return o;
    });
  }

  jelbo::testing::PlatformDouble platform;
  ExecStreamServer stream{platform};
  jelbo::testing::TempDir config;
  Pty pty;
};

TEST_F(ExecTerminal, RawWhileAttachedAndSizesFollowTheWindow) {
  termios before = pty.mode();
  ASSERT_FALSE(isRaw(before));
  // attached tells the test that the first size has arrived; release holds the session open until
  // the test has looked at the mode, resized and typed.
  std::promise<void> attached, release;
  auto released = release.get_future();
  stream.onSession([&](ExecSessionIO& io) {
    ASSERT_TRUE(io.waitForSizes(1));
    attached.set_value();
    released.wait_for(10s);
    ASSERT_TRUE(io.waitForSizes(2));
    std::this_thread::sleep_for(1200ms);  // two more looks at an unchanged window
    io.exit(3);
  });
  auto run = start({"web"});
  ASSERT_EQ(attached.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(isRaw(pty.mode()));
  // A resize and another within 500 ms: one message with the final size.
  pty.resize(100, 30);
  pty.resize(120, 40);
  // Without a newline this only arrives because the terminal is raw.
  pty.type("typed");
  release.set_value();

  Outcome o = run.get();
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(sameMode(pty.mode(), before)) << "the terminal mode was not restored";
  auto s = stream.sessions();
  ASSERT_EQ(s.size(), 1u);
  // Exactly two entries: 100 by 30 was overtaken before it was sent, and the later looks at an
  // unchanged 120 by 40 added nothing.
  EXPECT_EQ(s[0].sizes, (std::vector<std::pair<int, int>>{{80, 24}, {120, 40}}));
  EXPECT_TRUE(s[0].badSizes.empty());
  EXPECT_EQ(s[0].input, "typed");
  EXPECT_EQ(o.out, "typed") << "the input is echoed back";
}

TEST_F(ExecTerminal, ModeIsRestoredWhenThePlatformGoesAway) {
  termios before = pty.mode();
  stream.onSession([&](ExecSessionIO& io) {
    ASSERT_TRUE(io.waitForSizes(1));
    io.out("bye");
    // The session ends here without an exit code, so the command has to supply its own failure
    // code and still put the mode back.
    io.drop();
  });
  Outcome o = start({"web"}).get();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: the session ended\n");
  EXPECT_TRUE(sameMode(pty.mode(), before));
}

TEST_F(ExecTerminal, TerminalOnlyWhenWantedAndInputOnlyWhenOn) {
  struct Case {
    std::vector<std::string> args;
    bool raw;
    bool input;
  };
  // A command after -- gets no terminal unless -t asks for one, while a plain exec gets one even
  // with its input off.
  std::vector<Case> cases = {
      {{"web", "--", "cat"}, false, true},
      {{"web", "-t", "--", "cat"}, true, true},
      {{"web", "-i=false"}, true, false},
      {{"web", "--stdin=false", "--", "cat"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    termios before = pty.mode();
    // A case with input off may leave its line unread in the terminal; without the flush it would
    // be delivered to the next case.
    tcflush(pty.slave, TCIFLUSH);
    // A whole line, so that it can be read in either mode.
    pty.type("line\n");
    std::promise<bool> sawSize;
    std::promise<void> checked;
    auto checkedFuture = checked.get_future();
    stream.onSession([&](ExecSessionIO& io) {
      // Expected input gets up to 10 s to arrive. Where none is expected, 300 ms gives a stray
      // message time to show up without slowing the test much; the verdict comes later from the
      // recorded session.
      io.waitForInput("line", c.input ? 10s : 300ms);
      sawSize.set_value(io.waitForSizes(1, c.raw ? 10s : 300ms));
      checkedFuture.wait_for(10s);
      io.exit(0);
    });
    auto run = start(c.args);
    auto size = sawSize.get_future();
    ASSERT_EQ(size.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(size.get(), c.raw);
    EXPECT_EQ(isRaw(pty.mode()), c.raw);
    checked.set_value();
    Outcome o = run.get();
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(sameMode(pty.mode(), before));
    auto s = stream.sessions().back();
    if (c.input)
      EXPECT_NE(s.input.find("line"), std::string::npos) << s.input;
    else
      EXPECT_TRUE(s.inputMessages.empty());
    EXPECT_EQ(s.sizes.empty(), !c.raw);
  }
}

}  // namespace
}  // namespace jelbo::cmd

#endif  // _WIN32
