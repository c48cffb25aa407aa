#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <fstream>

#include "fakes/fakes.hpp"
#include "platform/platform_double.hpp"
#include "runner/agentbin.hpp"
#include "runner/helpers.hpp"
#include "runner/targz.hpp"

namespace jelbo::runner {
namespace {

using jelbo::testing::PlatformDouble;
using jelbo::testing::TempDir;
using testing::gzipOf;
using testing::readAll;
using testing::tarOf;
using testing::writeFile;

// Gives the digest as 64 lower-case hex digits, the form checksumFor returns. The 02 width
// matters: byte 0x0a must print as "0a", since a shorter digest would be skipped as malformed.
std::string sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char b : md) out += fmt::format("{:02x}", b);
  return out;
}

// Looks for a core::UserMessage in the error; a null result means it carries none.
bool isUserError(const core::Error& e) {
  return core::as<core::UserMessage>(e) != nullptr;
}

TEST(ResolveAgentBinary, NamedFile) {
  TempDir tmp;
  // Both files hold the same single byte, so only the file name can make Dedicated differ between
  // them. The content is not ELF either, so a named file is accepted without a look at its format.
  writeFile(tmp.path() + "/out/jelbo-test-agent-linux", "x", 0755);
  writeFile(tmp.path() + "/out/jelbo", "x", 0755);
  // The working directory belongs to the whole process. It is put back before the first ASSERT,
  // because a failing ASSERT returns from the test at once and would leave later tests in a
  // directory that TempDir removes.
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  auto dedicated = ResolveAgentBinary(core::Context(), {.Flag = "./out/jelbo-test-agent-linux"});
  auto plain = ResolveAgentBinary(core::Context(), {.Flag = "out/jelbo"});
  // A directory exists at this path but is not a usable file, so it gets the same "no such file"
  // answer.
  auto dir = ResolveAgentBinary(core::Context(), {.Flag = "out"});
  auto missing = ResolveAgentBinary(core::Context(), {.Flag = "nope"});
  std::filesystem::current_path(cwd);

  ASSERT_TRUE(dedicated) << dedicated.error().text();
  // The relative flag comes back as an absolute path with the leading "./" gone, so it stays valid
  // after the working directory changes.
  EXPECT_EQ(dedicated->Path, tmp.path() + "/out/jelbo-test-agent-linux");
  EXPECT_EQ(dedicated->Source, "the file you named");
  EXPECT_TRUE(dedicated->Dedicated);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Dedicated);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "--test-agent-binary out: no such file");
  EXPECT_TRUE(isUserError(dir.error()));
  ASSERT_FALSE(missing);
}

TEST(ResolveAgentBinary, ThisExecutableWhenStatic) {
  TempDir tmp;
  writeFile(tmp.path() + "/static", testing::elfWithSections({".text", ".data"}), 0755);
  writeFile(tmp.path() + "/dynamic", testing::elfWithSections({".interp", ".text"}), 0755);
  std::filesystem::create_symlink(tmp.path() + "/static", tmp.path() + "/link");
  // The OS is linux and the wanted architecture equals the program's own, which is when the
  // running program can serve as the agent. Self goes through a symbolic link to show that the
  // reported path is the target.
  AgentBinaryOptions o{.Arch = "amd64",
                       .Version = "1.2.3",
                       .BaseURL = "http://127.0.0.1:1",
                       .Self = tmp.path() + "/link",
                       .OS = "linux",
                       .OwnArch = "amd64"};
  auto self = ResolveAgentBinary(core::Context(), o);
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_EQ(self->Path, tmp.path() + "/static");  // links resolved
  EXPECT_EQ(self->Source, "this executable");

  // Only Self changes, so the refusal comes from the .interp section of the new file. The two text
  // checks leave out the build command in the middle of the message, which can change freely.
  o.Self = tmp.path() + "/dynamic";
  auto dyn = ResolveAgentBinary(core::Context(), o);
  ASSERT_FALSE(dyn);
  EXPECT_TRUE(isUserError(dyn.error()));
  EXPECT_TRUE(dyn.error().text().starts_with(
      "this build of jelbo is dynamically linked, so it will not run in most test containers "
      "(Alpine, distroless, scratch). Build it static: "));
  EXPECT_TRUE(dyn.error().text().ends_with(
      " (release builds are), or pass a static build with --test-agent-binary"));
}

TEST(DynamicallyLinked, ReadsSectionNames) {
  TempDir tmp;
  // Section names must match whole: ".interpx" does not count as ".interp". Input that cannot be
  // read as ELF, whether a script, a cut-off file or an empty one, answers false instead of
  // failing.
  struct {
    const char* name;
    std::string content;
    bool want;
  } cases[] = {
      {"interp", testing::elfWithSections({".text", ".interp"}), true},
      {"static", testing::elfWithSections({".text", ".interpx", ".note"}), false},
      {"not elf", "#!/bin/sh\necho hi\n", false},
      {"truncated", testing::elfWithSections({".interp"}).substr(0, 100), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    writeFile(tmp.path() + "/f", c.content);
    EXPECT_EQ(dynamicallyLinked(tmp.path() + "/f"), c.want) << c.name;
  }
  EXPECT_FALSE(dynamicallyLinked(tmp.path() + "/missing"));
  // This test program is a real ELF file and links its libraries at run time.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_TRUE(dynamicallyLinked(self));
}

TEST(ChecksumFor, Lines) {
  // Upper case on purpose: the expected result is 64 lower-case letters, so the parser has to fold
  // case before digests are compared.
  std::string digest(64, 'A');
  // Lines in order: another file's name, a digest of 63 digits, a line with three fields, a valid
  // line with the "*" that marks binary mode, and a second valid line. The first three are
  // skipped, the "*" is not part of the name, and the first valid line wins over the "c" digest.
  std::string list = "zzz  other.tar.gz\n" + std::string(63, 'b') +
                     "  jelbo_1.2.3_linux_amd64.tar.gz\nthree fields here\n" + digest +
                     " *jelbo_1.2.3_linux_amd64.tar.gz\n" + std::string(64, 'c') +
                     "  jelbo_1.2.3_linux_amd64.tar.gz\n";
  EXPECT_EQ(checksumFor(list, "jelbo_1.2.3_linux_amd64.tar.gz"), std::string(64, 'a'));
  EXPECT_FALSE(checksumFor(list, "jelbo_1.2.3_linux_arm64.tar.gz"));
  EXPECT_FALSE(checksumFor("", "x"));
}

TEST(ExtractBinary, FindsTheFirstRegularJelbo) {
  TempDir tmp;
  std::string dest = tmp.path() + "/cache/1.2.3/linux_amd64/jelbo";
  std::string longDir(120, 'd');
  // Type '5' is a directory, '2' a symbolic link and '0' a regular file. The first two entries
  // have the right base name but the wrong type, and README the wrong name, so the fourth is taken
  // and the fifth never replaces it. Its name is 126 bytes long, more than the 100-byte name field
  // of a tar header, so the reader must also handle longer names.
  std::string archive = gzipOf(tarOf({{"jelbo", '5', ""},
                                      {"bin/jelbo", '2', "", "../jelbo"},
                                      {"README", '0', "read me"},
                                      {longDir + "/jelbo", '0', "the binary"},
                                      {"other/jelbo", '0', "second"}}));
  // The stale part file is 21 bytes and the new content 10, so it has to be truncated or replaced;
  // writing over it in place would leave old bytes at the end of the binary.
  writeFile(dest + ".part", "left over from before");
  ASSERT_TRUE(extractBinary(archive, dest));
  EXPECT_EQ(readAll(dest), "the binary");
  EXPECT_FALSE(std::filesystem::exists(dest + ".part"));
  EXPECT_EQ(std::filesystem::status(dest).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
}

TEST(ExtractBinary, Refusals) {
  TempDir tmp;
  std::string dest = tmp.path() + "/x/jelbo";
  std::string good = gzipOf(tarOf({{"dist/jelbo", '0', std::string(3000, 'j')}}));
  // The prefix shows which stage refused the archive: opening the gzip stream, reading a tar
  // header, or writing the part file.
  struct {
    const char* what;
    std::string archive;
    std::string prefix;
  } cases[] = {
      {"no executable", gzipOf(tarOf({{"jelbo", '5', ""}, {"bin/jelbo", '2', "", "x"}})),
       "there is no jelbo executable in the archive"},
      {"not gzip", tarOf({{"jelbo", '0', "x"}}), "not a gzip file: "},
      {"truncated gzip", good.substr(0, good.size() / 2), ""},
      {"bad header", gzipOf(std::string(512, 'x')), "read the archive: "},
      {"short data", gzipOf(tarOf({{"jelbo", '0', std::string(3000, 'j')}}).substr(0, 1024)),
       "write " + dest + ".part: "},
  };
  for (const auto& c : cases) {
    auto st = extractBinary(c.archive, dest);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().text().starts_with(c.prefix)) << c.what << ": " << st.error().text();
    if (c.prefix.empty()) {
      EXPECT_NE(st.error().text().find("unexpected EOF"), std::string::npos) << st.error().text();
    }
    // Even when the copy fails partway, nothing may appear under the final name, because a file
    // there would later be taken for a complete cached build.
    EXPECT_FALSE(std::filesystem::exists(dest)) << c.what;
  }
}

TEST(TarGzReader, ConcatenatedMembersAndLargeSizes) {
  std::string tar = tarOf({{"a", '0', "first"}, {"jelbo", '0', "second"}});
  // The same archive split over two gzip members reads as one stream.
  std::string gz = gzipOf(tar.substr(0, 512 + 512)) + gzipOf(tar.substr(1024));
  auto r = TarGzReader::open(gz);
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  // An error and the end of the archive are different results: a failed outer value is an error,
  // an empty inner one is the end. The loop never reads the entry data, so next() has to skip it.
  while (true) {
    auto e = (*r)->next();
    ASSERT_TRUE(e) << e.error().text();
    if (!*e) break;
    names.push_back((*e)->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "jelbo"}));

  // A size larger than what follows ends in an error, not a long read.
  std::string huge = tarOf({{"jelbo", '0', "x"}});
  // Offset 124 is the 12-byte size field, written as 11 octal digits and a NUL. The value is
  // 1073741823 bytes, while the entry really holds one byte.
  std::snprintf(huge.data() + 124, 12, "%011o", 07777777777);
  // The header checksum at offset 148 is summed with its own 8 bytes taken as spaces, so they are
  // blanked first. Without a fresh checksum the header itself would be refused and the size never
  // tried.
  std::memset(huge.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(huge[i]);
  // Writes six digits and a NUL; the eighth byte keeps its space, which is the usual layout of
  // this field.
  std::snprintf(huge.data() + 148, 8, "%06o", sum);
  TempDir tmp;
  auto st = extractBinary(gzipOf(huge), tmp.path() + "/jelbo");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("unexpected EOF"), std::string::npos) << st.error().text();
}

// Gives each test its own running server and an empty cache directory, so requests and cached
// files do not carry over between tests.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { platform.start(); }
  void TearDown() override { platform.stop(); }

  // The defaults describe a darwin machine, where the program itself cannot run in a container, so
  // resolving has to go to the cache or the server. CacheDir is a subdirectory not yet created,
  // which lets a test see whether anything was written. BaseURL ends in a slash, and the expected
  // texts show it is not doubled when the version is added.
  AgentBinaryOptions options(const std::string& arch = "arm64") {
    return {.Arch = arch,
            .Version = "1.2.3",
            .CacheDir = cache.path() + "/test-agent",
            .BaseURL = platform.url() + "/cli/",
            .Self = "/nonexistent",
            .OS = "darwin",
            .OwnArch = "amd64",
            .HTTP = net::newHttpClient()};
  }
  // Publishes the archive and a checksum list with a single line for it. Passing a digest in
  // listed replaces the real one, which is how a mismatch is made.
  void publish(const std::string& arch, const std::string& archive,
               const std::string& listed = "") {
    std::string name = "jelbo_1.2.3_linux_" + arch + ".tar.gz";
    platform.addDownload("/cli/1.2.3/checksums.txt",
                         (listed.empty() ? sha256(archive) : listed) + "  " + name + "\n");
    platform.addDownload("/cli/1.2.3/" + name, archive);
  }
  std::string cached(const std::string& arch) {
    return cache.path() + "/test-agent/1.2.3/linux_" + arch + "/jelbo";
  }

  PlatformDouble platform;
  TempDir cache;
};

TEST_F(DownloadTest, DownloadedOnceThenCached) {
  std::string archive = gzipOf(tarOf({{"jelbo_1.2.3/jelbo", '0', "arm build"}}));
  publish("arm64", archive);
  // On Linux with an arm64 engine and an amd64 program, the arm64 build is fetched.
  auto o = options();
  o.OS = "linux";
  auto got = ResolveAgentBinary(core::Context(), o);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Path, cached("arm64"));
  EXPECT_EQ(got->Source, "downloaded from " + platform.url() + "/cli/1.2.3");
  EXPECT_FALSE(got->Dedicated);
  EXPECT_EQ(readAll(got->Path), "arm build");
  // One request for the checksum list and one for the archive.
  EXPECT_EQ(platform.requests().size(), 2u);

  platform.clearRequests();
  // The second call has to be answered from the cache alone: Source changes, and the request log
  // cleared above stays empty, so not even the checksum list is fetched again.
  auto again = ResolveAgentBinary(core::Context(), o);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Path, cached("arm64"));
  EXPECT_EQ(again->Source, "the downloaded 1.2.3 build");
  EXPECT_TRUE(platform.requests().empty());
}

// A runner on Windows is not a Linux program: with an engine of its own architecture it still
// takes the published Linux build, never itself.
TEST_F(DownloadTest, WindowsNeverStagesItself) {
  std::string archive = gzipOf(tarOf({{"jelbo", '0', "linux build"}}));
  publish("amd64", archive);
  TempDir self;
  std::string exe = self.path() + "/jelbo.exe";
  std::ofstream(exe) << "MZ";
  // The architectures match and Self exists, and dynamicallyLinked answers false for a file that
  // is not ELF. The operating system is thus what must rule the program out.
  auto o = options("amd64");
  o.OS = "windows";
  o.Self = exe;
  auto got = ResolveAgentBinary(core::Context(), o);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Path, cached("amd64"));
  EXPECT_EQ(readAll(got->Path), "linux build");
}

TEST_F(DownloadTest, WrongChecksumWritesNothing) {
  // The listed digest has the right length, so the line is accepted and the mismatch shows only
  // once the archive has been fetched. The comparison must come before unpacking, since not even
  // the cache directory may exist afterwards.
  publish("arm64", gzipOf(tarOf({{"jelbo", '0', "x"}})), std::string(64, '0'));
  auto got = ResolveAgentBinary(core::Context(), options());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "the download of jelbo_1.2.3_linux_arm64.tar.gz does not match its published "
            "checksum, so it was not used");
  EXPECT_TRUE(isUserError(got.error()));
  EXPECT_FALSE(std::filesystem::exists(cache.path() + "/test-agent"));
}

TEST_F(DownloadTest, MissingBuildsAndFailures) {
  std::string dir = platform.url() + "/cli/1.2.3";
  // The message goes on with a build command after this text, so the checks below use starts_with.
  std::string hint =
      "Containers run Linux, so they need a Linux build of jelbo on this darwin machine. Pass "
      "one with --test-agent-binary <path>; to make one from source: ";
  // Nothing published at all.
  auto none = ResolveAgentBinary(core::Context(), options());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with(
      "jelbo_1.2.3_linux_arm64.tar.gz was not found at " + dir +
      "/checksums.txt: Jelbo 1.2.3 has no published Linux build yet. " + hint))
      << none.error().text();
  EXPECT_TRUE(isUserError(none.error()));

  // The steps share one server and depend on their order: each changes what the previous one left
  // there. A 500 is reported as a server failure, not as a build that is missing.
  platform.failPath("GET", "/cli/1.2.3/checksums.txt", 500, "boom");
  auto broken = ResolveAgentBinary(core::Context(), options());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("fetch the checksums of 1.2.3: get " + dir +
                                                "/checksums.txt: the server answered 500. " + hint))
      << broken.error().text();

  // Listed for another architecture only.
  publish("amd64", gzipOf(tarOf({{"jelbo", '0', "x"}})));
  auto unlisted = ResolveAgentBinary(core::Context(), options());
  ASSERT_FALSE(unlisted);
  EXPECT_TRUE(unlisted.error().text().starts_with(
      "jelbo_1.2.3_linux_arm64.tar.gz is not listed in " + dir + "/checksums.txt. " + hint));

  // Listed, but the archive itself is missing.
  platform.addDownload("/cli/1.2.3/checksums.txt",
                       std::string(64, 'a') + "  jelbo_1.2.3_linux_arm64.tar.gz\n");
  auto gone = ResolveAgentBinary(core::Context(), options());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with(
      dir + "/jelbo_1.2.3_linux_arm64.tar.gz is not published yet. " + hint));

  // An archive without the executable.
  publish("arm64", gzipOf(tarOf({{"README", '0', "x"}})));
  auto empty = ResolveAgentBinary(core::Context(), options());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(),
            "unpack jelbo_1.2.3_linux_arm64.tar.gz: there is no jelbo executable in the archive");
}

TEST_F(DownloadTest, DevelopmentBuildsNeverDownload) {
  for (const char* v : {"", "dev"}) {
    auto o = options();
    o.Version = v;
    auto got = ResolveAgentBinary(core::Context(), o);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with(
        "this is a development build of jelbo, which has no published Linux build. "
        "Containers run Linux"));
  }
  // Checked after the loop, so it covers both versions: the refusal has to come before the
  // checksum list is asked for.
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(DownloadTest, SizeLimits) {
  platform.addDownload("/x", std::string(10, 'x'));
  auto http = net::newHttpClient();
  // The limit is inclusive: 10 bytes pass with a limit of 10 and fail with 9, and an answer over
  // the limit is an error, not a shortened result.
  auto exact = httpGet(core::Context(), *http, platform.url() + "/x", 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 10u);
  auto over = httpGet(core::Context(), *http, platform.url() + "/x", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "get " + platform.url() + "/x: the answer is larger than 9 bytes");
  EXPECT_TRUE(isUserError(over.error()));

  platform.failPath("GET", "/x", 403, "no");
  auto refused = httpGet(core::Context(), *http, platform.url() + "/x", 9);
  ASSERT_FALSE(refused);
  // A 403 counts as not published, and callers can test for that with core::is instead of
  // comparing text.
  EXPECT_TRUE(core::is(refused.error(), ErrNotPublished));
  EXPECT_EQ(refused.error().text(),
            "that Linux build is not published (403 at " + platform.url() + "/x)");
}

}  // namespace
}  // namespace jelbo::runner
