#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/files.hpp"
#include "core/random.hpp"
#include "core/table.hpp"

namespace jelbo::core {
namespace {

TEST(Table, AlignsByCharactersNotBytes) {
  std::string got =
      renderTable({{"NAME", "STATUS", "VERSION"}, {"prod-eu", "—", "1.2"}, {"a", "online", "—"}});
  EXPECT_EQ(got,
            "NAME     STATUS  VERSION\n"
            "prod-eu  —       1.2\n"
            "a        online  —\n");
}

// A table wider than the terminal loses characters from its widest column first, and never cuts
// a column below eight characters.
TEST(Table, FitsAWidthByCuttingTheWidestColumn) {
  std::vector<std::vector<std::string>> rows{{"RUN", "SUITE", "ON"},
                                             {"r1", "a-suite-with-a-very-long-name", "laptop"},
                                             {"r2", "smoke", "ci-runner-eu-west-1"}};
  struct Case {
    size_t width;
    std::string want;
  } cases[] = {
      {80,
       "RUN  SUITE                          ON\n"
       "r1   a-suite-with-a-very-long-name  laptop\n"
       "r2   smoke                          ci-runner-eu-west-1\n"},
      {40,
       "RUN  SUITE           ON\n"
       "r1   a-suite-with-\xe2\x80\xa6  laptop\n"
       "r2   smoke           ci-runner-eu-west-1\n"},
      {10,
       "RUN  SUITE     ON\n"
       "r1   a-suite\xe2\x80\xa6  laptop\n"
       "r2   smoke     ci-runn\xe2\x80\xa6\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(renderTable(rows, c.width, "\xe2\x80\xa6"), c.want) << c.width;
  EXPECT_NE(renderTable(rows, 40, "~").find("a-suite-with-~  laptop"), std::string::npos);
}

TEST(Table, OutsideTextCannotBreakARowOrColourTheTerminal) {
  EXPECT_EQ(renderTable({{"NAME", "STATUS"}, {"a\nb\t\x1b[31m", "ok"}}),
            "NAME            STATUS\n"
            "a\\nb\\t\\x1b[31m  ok\n");
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jelbo-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

using Files = TempDir;

TEST_F(Files, AtomicWriteSetsModeAndLeavesNoTemporary) {
  std::string sub = dir_ + "/a/b";
  ASSERT_TRUE(makeDirs(sub, 0700));
  struct stat st {};
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string path = sub + "/f.json";
  ASSERT_TRUE(writeFileAtomic(path, "old", 0644));
  ASSERT_TRUE(writeFileAtomic(path, "new", 0600));
  EXPECT_EQ(readFile(path).value(), "new");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(Files, FailedWriteKeepsTheOldFile) {
  std::string path = dir_ + "/f";
  ASSERT_TRUE(writeFileAtomic(path, "old", 0600));
  // A directory squatting on the temporary name makes the write fail before the rename.
  ASSERT_TRUE(makeDirs(path + ".tmp", 0700));
  auto st = writeFileAtomic(path, "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("write " + path + ": ")) << st.error().text();
  EXPECT_EQ(readFile(path).value(), "old");
}

TEST_F(Files, MissingFileIsNotAnError) {
  auto r = readFileIfExists(dir_ + "/none");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(readFile(dir_ + "/none"));
}

TEST(Random, HexKeysAreFreshAndLowerCase) {
  std::string a = randomHex(16).value(), b = randomHex(16).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace jelbo::core
