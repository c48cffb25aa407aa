// The Windows side of the process boundary, against a real child program (no shell).
#ifdef _WIN32

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sys/child.hpp"
#include "sys/pid.hpp"
#include "sys/process.hpp"
#include "sys/win.hpp"

namespace jelbo::sys {
namespace {

using namespace std::chrono_literals;
using testing::childProgram;

// Builds a start of the test's child program, whose arguments say what it does. Stream modes stay
// at their defaults, under which output is collected for captured().
ProcessSpec child(std::vector<std::string> args) {
  ProcessSpec spec;
  spec.argv = {childProgram()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return spec;
}

// Reads a piped stream until it ends. An error ends the loop too, so what came before it is
// returned without notice.
std::string drain(Process& p, StdStream s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p.read(s, buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// A directory of its own under the temporary folder, removed afterwards.
struct Scratch {
  std::filesystem::path dir;
  // The process id keeps runs going on at the same time apart. The name is wide text so that tests
  // can use letters outside ASCII.
  explicit Scratch(const std::wstring& name) {
    dir = std::filesystem::temp_directory_path() /
          (name + L"-" + std::to_wstring(::GetCurrentProcessId()));
    std::filesystem::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    // The overload with an error code does not throw, which matters in a destructor: a file still
    // held open by a child may make the removal fail.
    std::filesystem::remove_all(dir, ec);
  }
  // Gives the narrow string that ProcessSpec and lookPath take; without a name it is the directory
  // itself.
  std::string path(const std::wstring& name = L"") const {
    return win::narrow((name.empty() ? dir : dir / name).wstring());
  }
};

TEST(WindowsProcess, CapturesBothStreamsAndExitCode) {
  // The child copies its input to standard output, writes err to standard error and exits with 3,
  // so all three results are checked in one run.
  auto r = runCapture({childProgram(), "cat", "err", "3"}, "input data\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "input data\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_FALSE(r->status.signaled);
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(r->status.text(), "exit status 3");
}

TEST(WindowsProcess, LargeInputAndOutputDoNotDeadlock) {
  // More than a pipe holds, so the child blocks on its output unless runCapture reads while it is
  // still writing.
  std::string big(1 << 20, 'x');
  auto r = runCapture({childProgram(), "cat"}, big);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out.size(), big.size());
  // A child that reads nothing does not hold up the writer either.
  r = runCapture({childProgram(), "sleep", "0"}, big);
  // The child ends with its input unread, and the broken pipe on this side must not become an
  // error of runCapture.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->status.success());
}

// Only the three standard handles reach a child, whatever else this process could hand down.
TEST(WindowsProcess, NoOtherHandleIsInherited) {
  // TRUE makes the event inheritable, so a start that simply let handles be inherited would pass
  // it on.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  win::Handle event(::CreateEventW(&sa, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  // An inherited handle has the same value in the child, so the number is enough for the child to
  // test for it.
  auto value = std::to_string(reinterpret_cast<std::uintptr_t>(event.get()));
  auto r = runCapture({childProgram(), "handle", value});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "not inherited\n");
}

// A bare name fails in the search and a full path fails as a missing file. The two sentinels let a
// caller tell these apart.
TEST(WindowsProcess, StartErrors) {
  struct Case {
    std::string program;
    const core::Sentinel* want;
  } cases[] = {
      {"no-such-program-xyz", &ErrExecutableNotFound},
      {"C:\\no\\such\\program.exe", &ErrNoSuchFile},
  };
  auto runner = newProcessRunner();
  for (const auto& c : cases) {
    ProcessSpec spec;
    spec.argv = {c.program};
    auto p = runner->start(spec);
    ASSERT_FALSE(p) << c.program;
    EXPECT_TRUE(core::is(p.error(), *c.want)) << p.error().text();
  }
}

TEST(WindowsProcess, EnvironmentReplacementAndOverrides) {
  auto runner = newProcessRunner();
  // SYSTEMROOT is asked for although neither list below sets it: the start has to supply it by
  // itself.
  ProcessSpec spec = child({"env", "A", "B", "Zed", "C", "SYSTEMROOT", "JELBO_PROCESS_TEST"});
  spec.env = std::vector<std::string>{"B=2", "a=1", "Zed=zürich ✓", "JELBO_PROCESS_TEST=given"};
  // Names are matched without regard to case; the last entry of a name wins.
  spec.envOverrides = {"A=one", "C=3", "c=three"};
  auto p = runner->start(spec);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE((*p)->wait());
  std::string out = (*p)->captured(StdStream::Out);
  // A=one has replaced a=1 despite the different case, and c=three has beaten C=3. The value of
  // SYSTEMROOT depends on the machine, so the text is searched for and not compared whole.
  EXPECT_NE(out.find("A=one\nB=2\nZed=zürich ✓\nC=three\nSYSTEMROOT="), std::string::npos) << out;
  EXPECT_NE(out.find("JELBO_PROCESS_TEST=given\n"), std::string::npos) << out;

  // Without a replacement the child sees this process's environment.
  ::SetEnvironmentVariableW(L"JELBO_PROCESS_TEST", L"inherited ü");
  auto r = runCapture({childProgram(), "env", "JELBO_PROCESS_TEST"});
  ::SetEnvironmentVariableW(L"JELBO_PROCESS_TEST", nullptr);
  // Checked only after the variable is removed, so a failure does not leave it set for later
  // tests.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "JELBO_PROCESS_TEST=inherited ü\n");
}

TEST(WindowsProcess, WorkingDirectory) {
  // The spaces and the umlaut check that the directory reaches the child unharmed by quoting or
  // conversion.
  Scratch s(L"jelbo wd ü");
  auto runner = newProcessRunner();
  ProcessSpec spec = child({"cwd"});
  spec.dir = s.path();
  auto p = runner->start(spec);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE((*p)->wait());
  std::string out = (*p)->captured(StdStream::Out);
  ASSERT_FALSE(out.empty());
  // Drops the newline that ends the child's line.
  out.pop_back();
  std::error_code ec;
  // Compares the directories themselves, since Windows can spell one path in several ways, such as
  // short names or another letter case.
  EXPECT_TRUE(std::filesystem::equivalent(win::widen(out), s.dir, ec)) << out;

  spec.dir = s.path(L"missing");
  auto missing = runner->start(spec);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::is(missing.error(), ErrNoSuchFile)) << missing.error().text();
}

TEST(WindowsProcess, PipesReadIncrementallyAndStdinPipe) {
  auto runner = newProcessRunner();
  ProcessSpec spec = child({"cat", "bye"});
  spec.stdinMode = InputMode::Pipe;
  spec.stdoutMode = OutputMode::Pipe;
  spec.stderrMode = OutputMode::Pipe;
  auto p = runner->start(spec);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE((*p)->writeStdin("hello\n"));
  (*p)->closeStdin();
  // The child copies input until it ends, so closing standard input first is what lets this loop
  // finish.
  EXPECT_EQ(drain(**p, StdStream::Out), "hello\n");
  EXPECT_EQ(drain(**p, StdStream::Err), "bye\n");
  auto st = (*p)->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
}

TEST(WindowsProcess, StdinFromFileAndNullStreams) {
  Scratch s(L"jelbo-in");
  // Binary mode keeps the bytes on disk equal to the text expected below.
  std::ofstream(s.dir / L"in", std::ios::binary) << "from file";
  auto runner = newProcessRunner();
  ProcessSpec spec = child({"cat", "hidden"});
  spec.stdinMode = InputMode::File;
  spec.stdinFile = s.path(L"in");
  spec.stderrMode = OutputMode::Null;
  auto p = runner->start(spec);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE((*p)->wait());
  EXPECT_EQ((*p)->captured(StdStream::Out), "from file");
  EXPECT_EQ((*p)->captured(StdStream::Err), "");

  // The null device as input reads as empty.
  spec.stdinMode = InputMode::Null;
  // The same spec serves for another start. Its stdinFile is still set but has no effect in Null
  // mode. The assignment also drops the first process, which has already been waited for.
  p = runner->start(spec);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE((*p)->wait());
  EXPECT_EQ((*p)->captured(StdStream::Out), "");

  spec.stdinMode = InputMode::File;
  spec.stdinFile = s.path(L"missing");
  auto missing = runner->start(spec);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::is(missing.error(), ErrNoSuchFile)) << missing.error().text();
}

TEST(WindowsProcess, WaitTimeoutThenKill) {
  auto runner = newProcessRunner();
  ProcessSpec spec = child({"sleep", "30000"});
  spec.group = ProcessGroup::New;
  auto p = runner->start(spec);
  ASSERT_TRUE(p) << p.error().text();
  auto st = (*p)->wait(50ms);
  // The timeout leaves the child running, so the same process can still be killed and waited for
  // again.
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::is(st.error(), ErrWaitTimeout));
  ASSERT_TRUE((*p)->kill());
  st = (*p)->wait(10s);
  ASSERT_TRUE(st) << st.error().text();
  // Only failure is checked here, not a signal number as in the POSIX test.
  EXPECT_FALSE(st->success());
  // Ending a process that has ended does nothing.
  EXPECT_TRUE((*p)->signal(15));
  EXPECT_TRUE((*p)->kill());
}

TEST(WindowsProcess, SignalWithoutAGroupEndsTheProcess) {
  auto runner = newProcessRunner();
  auto p = runner->start(child({"sleep", "30000"}));
  ASSERT_TRUE(p) << p.error().text();
  // No group was asked for, yet the signal must still end the child. Otherwise the wait below
  // would time out, as the sleep lasts 30 seconds.
  ASSERT_TRUE((*p)->signal(15));
  auto st = (*p)->wait(10s);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(st->success());
}

TEST(WindowsProcess, KillingTheGroupEndsGrandchildren) {
  // The grandchild holds standard output open; only ending the whole job ends the pipe.
  auto runner = newProcessRunner();
  ProcessSpec spec = child({"spawn-sleep", "30000"});
  spec.group = ProcessGroup::New;
  spec.stdoutMode = OutputMode::Pipe;
  auto p = runner->start(spec);
  ASSERT_TRUE(p) << p.error().text();
  // Leaves time for the grandchild to start. Killed earlier, the pipe would end without showing
  // that the job was ended as a whole.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE((*p)->kill());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(drain(**p, StdStream::Out), "");
  // A surviving grandchild would hold the read for up to 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE((*p)->wait(5s));
}

TEST(WindowsProcess, StopReadingWakesAWaitingRead) {
  auto runner = newProcessRunner();
  ProcessSpec spec = child({"sleep", "30000"});
  spec.stdoutMode = OutputMode::Pipe;
  auto p = runner->start(spec);
  ASSERT_TRUE(p) << p.error().text();
  std::thread stopper([&] {
    // Waits until the main thread is likely inside its read. The child writes nothing, so only
    // stopReading can wake it.
    std::this_thread::sleep_for(200ms);
    (*p)->stopReading();
  });
  auto start = std::chrono::steady_clock::now();
  char c;
  // The fallback of 99 tells a failed read from the expected end of stream, 0.
  EXPECT_EQ((*p)->read(StdStream::Out, std::span<char>(&c, 1)).value_or(99), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  stopper.join();
  // stopReading leaves the child alone, so it is ended here instead of sleeping on.
  EXPECT_TRUE((*p)->kill());
}

TEST(WindowsProcess, ContextEndKillsChild) {
  core::Context ctx = core::Context().withTimeout(100ms);
  auto start = std::chrono::steady_clock::now();
  auto r = runCapture({childProgram(), "sleep", "30000"}, {}, std::nullopt, ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(r);
  // The caller sees that the deadline passed, not the exit status of the killed child.
  EXPECT_TRUE(core::is(r.error(), core::ErrDeadlineExceeded));
}

TEST(WindowsProcess, StartDetachedReturnsAtOnce) {
  Scratch s(L"jelbo-detached");
  std::string made = s.path(L"made");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(startDetached({childProgram(), "touch-later", "300", made}));
  // The child waits 300 ms before creating its file, so a start that waited for it could not stay
  // under 250 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  // Polls for up to 5 seconds. The file must exist before the scratch directory is removed at the
  // end of the test.
  for (int i = 0; i < 100 && !std::filesystem::exists(s.dir / L"made"); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::filesystem::exists(s.dir / L"made"));
}

TEST(WindowsProcess, LookPathTriesTheExecutableExtensions) {
  Scratch s(L"jelbo-lookpath");
  for (const wchar_t* f : {L"tool.exe", L"script.bat", L"plain.txt", L"bare"})
    std::ofstream(s.dir / f) << "";
  // A directory with a matching extension, so that looking at the name alone would wrongly accept
  // it.
  std::filesystem::create_directories(s.dir / L"sub.exe");
  const std::string dir = s.path();
  // The search has to get past a missing directory and an empty entry, then strip the quotes from
  // the last one.
  const std::string path = "C:\\nonexistent;;\"" + dir + "\"";
  struct Case {
    std::string name;
    std::string want;  // empty: not found
  } cases[] = {
      {"tool", dir + "\\tool.exe"},
      {"tool.exe", dir + "\\tool.exe"},
      {"script", dir + "\\script.bat"},
      {"plain", ""},
      {"plain.txt", ""},  // not an executable extension
      {"bare", ""},       // no extension at all
      {"sub", ""},        // a directory
  };
  for (const auto& c : cases) {
    auto got = lookPath(c.name, path);
    if (c.want.empty()) {
      // Reading *got in the message is fine: the streamed part runs only when the expectation
      // fails, which is when there is a value.
      EXPECT_FALSE(got) << c.name << " found " << *got;
      if (!got) {
        EXPECT_TRUE(core::is(got.error(), ErrExecutableNotFound));
      }
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      std::error_code ec;
      // Comparing files and not text keeps the letter case of an added extension from mattering.
      EXPECT_TRUE(std::filesystem::equivalent(win::widen(*got), win::widen(c.want), ec))
          << c.name << " found " << *got;
    }
  }
  // A name with a directory is taken as it is, with an extension added when that finds it.
  auto named = lookPath(dir + "\\tool", "");
  ASSERT_TRUE(named);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::equivalent(win::widen(*named), s.dir / L"tool.exe", ec)) << *named;
  // No such file exists, so a name with a directory comes back unchanged instead of failing.
  EXPECT_EQ(*lookPath("sub\\x", path), "sub\\x");
}

TEST(WindowsProcess, BatchFilesAreNotStarted) {
  Scratch s(L"jelbo-batch");
  std::ofstream(s.dir / L"run.cmd") << "@echo hi\r\n";
  auto runner = newProcessRunner();
  ProcessSpec spec;
  // The file exists, so the refusal is due to its kind. A batch file is run by cmd.exe, which
  // would take the & as a separator between commands.
  spec.argv = {s.path(L"run.cmd"), "a&b"};
  auto p = runner->start(spec);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text().find("batch files are not started"), std::string::npos)
      << p.error().text();
}

TEST(WindowsProcess, AliveFollowsTheProcess) {
  EXPECT_TRUE(processAlive(static_cast<int>(::GetCurrentProcessId())));
  auto runner = newProcessRunner();
  auto p = runner->start(child({"sleep", "0"}));
  ASSERT_TRUE(p) << p.error().text();
  int pid = (*p)->pid();
  ASSERT_TRUE((*p)->wait(10s));
  // An open handle keeps an ended process known to the system. Releasing it, after the id was
  // copied, makes the next check look up an id with nothing behind it.
  p->reset();
  EXPECT_FALSE(processAlive(pid));
  EXPECT_FALSE(processAlive(0));
}

}  // namespace
}  // namespace jelbo::sys

#endif  // _WIN32
