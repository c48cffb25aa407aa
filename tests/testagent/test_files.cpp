/*
 * These tests cover writing files below a directory, matching artifact patterns, collecting the
 * files that match, and choosing a content type from a name. Those that touch the disk share a
 * fixture that gives each test an empty directory, which they fill before calling the code and
 * comparing what is found. The pattern and content type tests work on strings alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testagent/files.hpp"

namespace jelbo::testagent {
namespace {

namespace fs = std::filesystem;

// Used under two alias names, so that the writing and collecting tests report as separate suites.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the test name separates
    // tests within one process.
    dir_ = fs::temp_directory_path() /
           ("files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const std::string& rel, std::size_t size = 1) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << std::string(size, 'x');
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

using WriteFilesTest = TempDir;

TEST_F(WriteFilesTest, WritesBelowTheDirectoryAndRefusesEscapes) {
  fs::path tests = dir_ / "tests";
  touch("tests/old.txt");
  // "x/../y.txt" is accepted because it still resolves to a place inside the directory, and an
  // existing file is overwritten.
  ASSERT_TRUE(WriteFiles(tests.string(),
                         {{"a/b/c.txt", "one"}, {"x/../y.txt", "two"}, {"old.txt", "new"}}));
  EXPECT_EQ(read(tests / "a/b/c.txt"), "one");
  EXPECT_EQ(read(tests / "y.txt"), "two");
  EXPECT_EQ(read(tests / "old.txt"), "new");

  // The last three names resolve to the tests directory itself rather than to a file in it, and
  // are refused with the same error.
  for (std::string bad : {"../evil", "a/../../evil", "/etc/evil", "", ".", "a/.."}) {
    auto st = WriteFiles(tests.string(), {{bad, "x"}});
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(core::is(st.error(), ErrPathEscapes)) << bad;
    EXPECT_EQ(st.error().text(), "test file path escapes the tests directory: \"" + bad + "\"");
  }
  // Both "../evil" and "a/../../evil" would have landed here.
  EXPECT_FALSE(fs::exists(dir_ / "evil"));

  // The first refusal ends the call; files before it stay.
  auto st = WriteFiles(tests.string(), {{"first.txt", "1"}, {"../no", "2"}, {"third.txt", "3"}});
  EXPECT_FALSE(st);
  EXPECT_TRUE(fs::exists(tests / "first.txt"));
  EXPECT_FALSE(fs::exists(tests / "third.txt"));
}

TEST(ArtifactPattern, Matching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"*.png", "a.png", true},       {"*.png", "d/a.png", false},
      {"**/*.png", "a.png", true},    {"**/*.png", "d/e/a.png", true},
      {"d/**", "d/e/f", true},        {"d/**", "d", false},
      {"d/**/x", "d/x", true},        {"d/**/x", "d/a/b/x", true},
      {"?.txt", "\u00e9.txt", true},  {"?.txt", "ab.txt", false},
      {"[ab].txt", "[ab].txt", true}, {"[ab].txt", "a.txt", false},
      {"a.b", "axb", false},          {"(x)+", "(x)+", true},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(ArtifactPattern(tc.pattern).match(tc.path), tc.want) << tc.pattern << " " << tc.path;
}

using CollectArtifactsTest = TempDir;

std::vector<std::string> paths(const std::vector<ArtifactFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

TEST_F(CollectArtifactsTest, PatternsAndKinds) {
  touch("shot.png");
  touch("out/deep/shot.png");
  touch("out/log.txt", 5);
  touch("report/index.html");
  touch("[x].txt");
  // The link and the pipe below have names that match "*.png", yet neither may appear in the
  // results.
  fs::create_symlink(dir_ / "shot.png", dir_ / "link.png");
  ::mkfifo((dir_ / "pipe.png").c_str(), 0600);

  auto got = CollectArtifacts(dir_.string(), {"*.png"});
  EXPECT_EQ(paths(got), (std::vector<std::string>{"shot.png"}));
  // Results come in path order, whatever order the files were made in.
  got = CollectArtifacts(dir_.string(), {"**/*.png"});
  EXPECT_EQ(paths(got), (std::vector<std::string>{"out/deep/shot.png", "shot.png"}));
  // Spaces around a pattern, a leading "./" and a trailing slash are dropped, and a directory name
  // takes everything below it. The patterns with ".." and the empty one select nothing, but do not
  // stop the others from working.
  got = CollectArtifacts(dir_.string(), {" ./report/ ", "../etc/*", "a/../b", "", "[x].txt"});
  EXPECT_EQ(paths(got), (std::vector<std::string>{"[x].txt", "report/index.html"}));
  got = CollectArtifacts(dir_.string(), {"out"});
  ASSERT_EQ(paths(got), (std::vector<std::string>{"out/deep/shot.png", "out/log.txt"}));
  EXPECT_EQ(got[1].size, 5);
  EXPECT_EQ(got[1].contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(got[0].contentType, "image/png");
}

TEST_F(CollectArtifactsTest, LimitsCountAndSize) {
  // Zero-padded numbers make path order equal to numeric order, so the first 200 of the 250 files
  // are f000 to f199.
  for (int i = 0; i < 250; ++i) touch(fmt::format("many/f{:03d}.bin", i));
  auto got = CollectArtifacts(dir_.string(), {"many/"});
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.front().path, "many/f000.bin");
  EXPECT_EQ(got.back().path, "many/f199.bin");
  EXPECT_EQ(got.front().contentType, "");

  // A sparse file over the limit is never offered.
  { std::ofstream big(dir_ / "big.bin"); }
  // Growing the empty file sets its size to 600 MiB without writing that much data.
  fs::resize_file(dir_ / "big.bin", (600LL << 20));
  touch("small.bin");
  // The oversized file sorts first, so this also shows that it is skipped without ending the
  // collection.
  EXPECT_EQ(paths(CollectArtifacts(dir_.string(), {"*.bin"})),
            (std::vector<std::string>{"small.bin"}));
}

TEST(ContentType, ByExtension) {
  // The extension is compared without regard to case; a missing or unknown one gives an empty
  // type.
  EXPECT_EQ(contentTypeFor("a/b.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("trace.zip"), "application/zip");
  EXPECT_EQ(contentTypeFor("noext"), "");
  EXPECT_EQ(contentTypeFor("x.unknownext"), "");
}

}  // namespace
}  // namespace jelbo::testagent
