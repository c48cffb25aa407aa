// jelbo exec as a process: on a pseudo-terminal over TLS, ended by a signal while the terminal is
// raw, and with its input from a file.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>

#include "fakes/fakes.hpp"
#include "net/pki.hpp"
#include "platform/exec_stream.hpp"
#include "platform/platform_double.hpp"
#include "sys/process.hpp"
#include "terminal.hpp"

namespace jelbo {
namespace {

using testing::ExecSessionIO;
using namespace std::chrono_literals;

// Runs `jelbo exec` against a stream server whose session script plays the pod, and checks both
// ends: what the client shows, returns and does to its terminal, and what the server received. The
// fixture points the client at the stream server, which is built on the platform double holding
// the deployments and pods. A test registers its script with onSession before it starts the
// client. The script runs alongside the test body, so the two meet through promises or by waiting
// on the recorded sessions.
bool isRaw(const termios& t) {
  return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (t.c_oflag & OPOST) == 0;
}

// Compares the four flag words only; control characters and line speeds are left out.
bool sameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag;
}

class ExecBinary : public ::testing::Test {
 protected:
  void SetUp() override { platform.start(); }
  // Stops in the reverse order of use: the stream server is built on the platform double, so it
  // goes first.
  void TearDown() override {
    stream.stop();
    platform.stop();
  }
  // The pod is tied to the deployment by the id that addDeployment returns; the tests then name
  // the deployment, `web`, and not the pod.
  void seed() {
    std::string d = platform.addDeployment({{"name", "web"}});
    platform.addPod(d, {{"clusterId", "c-1"}, {"name", "web-1"}, {"status", "running"}});
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    extra.emplace("JELBO_API_URL", stream.url());
    extra.emplace("JELBO_TOKEN", std::string(testing::kDefaultToken));
    extra.emplace("JELBO_CONFIG_DIR", config.path());
    extra.emplace("JELBO_NO_KEYRING", "1");
    extra.emplace("HOME", config.path());
    extra.emplace("PATH", "/usr/bin:/bin");
    return extra;
  }

  testing::PlatformDouble platform;
  // Declared after platform because its initializer uses it: members are built in declaration
  // order and destroyed in reverse.
  testing::ExecStreamServer stream{platform};
  testing::TempDir config;
};

TEST_F(ExecBinary, TerminalSessionOverTls) {
  auto ca = net::testpki::issue("exec test CA", nullptr);
  // The address is also listed as an IP entry, since certificate checks for an IP address look
  // there and not at the common name.
  auto leaf = net::testpki::issue("127.0.0.1", &ca, {"IP:127.0.0.1"});
  std::string caFile = config.path() + "/ca.pem";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the client reads it.
  std::ofstream(caFile) << ca.certPem;
  stream.start(leaf.certPem, leaf.keyPem);
  seed();
  std::promise<bool> attached;
  // Holds the script back until the test has looked at the terminal's mode in mid-session;
  // `attached` signals the other way, once the first size has arrived.
  std::promise<void> checked;
  auto checkedFuture = checked.get_future();
  stream.onSession([&](ExecSessionIO& io) {
    attached.set_value(io.waitForSizes(1));
    checkedFuture.wait_for(10s);
    io.echo(false);
    if (io.waitForInput("hi")) io.out("got hi\r\n");
    io.exit(5);
  });
  OnTerminal t({"exec", "web"}, env({{"SSL_CERT_FILE", caFile}}));
  auto a = attached.get_future();
  // Waiting with a limit first turns a client that never attaches into a failure with its output,
  // where get() alone would block.
  ASSERT_EQ(a.wait_for(15s), std::future_status::ready) << t.output();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(isRaw(t.mode()));
  checked.set_value();
  t.type("hi");
  int status = t.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 5) << t.output();
  EXPECT_TRUE(sameMode(t.mode(), t.before()));
  EXPECT_NE(t.output().find("got hi\r\n"), std::string::npos) << t.output();
  auto s = stream.sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].sizes.at(0), (std::pair<int, int>{100, 30}));
}

TEST_F(ExecBinary, TerminatingSignalPutsTheTerminalBack) {
  stream.start();
  seed();
  std::promise<bool> attached;
  stream.onSession([&](ExecSessionIO& io) {
    attached.set_value(io.waitForSizes(1));
    // Keeps the session open, so that the signal and not a remote exit ends the client.
    io.waitForClose(20s);
  });
  OnTerminal t({"exec", "web"}, env());
  auto a = attached.get_future();
  ASSERT_EQ(a.wait_for(15s), std::future_status::ready) << t.output();
  ASSERT_TRUE(a.get());
  // Without this the comparison at the end would also pass for a client that never changed the
  // mode.
  ASSERT_TRUE(isRaw(t.mode()));
  t.signal(SIGTERM);
  int status = t.wait();
  // The client has to die of the signal itself; catching it, restoring the terminal and exiting
  // with an ordinary status would fail here.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(sameMode(t.mode(), t.before()));
}

TEST_F(ExecBinary, InputFromAFileThatEndsLeavesOutputFlowing) {
  stream.start();
  seed();
  std::string input = config.path() + "/input.txt";
  std::ofstream(input) << "one\ntwo\n";
  stream.onSession([](ExecSessionIO& io) {
    // A status of its own, so that missing input is told apart from the expected 3.
    if (!io.waitForInput("one\ntwo\n")) return io.exit(9);
    // Gives the client time to reach the end of its input file, so the output below comes after
    // that end.
    std::this_thread::sleep_for(200ms);
    io.out("still here\n");
    io.err("and here\n");
    io.exit(3);
  });
  sys::ProcessSpec spec;
  spec.argv = {JELBO_BIN, "exec", "web", "--", "cat"};
  // env is optional: it needs a value before the loop can append through it.
  spec.env = std::vector<std::string>();
  for (const auto& [k, v] : env()) spec.env->push_back(k + "=" + v);
  spec.stdinMode = sys::InputMode::File;
  spec.stdinFile = input;
  auto p = sys::newProcessRunner()->start(spec);
  ASSERT_TRUE(p) << p.error().text();
  auto st = (*p)->wait(20000ms);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->code, 3);
  // The script never writes the first two lines itself; they are the input echoed back by the
  // session.
  EXPECT_EQ((*p)->captured(sys::StdStream::Out), "one\ntwo\nstill here\n");
  EXPECT_EQ((*p)->captured(sys::StdStream::Err), "and here\n");
  EXPECT_EQ(stream.sessions().at(0).input, "one\ntwo\n");
}

TEST_F(ExecBinary, ResizesAreSentWhenTheTerminalSignalsThem) {
  stream.start();
  seed();
  stream.onSession([&](ExecSessionIO& io) {
    // The size at the start plus three resizes; the session ends only when all four have come.
    io.waitForSizes(4, 20s);
    io.exit(0);
  });
  OnTerminal t({"exec", "web"}, env());
  auto sizes = [&](std::size_t n) {
    return stream.waitUntil([&](const auto& s) { return !s.empty() && s[0].sizes.size() >= n; },
                            15s);
  };
  ASSERT_TRUE(sizes(1)) << t.output();
  // Looking every 500 ms alone would take about that long for each of these.
  auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 3; i++) {
    // Each resize waits for its size to arrive before the next is made, so quick changes cannot
    // merge into one. For i = 1 the terminal becomes 101 by 31 and two sizes are expected.
    t.resize(100 + i, 30 + i);
    ASSERT_TRUE(sizes(1 + static_cast<std::size_t>(i))) << i;
  }
  // Taken before the wait for the exit, so only the resizes count. At about 500 ms each, three
  // would need some 1500 ms and miss the limit of 1000 ms.
  auto took = std::chrono::steady_clock::now() - start;
  int status = t.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << t.output();
  EXPECT_LT(took, 1000ms);
  EXPECT_EQ(stream.sessions().at(0).sizes,
            (std::vector<std::pair<int, int>>{{100, 30}, {101, 31}, {102, 32}, {103, 33}}));
}

// The pod the demo program plays: it answers `echo` and knows no other command.
TEST_F(ExecBinary, DemoPodAnswersEcho) {
  struct Case {
    std::vector<std::string> command;
    int code;
    std::string out, err;
  };
  std::vector<Case> cases = {
      {{"echo", "hello"}, 0, "hello\n", ""},
      {{"echo", "two", "words"}, 0, "two words\n", ""},
      {{"ls", "/"}, 127, "", "sh: ls: not found\n"},
  };
  platform.seedDemo();
  stream.onSession(testing::podLikeScript(platform));
  stream.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command[0]);
    sys::ProcessSpec spec;
    spec.argv = {JELBO_BIN, "exec", "shop-api", "--"};
    // Each word stays an argument of its own after the `--`, so `two` and `words` travel
    // separately and come back joined by one space.
    spec.argv.insert(spec.argv.end(), c.command.begin(), c.command.end());
    spec.env = std::vector<std::string>();
    for (const auto& [k, v] : env()) spec.env->push_back(k + "=" + v);
    spec.stdinMode = sys::InputMode::Null;
    auto p = sys::newProcessRunner()->start(spec);
    ASSERT_TRUE(p) << p.error().text();
    auto st = (*p)->wait(20000ms);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ((*p)->captured(sys::StdStream::Out), c.out);
    EXPECT_EQ((*p)->captured(sys::StdStream::Err), c.err);
  }
}

}  // namespace
}  // namespace jelbo
