#include <gtest/gtest.h>

#include <filesystem>

#include "core/env.hpp"
#include "core/files.hpp"
#include "sys/files.hpp"

namespace jelbo::sys {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir(tempDir(core::processEnv()), "jelbo-test-");
    ASSERT_TRUE(d) << d.error().text();
    dir_ = *d;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

#ifndef _WIN32
unsigned permsOf(const std::string& path) {
  return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
}
#endif

TEST_F(Files, AtomicWriteSetsModeAndLeavesNoTemporary) {
  std::string sub = dir_ + "/a/b";
  ASSERT_TRUE(makeDirs(sub, 0700));
  EXPECT_TRUE(fs::is_directory(sub));
  std::string path = sub + "/f.json";
  ASSERT_TRUE(writeFileAtomic(path, "old", 0644));
  ASSERT_TRUE(writeFileAtomic(path, "new", 0600));
  EXPECT_EQ(core::readFile(path).value(), "new");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
#ifndef _WIN32
  EXPECT_EQ(permsOf(sub), 0700u);
  EXPECT_EQ(permsOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(permsOf(path), 0600u);
#endif
}

TEST_F(Files, FailedWriteKeepsTheOldFile) {
  std::string path = dir_ + "/f";
  ASSERT_TRUE(writeFileAtomic(path, "old", 0600));
  // A directory squatting on the temporary name makes the write fail before the rename.
  ASSERT_TRUE(makeDirs(path + ".tmp", 0700));
  auto st = writeFileAtomic(path, "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("write " + path + ": ")) << st.error().text();
  EXPECT_EQ(core::readFile(path).value(), "old");
}

TEST_F(Files, MakeDirsRefusesAFileInTheWay) {
  ASSERT_TRUE(writeFileAtomic(dir_ + "/f", "x", 0600));
  auto st = makeDirs(dir_ + "/f", 0700);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("mkdir " + dir_ + "/f: ")) << st.error().text();
}

TEST_F(Files, MissingFileIsNotAnErrorForReadIfExists) {
  auto r = core::readFileIfExists(dir_ + "/none");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  auto whole = core::readFile(dir_ + "/none");
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().text(), "open " + dir_ + "/none: no such file or directory");
}

TEST_F(Files, OpenModesAndTheirErrors) {
  std::string path = dir_ + "/data";
  auto missing = openFile(path, OpenFor::Read);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().text(), "open " + path + ": no such file or directory");

  int fd = openFile(path, OpenFor::Write, 0600).value();
  ASSERT_TRUE(writeAll(fd, "hello world", path));
  ASSERT_TRUE(closeFile(fd, path));

  fd = openFile(path, OpenFor::Append).value();
  ASSERT_TRUE(writeAll(fd, "!", path));
  ASSERT_TRUE(closeFile(fd, path));
  EXPECT_EQ(core::readFile(path).value(), "hello world!");

  auto again = openFile(path, OpenFor::CreateNew, 0600, Links::Follow, "create");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("create " + path + ": ")) << again.error().text();

  fd = openFile(path, OpenFor::Update).value();
  EXPECT_EQ(fileSize(fd, path).value(), 12u);
  ASSERT_TRUE(writeAt(fd, "W", 6, path));
  char buf[5];
  ASSERT_EQ(readAt(fd, buf, sizeof buf, 6, path).value(), 5u);
  EXPECT_EQ(std::string(buf, 5), "World");
  ASSERT_TRUE(seekTo(fd, 0, path));
  ASSERT_EQ(readSome(fd, buf, 5, path).value(), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  ASSERT_TRUE(truncateFile(fd, 5, path));
  ASSERT_TRUE(syncFile(fd, path));
  ASSERT_TRUE(closeFile(fd, path));
  EXPECT_EQ(core::readFile(path).value(), "hello");

  fd = openFile(path, OpenFor::Write).value();
  ASSERT_TRUE(closeFile(fd, path));
  EXPECT_EQ(core::readFile(path).value(), "") << "Write empties an existing file";
}

TEST_F(Files, ALinkIsRefusedWhenAsked) {
  std::string target = dir_ + "/target", link = dir_ + "/link";
  ASSERT_TRUE(writeFileAtomic(target, "x", 0600));
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  auto fd = openFile(link, OpenFor::Read, 0600, Links::Refuse);
  EXPECT_FALSE(fd);
  if (fd) closeQuietly(*fd);
  fd = openFile(link, OpenFor::Read, 0600, Links::Follow);
  ASSERT_TRUE(fd);
  closeQuietly(*fd);
}

// Two descriptors of one file conflict as two processes would: the lock belongs to the open
// file, and closing it releases the lock.
TEST_F(Files, LocksConflictBetweenOpenFilesAndEndWithTheirClose) {
  std::string path = dir_ + "/lock";
  int a = openFile(path, OpenFor::Update).value();
  int b = openFile(path, OpenFor::Read).value();
  ASSERT_TRUE(lockFile(a, LockKind::Exclusive, LockWait::No, path).value());
  EXPECT_FALSE(lockFile(b, LockKind::Shared, LockWait::No, path).value());
  EXPECT_FALSE(lockFile(b, LockKind::Exclusive, LockWait::No, path).value());
  // The lock keeps nobody from reading: status commands read pid files that runners hold.
  ASSERT_TRUE(writeAll(a, "42\n", path));
  EXPECT_EQ(core::readFile(path).value(), "42\n");
  closeQuietly(a);
  EXPECT_TRUE(lockFile(b, LockKind::Shared, LockWait::No, path).value());
  int c = openFile(path, OpenFor::Read).value();
  EXPECT_TRUE(lockFile(c, LockKind::Shared, LockWait::No, path).value()) << "shared with shared";
  EXPECT_FALSE(lockFile(c, LockKind::Exclusive, LockWait::No, path).value());
  closeQuietly(b);
  closeQuietly(c);
}

TEST_F(Files, SameFileNoticesReplacementAndRemoval) {
  std::string path = dir_ + "/f";
  ASSERT_TRUE(writeFileAtomic(path, "one", 0600));
  int fd = openFile(path, OpenFor::Read).value();
  EXPECT_TRUE(sameFile(fd, path));
  ASSERT_TRUE(writeFileAtomic(path, "two", 0600));
  EXPECT_FALSE(sameFile(fd, path)) << "replaced under the same name";
  closeQuietly(fd);

  fd = openFile(path, OpenFor::Read).value();
  // Renaming and removing an open file work as on POSIX.
  ASSERT_TRUE(renameFile(path, path + ".old"));
  EXPECT_FALSE(sameFile(fd, path));
  EXPECT_TRUE(sameFile(fd, path + ".old"));
  ASSERT_TRUE(removeFile(path + ".old"));
  EXPECT_FALSE(fs::exists(path + ".old"));
  EXPECT_TRUE(removeFile(path + ".old")) << "a missing file is no error";
  closeQuietly(fd);
}

TEST_F(Files, TempDirectoriesArePrivateAndOwn) {
  auto a = makeTempDir(dir_, "x-"), b = makeTempDir(dir_, "x-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(fs::path(*a).filename().string().starts_with("x-")) << *a;
  EXPECT_TRUE(isOwnDirectory(*a));
  ASSERT_TRUE(writeFileAtomic(dir_ + "/file", "x", 0600));
  EXPECT_FALSE(isOwnDirectory(dir_ + "/file"));
  EXPECT_FALSE(isOwnDirectory(dir_ + "/none"));
#ifndef _WIN32
  EXPECT_EQ(permsOf(*a), 0700u);
#endif
  auto bad = makeTempDir(dir_ + "/none", "x-");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("mkdtemp " + dir_ + "/none/x-")) << bad.error().text();
}

TEST(FilesTempDir, FollowsTheEnvironment) {
#ifndef _WIN32
  EXPECT_EQ(tempDir(core::mapEnv({{"TMPDIR", "/var/x"}})), "/var/x");
  EXPECT_EQ(tempDir(core::mapEnv({{"TMPDIR", ""}})), "/tmp");
  EXPECT_EQ(tempDir(core::mapEnv({})), "/tmp");
#else
  EXPECT_FALSE(tempDir(core::mapEnv({})).empty());
#endif
}

}  // namespace
}  // namespace jelbo::sys
