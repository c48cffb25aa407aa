#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/fspath.hpp"
#include "sys/files.hpp"

#ifdef _WIN32
#include "sys/win.hpp"
// After windows.h.
#include <aclapi.h>
#include <sddl.h>
#endif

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
  // A caller may tell the failure as its own step, keeping what it matches.
  core::Error told = asStep(missing.error(), "copy", "src");
  EXPECT_EQ(told.text(), "copy src: no such file or directory");
  EXPECT_TRUE(core::is(told, ErrNotExist));
  EXPECT_EQ(reasonOf(missing.error()), "no such file or directory");
  auto dir = makeDir(dir_, 0700);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(core::is(dir.error(), ErrExist)) << dir.error().text();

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

// Paths are UTF-8 text everywhere, also for names no ANSI code page of Windows holds.
TEST_F(Files, NamesOutsideASCII) {
  std::string dir = dir_ + "/\xe6\x97\xa5\xd0\xb6";  // "日ж"
  std::string file = dir + "/f\xc3\xa9";
  ASSERT_TRUE(makeDirs(dir, 0700));
  ASSERT_TRUE(writeFileAtomic(file, "x", 0600));
  EXPECT_EQ(core::readFile(file).value(), "x");
  EXPECT_TRUE(fs::exists(core::fsPath(file)));
  EXPECT_TRUE(isOwnDirectory(dir));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(core::fsPath(dir)))
    names.push_back(core::pathText(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"f\xc3\xa9"});
  int fd = openFile(file, OpenFor::Read).value();
  EXPECT_TRUE(sameFile(fd, file));
  closeQuietly(fd);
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
  // Renaming and removing an open file work as on POSIX.
  ASSERT_TRUE(renameFile(path, path + ".old"));
  EXPECT_FALSE(sameFile(fd, path));
  EXPECT_TRUE(sameFile(fd, path + ".old"));
  ASSERT_TRUE(removeFile(path + ".old"));
  closeQuietly(fd);
  // (Windows keeps the name of a removed file until its last handle closes.)
  EXPECT_FALSE(fs::exists(path + ".old"));
  EXPECT_TRUE(removeFile(path + ".old")) << "a missing file is no error";

  ASSERT_TRUE(writeFileAtomic(path, "one", 0600));
  fd = openFile(path, OpenFor::Read).value();
  auto replaced = writeFileAtomic(path, "two", 0600);
#ifdef _WIN32
  // Windows 10 replaces an open file with the POSIX rename; wine and older systems refuse.
  if (!replaced) {
    closeQuietly(fd);
    EXPECT_EQ(replaced.error().text(),
              "replace " + path + ": rename " + path + ".tmp: permission denied");
    EXPECT_EQ(core::readFile(path).value(), "one");
    GTEST_SKIP() << "this system cannot replace an open file";
  }
#endif
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_FALSE(sameFile(fd, path)) << "replaced under the same name";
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

#ifdef _WIN32
// What Windows keeps as a file's access: whether the list is protected from inheritance, and its
// entries as "<SID>:<mask>:<flags>" for allowed entries ("deny:<SID>" otherwise).
struct Access {
  bool protectedList = false;
  std::vector<std::string> entries;
};

Access accessOf(const std::string& path) {
  Access out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = win::widen(path);
  EXPECT_EQ(::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  if (sd == nullptr) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.protectedList = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.entries.push_back("deny:" + std::to_string(header->AceType));
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* sid = nullptr;
    ::ConvertSidToStringSidW(&allowed->SidStart, &sid);
    out.entries.push_back(win::narrow(sid) + ":" + std::to_string(allowed->Mask) + ":" +
                          std::to_string(header->AceFlags));
    ::LocalFree(sid);
  }
  ::LocalFree(sd);
  return out;
}

std::string currentUserSid() {
  HANDLE t = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &t);
  win::Handle token(t);
  BYTE buf[256];
  DWORD n = sizeof buf;
  ::GetTokenInformation(token.get(), TokenUser, buf, n, &n);
  wchar_t* sid = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid);
  std::string out = win::narrow(sid);
  ::LocalFree(sid);
  return out;
}

bool underWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A private file's list names the user, SYSTEM and the Administrators group alone, protected
// from what its folder passes on, from its creation on: through the atomic write, a created
// descriptor, a private directory and its files, a mode set later, a temporary directory.
//
// Wine keeps no access lists: it turns the list into the Unix mode and reads back one made from
// that mode. There the check is that nobody else is named, which a shared file fails.
TEST_F(Files, PrivateModesGiveAProtectedListOfTheOwnerAlone) {
  const std::string user = currentUserSid();
  const std::string all = std::to_string(FILE_ALL_ACCESS);
  const std::string inherit = std::to_string(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  const std::vector<std::string> privateFile = {user + ":" + all + ":0", "S-1-5-18:" + all + ":0",
                                                "S-1-5-32-544:" + all + ":0"};
  const std::vector<std::string> privateDir = {user + ":" + all + ":" + inherit,
                                               "S-1-5-18:" + all + ":" + inherit,
                                               "S-1-5-32-544:" + all + ":" + inherit};
  const bool wine = underWine();
  auto onlyAllowed = [&](const Access& a) {
    for (const std::string& e : a.entries)
      if (!e.starts_with(user + ":") && !e.starts_with("S-1-5-18:") &&
          !e.starts_with("S-1-5-32-544:"))
        return false;
    return !a.entries.empty();
  };
  auto expectPrivate = [&](const std::string& path, const std::vector<std::string>& want) {
    Access a = accessOf(path);
    if (wine) {
      EXPECT_TRUE(onlyAllowed(a)) << path << ": " << ::testing::PrintToString(a.entries);
      return;
    }
    EXPECT_TRUE(a.protectedList) << path;
    EXPECT_EQ(a.entries, want) << path;
  };

  std::string secret = dir_ + "/secret";
  ASSERT_TRUE(writeFileAtomic(secret, "s", 0600));
  expectPrivate(secret, privateFile);
  ASSERT_TRUE(writeFileAtomic(secret, "t", 0600));
  expectPrivate(secret, privateFile);

  std::string opened = dir_ + "/opened";
  closeQuietly(openFile(opened, OpenFor::CreateNew, 0600).value());
  expectPrivate(opened, privateFile);

  std::string dir = dir_ + "/private/inner";
  ASSERT_TRUE(makeDirs(dir, 0700));
  expectPrivate(dir_ + "/private", privateDir);
  expectPrivate(dir, privateDir);
  auto temp = makeTempDir(dir_, "t-");
  ASSERT_TRUE(temp);
  expectPrivate(*temp, privateDir);

  // A stale temporary file of a shared mode does not lend its list to a secret.
  std::string token = dir_ + "/token";
  ASSERT_TRUE(writeFileAtomic(token + ".tmp", "old", 0644, ".x"));
  ASSERT_TRUE(writeFileAtomic(token, "new", 0600));
  expectPrivate(token, privateFile);

  std::string later = dir_ + "/later";
  ASSERT_TRUE(writeFileAtomic(later, "x", 0644));
  Access shared = accessOf(later);
  EXPECT_FALSE(shared.protectedList);
  if (wine) {
    EXPECT_FALSE(onlyAllowed(shared)) << ::testing::PrintToString(shared.entries);
  }
  ASSERT_TRUE(setMode(later, 0600));
  expectPrivate(later, privateFile);

  if (!wine) {
    // A file of a shared mode inside a private directory takes what the directory passes on.
    ASSERT_TRUE(writeFileAtomic(dir + "/plain", "p", 0644));
    Access inherited = accessOf(dir + "/plain");
    EXPECT_FALSE(inherited.protectedList);
    EXPECT_TRUE(onlyAllowed(inherited)) << ::testing::PrintToString(inherited.entries);
  }
}
#endif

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
