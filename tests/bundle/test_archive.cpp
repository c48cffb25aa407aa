// Reading bundles back: what opening refuses, blobs in and out of memory, the writer's checks,
// and unpacking the agent software.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "bundle/release_fixture.hpp"

namespace jelbo::bundle {
namespace {

using testing::BundleDir;
using testing::readAll;
using testing::writeAll;

// Writes a tar of the given entries (names as given, unchecked).
void writeTar(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries) {
  // The archive is collected in memory and reaches the disk only after close succeeded. A failed
  // ASSERT returns from this helper early, so no file is written then and the caller still goes
  // on.
  std::string out;
  core::TarWriter w([&](std::string_view d) -> core::Status {
    out.append(d);
    return {};
  });
  for (auto& [name, data] : entries) {
    ASSERT_TRUE(w.begin(name, static_cast<std::int64_t>(data.size())));
    ASSERT_TRUE(w.write(data));
    ASSERT_TRUE(w.end());
  }
  ASSERT_TRUE(w.close());
  writeAll(path, out);
}

// Enough of a manifest for Archive::Open to accept: format 1, no components and no agent software.
const std::string kMinimal = R"({"format":1,"version":"1.0.0","components":[]})";

// Each refusal is checked by its sentinel, for code that branches on the kind of error, and by its
// text, for the user who reads it. An unsafe name is refused whether it comes before the manifest
// or after a valid one.
TEST(ArchiveOpen, Refusals) {
  BundleDir dir;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    const core::Sentinel* want;
    const char* text;
  } cases[] = {
      {"parent path",
       {{"jelbo-bundle.json", kMinimal}, {"blobs/../../etc/x", "x"}},
       &ErrUnsafePath,
       "\"blobs/../../etc/x\": unsafe path in the archive"},
      {"absolute path",
       {{"/etc/passwd", "x"}, {"jelbo-bundle.json", kMinimal}},
       &ErrUnsafePath,
       "unsafe path in the archive"},
      {"format 2",
       {{"jelbo-bundle.json", R"({"format":2,"version":"1"})"}},
       &ErrNotBundle,
       "jelbo-bundle.json has bundle format 2, and this CLI reads format 1: not a Jelbo bundle"},
      {"plain tar",
       {{"hello.txt", "hi"}},
       &ErrNotBundle,
       "jelbo-bundle.json: not a Jelbo bundle: jelbo-bundle.json: file does not exist"},
      {"not JSON", {{"jelbo-bundle.json", "{"}}, &ErrNotBundle, "not a Jelbo bundle"},
  };
  for (const Case& c : cases) {
    std::string path = dir.file("b.tar");
    writeTar(path, c.entries);
    auto a = Archive::Open(path);
    ASSERT_FALSE(a) << c.name;
    EXPECT_TRUE(core::is(a.error(), *c.want)) << c.name << ": " << a.error().text();
    EXPECT_TRUE(a.error().text().starts_with("open the bundle: "));
    EXPECT_NE(a.error().text().find(c.text), std::string::npos) << a.error().text();
  }
  // A blob cut short by a truncated download is refused at once.
  std::string path = dir.file("t.tar");
  // The blob's name does not match its content either, but the expected error is the one about the
  // missing bytes.
  writeTar(path, {{"jelbo-bundle.json", kMinimal},
                  {"blobs/sha256/" + std::string(64, 'a'), std::string(5000, 'z')}});
  std::string data = readAll(path);
  // The manifest takes a 512-byte header and, being shorter than 512 bytes, one padded block; the
  // blob's header takes another 512. That makes 1536, so the cut keeps 2000 of the blob's 5000
  // bytes.
  writeAll(path, data.substr(0, 1536 + 2000));
  auto a = Archive::Open(path);
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().text().find("read the archive: unexpected EOF"), std::string::npos)
      << a.error().text();
  EXPECT_FALSE(Archive::Open(dir.file("missing.tar")));
}

// An ArchiveWriter over a string.
struct MemWriter {
  // The writer's sink holds a pointer to this object, so a MemWriter must stay where it was built;
  // a copied or moved one would still append to the old string. Being declared first, the string
  // also outlives the writer.
  std::string out;
  ArchiveWriter w{[this](std::string_view d) -> core::Status {
    out.append(d);
    return {};
  }};
};

// Returns a reader with its own copy of the text, so it may outlive the argument. The position
// sits behind a shared pointer because the lambda's captures are const. Read three bytes at a
// time, "hello" gives 3, 2 and then 0, which marks the end.
ByteReader from(const std::string& s) {
  auto pos = std::make_shared<std::size_t>(0);
  return [s, pos](char* buf, std::size_t n) -> core::Result<std::size_t> {
    std::size_t k = std::min(n, s.size() - *pos);
    std::memcpy(buf, s.data() + *pos, k);
    *pos += k;
    return k;
  };
}

TEST(ArchiveWriter, BlobChecks) {
  std::string hello = "hello";
  std::string d = core::sha256Digest(hello);
  {
    MemWriter m;
    ASSERT_TRUE(m.w.blob(d, 5, from(hello)));
    std::size_t size = m.out.size();
    bool read = false;
    // This reader would record any call and deliver nothing. The digest is already in the archive,
    // so the writer has to report success without asking for content or adding an entry.
    ASSERT_TRUE(m.w.blob(d, 5, [&](char*, std::size_t) -> core::Result<std::size_t> {
      read = true;
      return 0;
    }));
    EXPECT_FALSE(read);
    EXPECT_EQ(m.out.size(), size);  // written once
  }
  // "hell" is one byte short and fails on its length; "jello" has the right length, so only its
  // digest gives it away; the sha512 digest is refused for its algorithm although the content is
  // fine.
  struct Case {
    const char* name;
    std::string digest;
    std::int64_t size;
    std::string content;
    const core::Sentinel* want;
    std::string text;
  } cases[] = {
      {"short", d, 5, "hell", &ErrContentMismatch,
       "blob " + d + ": got 4 bytes, want 5: the content does not match its digest"},
      {"different", d, 5, "jello", &ErrContentMismatch,
       "blob " + d + ": the content has digest " + core::sha256Digest("jello") +
           ": the content does not match its digest"},
      {"sha512", "sha512:abcd", 5, hello, &core::ErrOnlySHA256,
       "blob sha512:abcd: only sha256 digests are supported"},
  };
  BundleDir dir;
  for (const Case& c : cases) {
    // A fresh writer for each case: two cases announce the same digest, and a writer that already
    // held it would skip the content instead of checking it.
    MemWriter m;
    auto st = m.w.blob(c.digest, c.size, from(c.content));
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(core::is(st.error(), *c.want)) << c.name;
    EXPECT_EQ(st.error().text(), c.text);

    // The same checks when the content is set aside and arrives later.
    int fd = ::open(dir.file("slot.tar").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ArchiveFile file(fd, dir.file("slot.tar"));
    ArchiveWriter w(file);
    // The result has two layers: an error when the reservation is refused, and an empty optional
    // when the digest was already taken. Wrong content can only show later, in finish, once all of
    // it has arrived.
    auto slot = w.reserveBlob(c.digest, c.size);
    if (slot) {
      ASSERT_TRUE(*slot) << c.name;
      ASSERT_TRUE((*slot)->piece(c.content));
      st = (*slot)->finish();
    } else {
      // Brings a refusal at reservation into the same status as one from finish, so that the
      // checks below serve both.
      st = core::fail(slot.error());
    }
    ::close(fd);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(core::is(st.error(), *c.want)) << c.name;
    EXPECT_EQ(st.error().text(), c.text);
  }
}

// Blobs whose content is set aside and then arrives out of order, from several threads, give
// the very archive that writing everything in order gives.
TEST(ArchiveWriter, SetAsideBlobsGiveTheSameArchive) {
  std::string big(3 << 20, '\0');  // more than the file's buffer
  // The pattern repeats every 251 bytes, which does not divide the piece size of 100000, so a
  // piece written one place too early or late would change the archive.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  std::string small = "small", last = "the last entry's content";
  MemWriter m;
  ASSERT_TRUE(m.w.file("first", "a file"));
  for (const std::string* b : {&big, &small}) {
    ASSERT_TRUE(m.w.blob(core::sha256Digest(*b), static_cast<std::int64_t>(b->size()), from(*b)));
  }
  ASSERT_TRUE(m.w.file("between", "another file"));
  ASSERT_TRUE(
      m.w.blob(core::sha256Digest(last), static_cast<std::int64_t>(last.size()), from(last)));
  ASSERT_TRUE(m.w.close());

  BundleDir dir;
  std::string path = dir.file("b.tar");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ArchiveFile file(fd, path);
  ArchiveWriter w(file);
  // The threads below keep pointers to the slots in this vector, so every reservation must be made
  // before the first thread starts; growing the vector later would move them.
  std::vector<std::pair<BlobSlot, const std::string*>> slots;
  auto reserve = [&](const std::string& content) {
    auto s = w.reserveBlob(core::sha256Digest(content), static_cast<std::int64_t>(content.size()));
    ASSERT_TRUE(s && *s);
    slots.emplace_back(std::move(**s), &content);
  };
  // From here the calls follow the order used for the archive in memory. The order of reservation,
  // not of arrival, decides where a blob stands.
  ASSERT_TRUE(w.file("first", "a file"));
  reserve(big);
  reserve(small);
  auto again = w.reserveBlob(core::sha256Digest(small), 5);  // each digest once
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  ASSERT_TRUE(w.file("between", "another file"));
  reserve(last);
  std::vector<std::thread> threads;
  // Threads are started from the last slot to the first, and each slot is filled by one thread
  // only.
  for (auto it = slots.rbegin(); it != slots.rend(); ++it)
    threads.emplace_back([slot = &it->first, content = it->second] {
      // The large blob goes in as 31 full pieces and one of 45728 bytes; substr shortens the last
      // one by itself.
      for (std::size_t at = 0; at < content->size(); at += 100000)
        EXPECT_TRUE(slot->piece(std::string_view(*content).substr(at, 100000)));
      // Bytes past the announced size never reach the archive.
      EXPECT_TRUE(slot->piece("extra"));
      EXPECT_TRUE(slot->finish());
    });
  // All slots must be finished before the writer is closed and the descriptor goes away.
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(w.close());
  ::close(fd);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two archives of over 3 MiB.
  EXPECT_TRUE(testing::readAll(path) == m.out);
}

TEST(ArchiveRead, BlobsInAndOutOfMemory) {
  BundleDir dir;
  std::string path = dir.file("b.tar");
  std::string big(65ull << 20, 'b');
  std::string small = "small";
  std::string damaged = "damaged";
  {
    // The inner block ends the stream's life, and so flushes it, before the archive is opened.
    std::ofstream f(path, std::ios::binary);
    ArchiveWriter w([&](std::string_view d) -> core::Status {
      f.write(d.data(), static_cast<std::streamsize>(d.size()));
      return {};
    });
    ASSERT_TRUE(w.blob(core::sha256Digest(big), static_cast<std::int64_t>(big.size()), from(big)));
    ASSERT_TRUE(w.blob(core::sha256Digest(small), 5, from(small)));
    // An entry whose name claims another digest than its content has.
    ASSERT_TRUE(w.file("blobs/sha256/" + core::sha256Digest("other").substr(7), damaged));
    // The manifest comes last here, after the blobs, and opening must still find it.
    ASSERT_TRUE(w.file("jelbo-bundle.json", kMinimal));
    ASSERT_TRUE(w.close());
  }
  auto a = Archive::Open(path);
  // Opening succeeds although one blob does not match its name: content is checked against the
  // digest when ReadBlob reads it, not here.
  ASSERT_TRUE(a) << a.error().text();
  auto tooBig = (*a)->ReadBlob(core::sha256Digest(big));
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(core::is(tooBig.error(), ErrTooLarge));
  // What is too large for ReadBlob to return as a string is still available as a section.
  auto section = (*a)->Blob(core::sha256Digest(big));
  ASSERT_TRUE(section);
  EXPECT_EQ(section->size(), big.size());
  EXPECT_EQ(*(*a)->ReadBlob(core::sha256Digest(small)), small);
  auto bad = (*a)->ReadBlob(core::sha256Digest("other"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(core::is(bad.error(), ErrDamaged));
  EXPECT_TRUE(core::is((*a)->Blob(core::sha256Digest("absent")).error(), ErrNoSuchBlob));
  EXPECT_TRUE(core::is((*a)->File("nope").error(), ErrFileNotExist));
  EXPECT_TRUE((*a)->Close());
}

// A bundle carrying agent software, written through creation with no components.
class ToolchainsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each row holds agent, version, platform and content; the digest and size are computed from
    // the content below.
    files = {{"claude", "1.0.0", "linux/amd64", "claude build"},
             {"codex", "0.9.0", "linux/amd64", "codex build"}};
    ToolchainInput in;
    in.manifest = R"({"schema":1})";
    in.signature = "c2lnbmF0dXJl\n";
    for (auto& f : files) {
      // The opener keeps its own copy of the content, and each call of it returns a new reader
      // that starts at the beginning.
      std::string content = f[3];
      in.files.push_back({{f[0], f[1], f[2], core::sha256Digest(content).substr(7),
                           static_cast<std::int64_t>(content.size())},
                          [content]() -> core::Result<ByteReader> { return from(content); }});
    }
    tools = std::move(in);
  }
  // Uses the tools member as it stands, so a test can alter it first to provoke a failure. The
  // registry stays empty because there are no components to copy, and lines is set even when
  // creation fails.
  core::Status create(const std::string& path) {
    testing::FakeRegistry reg;
    std::ostringstream progress;
    auto p = plainProgress(progress);
    auto m = testing::createFile(path, "1.0.0", {}, reg, p.get(), &tools);
    lines = progress.str();
    if (!m) return core::fail(m.error());
    return {};
  }
  std::vector<std::array<std::string, 4>> files;
  ToolchainInput tools;
  BundleDir dir;
  std::string lines;
};

TEST_F(ToolchainsTest, UnpacksOnceAndLeavesFinishedFilesAlone) {
  std::string path = dir.file("b.tar");
  ASSERT_TRUE(create(path));
  EXPECT_EQ(lines,
            "agent software claude 1.0.0 linux/amd64 (12 bytes)\n"
            "agent software codex 0.9.0 linux/amd64 (11 bytes)\n");
  auto a = Archive::Open(path);
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE((*a)->manifest().toolchains);
  EXPECT_EQ((*a)->manifest().toolchains->files.size(), 2u);

  // Neither directory exists yet, so unpacking has to create the parent as well.
  std::string out = dir.file("mirror/sub");
  auto n = (*a)->WriteToolchains(out);
  ASSERT_TRUE(n) << n.error().text();
  // The count covers software files only, not the manifest and its signature.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(readAll(out + "/manifest.json"), R"({"schema":1})");
  EXPECT_EQ(readAll(out + "/manifest.json.sig"), "c2lnbmF0dXJl\n");
  // Files in the mirror are named by the bare hex digest; substr(7) drops the "sha256:" in front.
  std::string claude = out + "/" + core::sha256Digest("claude build").substr(7);
  EXPECT_EQ(readAll(claude), "claude build");
  struct stat st {};
  ASSERT_EQ(::stat(claude.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A rerun writes no software file again (even one with the wrong content) but renews the
  // manifest and signature.
  writeAll(claude, "changed");
  writeAll(out + "/manifest.json", "old");
  n = (*a)->WriteToolchains(out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(readAll(claude), "changed");
  EXPECT_EQ(readAll(out + "/manifest.json"), R"({"schema":1})");
}

TEST_F(ToolchainsTest, DamagedSoftwareLeavesNothingUnderItsName) {
  // The second file's bytes differ from its sha256.
  tools.files[1].open = []() -> core::Result<ByteReader> { return from("codex build"); };
  std::string path = dir.file("b.tar");
  ASSERT_TRUE(create(path));
  std::string data = readAll(path);
  std::size_t at = data.find("codex build");
  ASSERT_NE(at, std::string::npos);
  // Changing one byte in place keeps the length and the tar headers valid, so the archive still
  // opens and the damage shows only when the file is unpacked.
  data[at] = 'C';
  writeAll(path, data);
  auto a = Archive::Open(path);
  ASSERT_TRUE(a) << a.error().text();
  std::string out = dir.file("mirror");
  auto n = (*a)->WriteToolchains(out);
  ASSERT_FALSE(n);
  EXPECT_TRUE(core::is(n.error(), ErrContentMismatch)) << n.error().text();
  std::string codex = out + "/" + core::sha256Digest("codex build").substr(7);
  // The damaged file must be found neither under its final name, where a rerun would take it for
  // finished, nor under the temporary one.
  EXPECT_NE(::access(codex.c_str(), F_OK), 0);
  EXPECT_NE(::access((codex + ".part").c_str(), F_OK), 0);
  // The file before it is complete and stays.
  EXPECT_EQ(readAll(out + "/" + core::sha256Digest("claude build").substr(7)), "claude build");
}

TEST_F(ToolchainsTest, Refusals) {
  // The sha256 becomes a file name, so creation has to refuse a value that is a path.
  tools.files[0].file.sha256 = "../../etc/passwd";
  auto st = create(dir.file("b.tar"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::is(st.error(), ErrNotNamedBySHA));
  EXPECT_EQ(st.error().text(),
            "agent software: claude 1.0.0: a toolchain file is not named by a sha256");

  std::string path = dir.file("plain.tar");
  // This bundle is valid and opens; the refusal comes from WriteToolchains, which finds nothing to
  // unpack.
  writeTar(path, {{"jelbo-bundle.json", kMinimal}});
  auto a = Archive::Open(path);
  ASSERT_TRUE(a);
  EXPECT_TRUE(core::is((*a)->WriteToolchains(dir.file("m")).error(), ErrNoAgentSoftware));
}

}  // namespace
}  // namespace jelbo::bundle
