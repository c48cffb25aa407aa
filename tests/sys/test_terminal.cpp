// The terminal and console boundary: reading input that another thread stops, window size
// changes, an output whose reader has gone, and the console's records turned into the bytes a
// POSIX terminal would have sent.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "sys/win.hpp"
#else
#include <unistd.h>

#include <csignal>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sys/console.hpp"
#include "sys/console_keys.hpp"
#include "sys/terminal.hpp"

namespace jelbo::sys {
namespace {

using namespace std::chrono_literals;

struct InputPipe {
  int fds[2] = {-1, -1};
  InputPipe() {
#ifdef _WIN32
    EXPECT_EQ(::_pipe(fds, 4096, _O_BINARY), 0);
#else
    EXPECT_EQ(::pipe(fds), 0);
#endif
  }
  ~InputPipe() {
    closeRead();
    closeWrite();
  }
  int readEnd() const {
    return fds[0];
  }
  int writeEnd() const {
    return fds[1];
  }
  void write(std::string_view s) const {
    EXPECT_EQ(::write(fds[1], s.data(), static_cast<unsigned>(s.size())),
              static_cast<int>(s.size()));
  }
  void closeRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

std::string readAllInput(InputReader& r) {
  std::string all;
  char buf[3];
  while (true) {
    auto n = r.read(buf);
    if (!n) {
      ADD_FAILURE() << n.error().text();
      return all;
    }
    if (*n == 0) return all;
    all.append(buf, *n);
  }
}

TEST(InputReader, ReadsAPipeToItsEnd) {
  InputPipe p;
  p.write("first\n");
  auto r = InputReader::open(p.readEnd());
  ASSERT_TRUE(r) << r.error().text();
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    p.write("second");
    p.closeWrite();
  });
  EXPECT_EQ(readAllInput(*r), "first\nsecond");
  writer.join();
  EXPECT_FALSE(isTerminal(p.readEnd()));
  EXPECT_FALSE(terminalSize(p.readEnd()));
}

// The end of a session must not wait for input that nobody may ever type.
TEST(InputReader, StopEndsAReadThatWaits) {
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "stopped before reading" : "stopped while reading");
    InputPipe p;
    auto r = InputReader::open(p.readEnd());
    ASSERT_TRUE(r) << r.error().text();
    if (early) r->stop();
    auto read = std::async(std::launch::async, [&] {
      char buf[16];
      return r->read(buf);
    });
    if (!early) {
      EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout) << "nothing was written";
      r->stop();
    }
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    auto got = read.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::is(got.error(), ErrInputStopped));
  }
}

TEST(ReadersGone, APipeWhoseReaderClosed) {
  InputPipe p;
  EXPECT_FALSE(readerGone(p.writeEnd()));
  p.closeRead();
  EXPECT_TRUE(readerGone(p.writeEnd()));
  EXPECT_FALSE(readerGone(-1));
}

TEST(ResizeEvents, ReportedChangesWakeAWaitUntilDrained) {
  auto r = ResizeEvents::watch();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(ResizeEvents::watch()) << "one at a time";
  using Wake = ResizeEvents::Wake;
  EXPECT_EQ(r->wait(20ms), Wake::TimedOut);
  r->notify();
  EXPECT_EQ(r->wait(5s), Wake::Resized);
  EXPECT_EQ(r->wait(0ms), Wake::Resized) << "until drained";
  r->drain();
  EXPECT_EQ(r->wait(20ms), Wake::TimedOut);
#ifndef _WIN32
  // What a terminal sends when its window changes size.
  ::raise(SIGWINCH);
  EXPECT_EQ(r->wait(5s), Wake::Resized);
  r->drain();
#endif
  auto waiting = std::async(std::launch::async, [&] { return r->wait(10s); });
  std::this_thread::sleep_for(20ms);
  r->stop();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Wake::Stopped);
  EXPECT_EQ(r->wait(10s), Wake::Stopped) << "and every later wait";
}

TEST(ResizeEvents, ASecondWatchFollowsTheFirst) {
  { auto first = ResizeEvents::watch(); }
  auto second = ResizeEvents::watch();
  EXPECT_TRUE(second) << second.error().text();
}

#ifdef _WIN32
// What a console control handler added before raw mode sees: it runs after raw mode's own, which
// must have put the console back by then.
std::atomic<DWORD> modeSeenByLaterHandler{0};
std::atomic<bool> laterHandlerRan{false};
BOOL WINAPI laterHandler(DWORD) {
  DWORD mode = 0;
  ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode);
  modeSeenByLaterHandler = mode;
  laterHandlerRan = true;
  return TRUE;  // the test goes on
}

// What the other end of a session writes must reach a file or a pipe byte for byte, while the
// process's text output keeps the line ends of the system.
TEST(BinaryOutput, LineFeedsStayAsTheyAreWhileItLives) {
  char dir[MAX_PATH];
  ASSERT_GT(::GetTempPathA(MAX_PATH, dir), 0u);
  std::string path = std::string(dir) + "jelbo-binary-output.txt";
  std::fflush(stdout);
  int saved = ::_dup(1);
  int file = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::_dup2(file, 1), 0);
  {
    BinaryOutput binary;
    ::_write(1, "a\nb\r\n", 5);
  }
  ::_write(1, "c\n", 2);
  ::_dup2(saved, 1);
  ::_close(saved);
  ::_close(file);
  int in = ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
  ASSERT_GE(in, 0);
  char buf[32];
  int n = ::_read(in, buf, sizeof buf);
  ::_close(in);
  ::_unlink(path.c_str());
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "a\nb\r\nc\r\n");
}

// Needs a real console (a terminal multiplexer gives wine one): skipped without.
TEST(RawConsole, ModeComesBackOnDestructionAndOnAControlEvent) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD before = 0;
  if (!isTerminal(0) || ::GetConsoleMode(in, &before) == 0) GTEST_SKIP() << "no console";
  {
    auto raw = RawTerminal::enable(0);
    ASSERT_TRUE(raw) << raw.error().text();
    DWORD now = 0;
    ::GetConsoleMode(in, &now);
    EXPECT_EQ(now, console::rawInputMode(before));
    EXPECT_FALSE(RawTerminal::enable(0)) << "one at a time";
  }
  DWORD after = 0;
  ::GetConsoleMode(in, &after);
  EXPECT_EQ(after, before);

  ASSERT_TRUE(::SetConsoleCtrlHandler(laterHandler, TRUE));
  {
    auto raw = RawTerminal::enable(0);
    ASSERT_TRUE(raw) << raw.error().text();
    // Ctrl-C as an event (typed, it is a key in raw mode); wine's console makes no Ctrl-Break.
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
    for (int i = 0; i < 500 && !laterHandlerRan; i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(laterHandlerRan);
    EXPECT_EQ(modeSeenByLaterHandler.load(), before);
  }
  ::GetConsoleMode(in, &after);
  EXPECT_EQ(after, before);
  ::SetConsoleCtrlHandler(laterHandler, FALSE);
}
#endif

console::KeyRecord keyRecord(char16_t ch, bool down = true, int repeat = 1,
                             std::uint16_t virtualKey = 0x41) {
  return {down, virtualKey, ch, repeat};
}

TEST(ConsoleKeys, RecordsBecomeTheBytesTyped) {
  constexpr std::uint16_t kAlt = 0x12;
  struct Case {
    std::string name;
    std::vector<console::KeyRecord> keys;
    std::string bytes;
  } cases[] = {
      {"a key going down and up types once", {keyRecord(u'a'), keyRecord(u'a', false)}, "a"},
      {"a held key types as often as it repeated", {keyRecord(u'x', true, 3)}, "xxx"},
      {"keys that type nothing (Shift)", {keyRecord(0, true, 1, 0x10), keyRecord(u'A')}, "A"},
      {"Ctrl-C and Ctrl-D are bytes in raw mode",
       {keyRecord(u'\x03'), keyRecord(u'\x04')},
       "\x03\x04"},
      {"an arrow key as its escape sequence",
       {keyRecord(u'\x1b'), keyRecord(u'['), keyRecord(u'A')},
       "\x1b[A"},
      {"beyond ASCII as UTF-8",
       {keyRecord(u'\u00e9'), keyRecord(u'\u20ac')},
       "\xc3\xa9\xe2\x82\xac"},
      {"a surrogate pair over two records",
       {keyRecord(u'\xd83d'), keyRecord(u'\xde00')},
       "\xf0\x9f\x98\x80"},
      {"half a pair is replaced",
       {keyRecord(u'\xd83d'), keyRecord(u'a'), keyRecord(u'\xde00')},
       "\xef\xbf\xbd"
       "a\xef\xbf\xbd"},
      {"a character composed with Alt arrives as Alt goes up",
       {keyRecord(0, true, 1, kAlt), keyRecord(u'\u00f1', false, 1, kAlt)},
       "\xc3\xb1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console::KeyDecoder d;
    std::string out;
    for (const auto& k : c.keys) d.add(k, out);
    EXPECT_EQ(out, c.bytes);
  }
}

// A batch read from the console: the keys in it type, and a resize among them is reported so
// that the size is sent without waiting for the next look.
TEST(ConsoleKeys, ABatchOfRecordsTypesItsKeysAndReportsAResize) {
  using Kind = console::Record::Kind;
  struct Case {
    std::string name;
    std::vector<console::Record> records;
    std::string bytes;
    bool resized;
  } cases[] = {
      {"keys only", {{Kind::Key, keyRecord(u'l')}, {Kind::Key, keyRecord(u's')}}, "ls", false},
      {"a resize between keys",
       {{Kind::Key, keyRecord(u'a')}, {Kind::Resize, {}}, {Kind::Key, keyRecord(u'b')}},
       "ab",
       true},
      {"focus and mouse records type nothing", {{Kind::Other, keyRecord(u'x')}}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console::KeyDecoder d;
    std::string out;
    EXPECT_EQ(console::readRecords(c.records.data(), c.records.size(), d, out), c.resized);
    EXPECT_EQ(out, c.bytes);
  }
}

TEST(ConsoleKeys, LinesReadAsOnAPosixTerminal) {
  struct Case {
    std::u16string text;
    std::string bytes;
    bool end;
  } cases[] = {
      {u"ls -l\r\n", "ls -l\n", false},           {u"a\rb\r\n", "a\rb\n", false},
      {u"caf\u00e9\r\n", "caf\xc3\xa9\n", false}, {u"\x1a\r\n", "", true},
      {u"x\x1a\r\n", "x\x1a\n", false},
  };
  for (const auto& c : cases) {
    auto line = console::cookedLine(c.text);
    EXPECT_EQ(line.bytes, c.bytes);
    EXPECT_EQ(line.end, c.end);
  }
}

TEST(ConsoleKeys, RawModeFromTheConsolesUsualModes) {
  // A console's usual input mode: processed, line, echo, insert, quick edit, extended flags.
  constexpr std::uint32_t kUsualInput = 0x0001 | 0x0002 | 0x0004 | 0x0020 | 0x0040 | 0x0080;
  std::uint32_t in = console::rawInputMode(kUsualInput);
  EXPECT_EQ(in & (console::kProcessedInput | console::kLineInput | console::kEchoInput), 0u);
  EXPECT_EQ(in & (console::kVirtualTerminalInput | console::kWindowInput),
            console::kVirtualTerminalInput | console::kWindowInput);
  EXPECT_EQ(in & 0x00E0u, 0x00E0u) << "insert, quick edit and extended flags stay";
  std::uint32_t out = console::rawOutputMode(0x0002);  // wrapping at the line's end
  EXPECT_EQ(out, 0x0002u | console::kProcessedOutput | console::kVirtualTerminalProcessing |
                     console::kDisableNewlineAutoReturn);
}

}  // namespace
}  // namespace jelbo::sys
