// POSIX only: the Windows side has its own tests.
#ifndef _WIN32

#include "sys/process.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "emulation/emulation.hpp"

namespace jelbo::sys {
namespace {

using namespace std::chrono_literals;

// Leaves the stream modes at their defaults, under which output is collected for captured().
ProcessSpec sh(std::string script) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", std::move(script)};
  return spec;
}

// Reads a piped stream to its end. A failed read also stops the loop, so the result is then what
// had arrived before it.
std::string readAll(Process& p, StdStream s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p.read(s, buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(Process, CapturesBothStreamsAndExitCode) {
  auto r = runCapture({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, "input data");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "input data");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_FALSE(r->status.signaled);
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(r->status.text(), "exit status 3");
}

// One mebibyte is more than a pipe holds by default, so cat blocks on its output while input is
// still being written. runCapture has to serve both directions at once, or both sides wait
// forever.
TEST(Process, LargeInputAndOutputDoNotDeadlock) {
  std::string big(1 << 20, 'x');
  auto r = runCapture({"/bin/sh", "-c", "cat; cat /dev/null >&2"}, big);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out.size(), big.size());
}

TEST(Process, ProgramThatIgnoresInputStillEnds) {
  // The unread input must not block or kill this process with SIGPIPE.
  auto r = runCapture({"/bin/true"}, std::string(1 << 20, 'y'));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->status.success());
}

TEST(Process, StartErrors) {
  struct Case {
    std::vector<std::string> argv;
    const core::Sentinel* want;
  };
  // The missing file stays last: under emulation the skip leaves the whole test, and rows after it
  // would not run.
  const Case cases[] = {
      {{"no-such-program-xyz"}, &ErrExecutableNotFound},
      {{"/no/such/program"}, &ErrNoSuchFile},
  };
  auto runner = newProcessRunner();
  for (const auto& c : cases) {
    // The search of the path happens before the spawn; the exec fails inside it.
    if (c.want == &ErrNoSuchFile && jelbo::testing::emulated())
      GTEST_SKIP() << jelbo::testing::kEmulatedSpawn;
    ProcessSpec spec;
    spec.argv = c.argv;
    auto p = runner->start(spec);
    ASSERT_FALSE(p) << c.argv[0];
    EXPECT_TRUE(core::is(p.error(), *c.want)) << p.error().text();
  }
}

TEST(Process, EnvironmentReplacementAndOverrides) {
  auto runner = newProcessRunner();
  // The grep counts the entries for A in the child's environment, which shows whether an override
  // replaces the entry or adds a second one.
  ProcessSpec spec = sh("echo \"$A|$B|$C\"; env | grep -c '^A='");
  // The replacement drops everything inherited, so PATH is given again for the shell to find env
  // and grep.
  spec.env = std::vector<std::string>{"A=1", "B=2", "PATH=/usr/bin:/bin"};
  spec.envOverrides = {"A=one", "C=3"};
  auto p = runner->start(spec);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE((*p)->wait());
  // A comes from the override, B from the replacement, and C exists only as an override. The final
  // 1 says that A occurs once.
  EXPECT_EQ((*p)->captured(StdStream::Out), "one|2|3\n1\n");

  // Without a replacement the child sees this process's environment.
  ::setenv("JELBO_PROCESS_TEST", "inherited", 1);
  auto r = runCapture({"/bin/sh", "-c", "echo $JELBO_PROCESS_TEST"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "inherited\n");
}

TEST(Process, WorkingDirectory) {
  auto runner = newProcessRunner();
  ProcessSpec spec = sh("pwd");
  spec.dir = "/tmp";
  auto p = runner->start(spec);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->wait());
  EXPECT_EQ((*p)->captured(StdStream::Out), "/tmp\n");

  // By now the successful half has run, so emulation skips only the failing start.
  if (jelbo::testing::emulated()) GTEST_SKIP() << jelbo::testing::kEmulatedSpawn;
  spec.dir = "/no/such/dir";
  EXPECT_FALSE(runner->start(spec));
}

TEST(Process, PipesReadIncrementallyAndStdinPipe) {
  auto runner = newProcessRunner();
  ProcessSpec spec = sh("read line; echo \"got $line\"; echo bye >&2");
  spec.stdinMode = InputMode::Pipe;
  spec.stdoutMode = OutputMode::Pipe;
  spec.stderrMode = OutputMode::Pipe;
  auto p = runner->start(spec);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->writeStdin("hello\n"));
  (*p)->closeStdin();
  // Draining one stream after the other works because the error output is tiny. If it filled its
  // pipe, the child would block there and this read would never see the end of standard output.
  EXPECT_EQ(readAll(**p, StdStream::Out), "got hello\n");
  EXPECT_EQ(readAll(**p, StdStream::Err), "bye\n");
  auto st = (*p)->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
}

TEST(Process, StdinFromFileAndNullOutputs) {
  // The process id in the name keeps test runs going on at the same time apart.
  auto dir = std::filesystem::temp_directory_path() / ("proc-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in") << "from file";
  auto runner = newProcessRunner();
  ProcessSpec spec = sh("cat; echo hidden >&2");
  spec.stdinMode = InputMode::File;
  spec.stdinFile = (dir / "in").string();
  spec.stderrMode = OutputMode::Null;
  auto p = runner->start(spec);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->wait());
  EXPECT_EQ((*p)->captured(StdStream::Out), "from file");
  EXPECT_EQ((*p)->captured(StdStream::Err), "");
  std::filesystem::remove_all(dir);
}

TEST(Process, WaitTimeoutThenSignal) {
  auto runner = newProcessRunner();
  ProcessSpec spec = sh("sleep 30");
  // A group of its own lets signalGroup reach the shell and its sleep without hitting this test
  // process.
  spec.group = ProcessGroup::New;
  auto p = runner->start(spec);
  ASSERT_TRUE(p);
  auto st = (*p)->wait(50ms);
  // Running out of time is an error of the wait, not an end of the child: it keeps running, and
  // wait can be called again.
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::is(st.error(), ErrWaitTimeout));
  ASSERT_TRUE((*p)->signalGroup(SIGTERM));
  st = (*p)->wait(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->signaled);
  // A signalled child has no exit code, so code is -1 and the signal number is kept separately.
  EXPECT_EQ(st->code, -1);
  EXPECT_EQ(st->signal, SIGTERM);
  // Signalling an ended process does nothing.
  EXPECT_TRUE((*p)->signal(SIGTERM));
  EXPECT_TRUE((*p)->kill());
}

TEST(Process, GroupSignalReachesGrandchildren) {
  // The shell starts a grandchild that keeps standard output open; only a group signal ends it,
  // and only then does the pipe reach end of file.
  auto runner = newProcessRunner();
  ProcessSpec spec = sh("sleep 30 & wait");
  spec.group = ProcessGroup::New;
  spec.stdoutMode = OutputMode::Pipe;
  auto p = runner->start(spec);
  ASSERT_TRUE(p);
  // Gives the shell time to start its sleep. Killed sooner, there might be no grandchild and the
  // test would prove nothing.
  std::this_thread::sleep_for(100ms);
  // With a new group, kill must take down the whole group and not just the shell.
  ASSERT_TRUE((*p)->kill());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readAll(**p, StdStream::Out), "");
  // If the grandchild survived, the read would last for its full 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto st = (*p)->wait(5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->text(), "signal: killed");
}

TEST(Process, ChildStartsWithDefaultSignals) {
  // This process ignores SIGPIPE; the child must not inherit that.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  // Ignored signals stay ignored across exec, so grep reports in its own status what the shell was
  // started with.
  auto r = runCapture({"/bin/sh", "-c", "grep -i '^SigIgn' /proc/self/status"});
  // Restored before the first assertion, so that a failure does not leave SIGPIPE changed for
  // later tests.
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(r);
  // SIGPIPE is bit 13 (mask 0x1000); the shell itself ignores nothing else by default here.
  EXPECT_EQ(r->out.find("1000\n"), std::string::npos) << r->out;
}

TEST(Process, NoDescriptorLeaksIntoChild) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  // ls prints one descriptor per line. Both pipe ends would survive exec unless the start closes
  // them, giving six lines instead of four.
  auto r = runCapture({"/bin/sh", "-c", "ls /proc/self/fd"});
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(r);
  // 0, 1, 2 and the descriptor ls uses to read the directory.
  int count = 0;
  for (char c : r->out) count += c == '\n';
  EXPECT_LE(count, 4) << r->out;
}

TEST(Process, ContextEndKillsChild) {
  core::Context ctx = core::Context().withTimeout(100ms);
  auto start = std::chrono::steady_clock::now();
  auto r = runCapture({"/bin/sh", "-c", "sleep 30"}, {}, std::nullopt, ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r);
  // The caller gets the context's error, not the status of a child that was killed.
  EXPECT_TRUE(core::is(r.error(), core::ErrDeadlineExceeded));
}

TEST(Process, StartDetachedReturnsAtOnce) {
  auto dir = std::filesystem::temp_directory_path() / ("detached-" + std::to_string(::getpid()));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(startDetached({"/bin/sh", "-c", "sleep 0.2; mkdir " + dir.string()}));
  // The child sleeps 200 ms before it makes the directory, so returning within 150 ms shows that
  // nobody waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
  // A detached child gives nothing to wait on, so its directory is polled for, up to 100 times 50
  // ms, or 5 seconds.
  for (int i = 0; i < 100 && !std::filesystem::exists(dir); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::filesystem::exists(dir));
  std::filesystem::remove_all(dir);
}

TEST(Process, LookPath) {
  auto dir = std::filesystem::temp_directory_path() / ("lookpath-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "tool") << "#!/bin/sh\n";
  // A newly written file has no execute permission. Only tool is given it, which is why plain is
  // not found below.
  std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
  std::ofstream(dir / "plain") << "";
  std::string path = "/nonexistent:" + dir.string();
  EXPECT_EQ(*lookPath("tool", path), (dir / "tool").string());
  EXPECT_FALSE(lookPath("plain", path));  // not executable
  EXPECT_FALSE(lookPath("sub", path));    // a directory
  // A name containing a slash is not searched for and comes back unchanged, even though no such
  // file exists.
  EXPECT_EQ(*lookPath("./x/y", path), "./x/y");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace jelbo::sys

namespace jelbo::sys {
namespace {

// An ended process keeps its /proc entry until it is reaped, so false here means reaped, not
// merely dead.
bool exists(int pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

bool contains(const std::vector<int>& pids, int pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// A process the child leaves in a session of its own is found below the child, adopted by a
// subreaper once the child has ended, and reaped after it ends; its hold on the child's output
// can be given up.
TEST(Orphans, AreFoundAdoptedAndReaped) {
  if (jelbo::testing::emulated()) GTEST_SKIP() << jelbo::testing::kEmulatedSubreaper;
  ASSERT_TRUE(becomeChildSubreaper());
  auto runner = newProcessRunner();
  // In a script the background job is no group leader, so setsid needs no fork and $! is the id of
  // the sleep itself. The read keeps the shell alive as its parent until standard input is closed.
  ProcessSpec spec = sh("setsid sleep 30 & echo $!; read x");
  spec.stdinMode = InputMode::Pipe;
  spec.stdoutMode = OutputMode::Pipe;
  auto p = runner->start(spec);
  ASSERT_TRUE(p);
  std::string line;
  char c;
  // Reads single bytes to stop exactly at the newline. Another read would block, since the shell
  // and the sleep both hold the pipe open.
  while ((*p)->read(StdStream::Out, std::span<char>(&c, 1)).value_or(0) == 1 && c != '\n')
    line += c;
  const int orphan = std::stoi(line);
  const int child = (*p)->pid();
  EXPECT_TRUE(contains(descendantsOf(std::vector<int>{child}), orphan));
  EXPECT_FALSE(contains(adoptedChildren(), orphan));
  EXPECT_FALSE(contains(adoptedChildren(), child));  // started here, not adopted

  (*p)->closeStdin();
  ASSERT_TRUE((*p)->wait(5s));
  // The orphan changes parent when the shell exits, so allow up to 2 seconds for it to show up.
  for (int i = 0; i < 200 && !contains(adoptedChildren(), orphan); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(contains(adoptedChildren(), orphan));

  // The orphan keeps the output open; a waiting read gives up when asked.
  std::thread stopper([&] {
    // The delay lets the main thread get into its read first, so that a waiting read is what gets
    // woken.
    std::this_thread::sleep_for(200ms);
    (*p)->stopReading();
  });
  auto start = std::chrono::steady_clock::now();
  // The fallback of 99 keeps a failed read apart from the expected end of stream, which is 0.
  EXPECT_EQ((*p)->read(StdStream::Out, std::span<char>(&c, 1)).value_or(99), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stopper.join();

  ::kill(orphan, SIGKILL);
  // Reaping is repeated because the kill takes effect at its own pace, and a pass made too early
  // finds nothing to collect.
  for (int i = 0; i < 200 && exists(orphan); ++i) {
    reapAdopted();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(exists(orphan));
}

}  // namespace
}  // namespace jelbo::sys

#endif  // _WIN32
