// The executable copies a service runs, the log shown and followed, and the directory check
// before a runner directory is deleted.
#include "runner/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <streambuf>
#include <thread>

#include "fakes/fakes.hpp"
#include "runner/helpers.hpp"

namespace jelbo::runner {
namespace {

using jelbo::runner::testing::readAll;
using jelbo::runner::testing::writeFile;
using jelbo::testing::TempDir;

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. The
// struct starts zeroed and the result of stat is not looked at, so a path that does not exist
// reads as mode 0.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(CopyExecutableTest, CopiesIntoBinAndReplacesInPlace) {
  TempDir t;
  std::string dir = t.file("runner");
  ::mkdir(dir.c_str(), 0700);
  writeFile(t.file("jelbo"), "first build", 0700);
  // The strict umask separates a mode that is set explicitly from one that is merely requested at
  // creation. The source has mode 0700, so a mode taken over from it would show as well.
  mode_t old = ::umask(077);
  auto copy = CopyExecutable(t.file("jelbo"), dir, "jelbo");
  ::umask(old);
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(*copy, dir + "/bin/jelbo");
  EXPECT_EQ(readAll(*copy), "first build");
  // The copy must be 0755 in spite of umask 077, which would have cut it to 0700.
  EXPECT_EQ(modeOf(*copy), 0755u);
  // The directory does follow the umask: 0755 & ~077 is 0700.
  EXPECT_EQ(modeOf(dir + "/bin"), 0755u & ~077u);

  // A running service keeps the file it started from: the new copy is a new file.
  struct stat before {};
  ::stat(copy->c_str(), &before);
  writeFile(t.file("jelbo"), "second build", 0755);
  ASSERT_TRUE(CopyExecutable(t.file("jelbo"), dir, "jelbo"));
  struct stat after {};
  ::stat(copy->c_str(), &after);
  EXPECT_EQ(readAll(*copy), "second build");
  // Another inode proves that the old file was not written over. A process started from it keeps
  // its own content, and Linux would refuse to open a running executable for writing.
  EXPECT_NE(before.st_ino, after.st_ino);
  // The name with ".new" must not be left behind after a successful copy.
  EXPECT_FALSE(std::filesystem::exists(*copy + ".new"));

  auto missing = CopyExecutable(t.file("gone"), dir, "jelbo");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + t.file("gone") + ": no such file or directory");
  // Both levels above bin are absent. CopyExecutable makes bin itself but not its parents, so the
  // error names the bin path.
  auto noDir = CopyExecutable(t.file("jelbo"), t.file("nowhere/deeper"), "jelbo");
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().text(),
            "create " + t.file("nowhere/deeper/bin") + ": no such file or directory");
}

// Both ends are included: numbered(8, 10) is three lines, and each ends in a newline.
std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += fmt::format("line {}\n", i);
  return s;
}

TEST(TailFileTest, LastLines) {
  // Without following, an unfinished last line counts as a line and gets a newline: "a\nb\nhalf"
  // with 2 lines gives "b\nhalf\n". Empty lines count too, and zero or a negative number prints
  // nothing without being an error.
  struct Case {
    std::string name, log;
    int lines;
    std::string want;
  } cases[] = {
      {"three of ten", numbered(1, 10), 3, numbered(8, 10)},
      {"more than there are", numbered(1, 2), 3, numbered(1, 2)},
      {"none", numbered(1, 10), 0, ""},
      {"negative", numbered(1, 10), -4, ""},
      {"empty log", "", 5, ""},
      {"an unfinished last line", "a\nb\nhalf", 2, "b\nhalf\n"},
      {"empty lines count", "a\n\n\nb\n", 3, "\n\nb\n"},
  };
  for (const auto& c : cases) {
    TempDir t;
    writeFile(t.file("runner.log"), c.log);
    std::ostringstream out;
    ASSERT_TRUE(tailFile(core::Context(), t.file("runner.log"), c.lines, false, out)) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

TEST(TailFileTest, StopsAtAnOverlongLine) {
  TempDir t;
  // The third line has 1,048,576 + 10 bytes. Reading ends before it and still reports success, so
  // "c" is missing although ten lines were asked for.
  writeFile(t.file("runner.log"), "a\nb\n" + std::string((1 << 20) + 10, 'x') + "\nc\n");
  std::ostringstream out;
  ASSERT_TRUE(tailFile(core::Context(), t.file("runner.log"), 10, false, out));
  EXPECT_EQ(out.str(), "a\nb\n");
}

TEST(TailFileTest, MissingLogAndFailingOutput) {
  TempDir t;
  std::ostringstream out;
  auto st = tailFile(core::Context(), t.file("runner.log"), 10, false, out);
  ASSERT_FALSE(st);
  // The error carries ErrNoLog for callers that test for a missing log, while its text is the
  // plain message of the failed open.
  EXPECT_TRUE(core::is(st.error(), ErrNoLog));
  EXPECT_EQ(st.error().text(), "open " + t.file("runner.log") + ": no such file or directory");

  writeFile(t.file("runner.log"), "a\n");
  std::ostringstream broken;
  // The stream is broken before the call, so the very first write fails. That has to come back as
  // an error, not as an empty success.
  broken.setstate(std::ios::badbit);
  st = tailFile(core::Context(), t.file("runner.log"), 10, false, broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write: the output stream failed");
}

// An output stream that another thread may read while the follower writes.
class SharedSink : public std::streambuf {
 public:
  // Returns a copy made under the lock, because the follower may grow the string right after.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Polls for about 5 seconds (500 times 10 ms). The whole text must be equal, so a surplus or
  // repeated line makes it fail just as a missing one does.
  bool waitFor(const std::string& want) {
    for (int i = 0; i < 500; ++i) {
      if (text() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  // No put area is ever set, so a character written singly lands here. Returning anything but eof
  // tells the stream that the write succeeded.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mu_);
      text_ += traits_type::to_char_type(c);
    }
    return c;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(TailFileTest, FollowPrintsWholeLinesAsTheyArrive) {
  struct Case {
    std::string name;
    int lines;
    std::string first;
  } cases[] = {
      {"after the last lines", 2, "line 2\nline 3\n"},
      {"only new lines", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::string path = t.file("runner.log");
    // The log ends in "held " without a newline. A follower must keep that piece back until its
    // line is complete, unlike the plain tail above, which prints it.
    writeFile(path, numbered(1, 3) + "held ");
    SharedSink sink;
    std::ostream out(&sink);
    core::Context ctx = core::Context::detached();
    // Written by the follower thread, so it may be read only after join().
    core::Status result;
    std::thread follower(
        [&] { result = tailFile(ctx, path, c.lines, true, out, std::chrono::milliseconds(10)); });
    EXPECT_TRUE(sink.waitFor(c.first)) << sink.text();
    std::ofstream log(path, std::ios::app);
    log << "back" << std::flush;
    // Five polling intervals of 10 ms, enough for the follower to have seen "held back" and to
    // print it if it wrongly would.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sink.text(), c.first);
    // The newline completes the held line, which must come out in one piece, followed by the next.
    log << " together\nnext\n" << std::flush;
    EXPECT_TRUE(sink.waitFor(c.first + "held back together\nnext\n")) << sink.text();
    ctx.cancel();
    follower.join();
    // Cancelling is the normal way to end following, so it counts as success.
    EXPECT_TRUE(result);
  }
}

// The log rotates by size: the last lines may begin in the generation before, and a follower
// goes on with the new file once it has read the old one to its end.
TEST(TailFileTest, ReadsAndFollowsAcrossARotation) {
  TempDir t;
  std::string path = t.file("runner.log");
  writeFile(path + ".1", numbered(1, 5));
  writeFile(path, numbered(6, 7));
  std::ostringstream last;
  // Four lines are wanted and the current file has two (6 and 7), so 4 and 5 come from the ".1"
  // file, older lines first.
  ASSERT_TRUE(tailFile(core::Context(), path, 4, false, last));
  EXPECT_EQ(last.str(), numbered(4, 7));

  SharedSink sink;
  std::ostream out(&sink);
  core::Context ctx = core::Context::detached();
  core::Status result;
  std::thread follower(
      [&] { result = tailFile(ctx, path, 1, true, out, std::chrono::milliseconds(10)); });
  EXPECT_TRUE(sink.waitFor(numbered(7, 7))) << sink.text();
  std::ofstream(path, std::ios::app) << "line 8\n" << std::flush;
  // A rename does not disturb a file that is already open. Until the next statement there is no
  // file at the path, and the follower has to bear that too.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  writeFile(path, "line 9\n");
  EXPECT_TRUE(sink.waitFor(numbered(7, 9))) << sink.text();
  ctx.cancel();
  follower.join();
  EXPECT_TRUE(result);
}

TEST(CheckRunnerDirTest, OnlyRunnerDirectoriesMayGo) {
  TempDir t;
  writeFile(t.file("runner/runner.json"), "{}");
  writeFile(t.file("home/.bashrc"), "alias ll='ls -l'");
  ::mkdir(t.file("empty").c_str(), 0700);
  // What counts is content without a runner.json: "home" holds a file and is refused, while an
  // empty or a missing directory passes.
  struct Case {
    std::string dir;
    bool allowed;
  } cases[] = {
      {t.file("runner"), true},
      {t.file("empty"), true},
      {t.file("missing"), true},
      {t.file("home"), false},
  };
  for (const auto& c : cases) {
    auto st = checkRunnerDir(c.dir);
    EXPECT_EQ(st.has_value(), c.allowed) << c.dir;
  }
  auto st = checkRunnerDir(t.file("home"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::is(st.error(), ErrNotRunnerDir));
  EXPECT_EQ(st.error().text(), t.file("home") +
                                   " is not a runner directory (it has no runner.json); delete it "
                                   "yourself if you mean to");
}

}  // namespace
}  // namespace jelbo::runner
