// The tar writer's headers and the reader over what it and others write.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/tar.hpp"

namespace jelbo::core {
namespace {

// The archive's bytes in memory, as a file (seeks anywhere, tells its size) or as a stream (only
// forward, no size up front).
class StringInput : public TarInput {
 public:
  explicit StringInput(std::string data, bool stream = false)
      : data_(std::move(data)), stream_(stream) {}
  // Copies at most what is left: with 10 bytes of data, position 8 and n of 5 it gives 2. A
  // position past the end counts as the end, so the unsigned subtraction cannot wrap, and the
  // result is 0.
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, data_.size() - std::min(pos_, data_.size()));
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // A stream refuses to go back and fails beyond its data, while a file takes any position and
  // only later reads come up empty.
  Status seek(std::uint64_t off) override {
    if (stream_ && off < pos_) return fail(Error("backwards"));
    if (stream_ && off > data_.size()) return fail(Error("unexpected EOF"));
    pos_ = off;
    return {};
  }
  // Without a size, the reader cannot notice a cut archive until it gets to the missing bytes.
  std::optional<std::uint64_t> size() const override {
    if (stream_) return std::nullopt;
    return data_.size();
  }

 private:
  std::string data_;
  bool stream_;
  std::size_t pos_ = 0;
};

// Builds an archive in memory. Each entry needs begin with its exact size, then its content, then
// end, and close finishes the archive after the last one.
std::string writeTar(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  TarWriter w([&](std::string_view d) -> Status {
    out.append(d);
    return {};
  });
  for (auto& [name, data] : entries) {
    EXPECT_TRUE(w.begin(name, static_cast<std::int64_t>(data.size())));
    EXPECT_TRUE(w.write(data));
    EXPECT_TRUE(w.end());
  }
  EXPECT_TRUE(w.close());
  return out;
}

// Lists the entries without reading their content, so next has to pass over it alone. On a failure
// it returns the entries found so far and stores the error if the caller gave a place for it.
std::vector<TarEntry> index(const std::string& tar, std::optional<Error>* err = nullptr) {
  StringInput in(tar);
  TarReader idx(in);
  std::vector<TarEntry> out;
  for (;;) {
    auto e = idx.next();
    if (!e) {
      if (err) *err = e.error();
      return out;
    }
    // An empty optional inside a successful result marks the end of the archive.
    if (!*e) return out;
    out.push_back(**e);
  }
}

TEST(Tar, RoundTripKeepsNamesOffsetsAndSizes) {
  // The part after the slash is 190 characters, more than the 100 the ustar name field holds, and
  // there is no later slash to split at.
  std::string longName = "sboms/" + std::string(180, 'n') + ".spdx.json";     // needs pax
  // Splitting at the slash leaves 120 characters for the prefix field, which holds 155, and 90 for
  // the name.
  std::string prefixed = std::string(120, 'p') + "/" + std::string(90, 'q');  // fits the prefix
  std::vector<std::pair<std::string, std::string>> entries{{"blobs/sha256/abc", "hello"},
                                                           {longName, std::string(1000, 'x')},
                                                           {prefixed, ""},
                                                           {"index.json", std::string(512, 'i')}};
  std::string tar = writeTar(entries);
  std::optional<Error> err;
  auto got = index(tar, &err);
  ASSERT_FALSE(err) << err->text();
  // Equal counts also show that the extra pax header is not handed out as an entry of its own.
  ASSERT_EQ(got.size(), entries.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, entries[i].first);
    EXPECT_EQ(got[i].type, '0');
    // The offset points at the content itself, past the header, so the bytes can be cut straight
    // from the archive.
    EXPECT_EQ(tar.substr(got[i].offset, got[i].size), entries[i].second);
  }
}

TEST(Tar, HeadersAreDeterministicUstar) {
  std::string tar = writeTar({{"oci-layout", "{}"}});
  // One header block, one block for the two content bytes with padding, and two zero blocks that
  // end the archive.
  ASSERT_EQ(tar.size(), 512u * 4);
  EXPECT_EQ(std::string(tar.data() + 100, 7), "0000644");       // mode
  EXPECT_EQ(std::string(tar.data() + 136, 11), "00000000000");  // mtime
  // The explicit length keeps the NUL that belongs to the magic; without it the string would stop
  // at five characters.
  EXPECT_EQ(std::string(tar.data() + 257, 6), std::string("ustar\0", 6));
  EXPECT_EQ(tar[156], '0');
  EXPECT_EQ(tar[265], '\0');  // no owner name
  EXPECT_EQ(tar, writeTar({{"oci-layout", "{}"}}));
}

TEST(Tar, WriterRefusesWrongContentLengths) {
  std::string out;
  TarWriter w([&](std::string_view d) -> Status {
    out.append(d);
    return {};
  });
  ASSERT_TRUE(w.begin("a", 3));
  // Four bytes exceed the declared three and are refused. The refused write does not count, so
  // "ab" still fits, and end then fails because only two of three bytes came.
  EXPECT_FALSE(w.write("four"));
  EXPECT_TRUE(w.write("ab"));
  EXPECT_FALSE(w.end());
}

TEST(Tar, IndexerRefusesDamage) {
  std::string good = writeTar({{"blobs/sha256/abc", std::string(2000, 'x')}});
  std::string badChecksum = good;
  // Changes one letter of the name while the stored checksum stays as it was, so the two no longer
  // agree.
  badChecksum[0] = 'B';
  struct Case {
    const char* name;
    std::string tar;
  } cases[] = {
      {"content cut short", good.substr(0, 512 + 1000)},
      {"header cut short", good.substr(0, 300)},
      {"checksum", badChecksum},
      {"zero block then a header", std::string(512, '\0') + good},
  };
  for (const Case& c : cases) {
    std::optional<Error> err;
    index(c.tar, &err);
    EXPECT_TRUE(err.has_value()) << c.name;
  }
}

TEST(Tar, IndexerEndsAtEndOfInputOrZeroBlocks) {
  std::string tar = writeTar({{"a", "1"}});
  // The archive has 2048 bytes. The cuts leave it whole, without its two zero blocks, with one of
  // them, and empty; each is a normal end.
  for (std::string t : {tar, tar.substr(0, 1024), tar.substr(0, 1024 + 512), std::string()}) {
    std::optional<Error> err;
    auto got = index(t, &err);
    EXPECT_FALSE(err) << err->text();
    EXPECT_EQ(got.size(), t.empty() ? 0u : 1u);
  }
}

TEST(Tar, ReadsContentFromAStream) {
  std::string tar = writeTar({{"a", "first"}, {"b", std::string(700, 'b')}, {"c", "third"}});
  StringInput in(tar, /*stream=*/true);
  TarReader r(in);
  std::vector<std::string> got;
  for (;;) {
    auto e = r.next();
    ASSERT_TRUE(e) << e.error().text();
    if (!*e) break;
    // The next call to next must skip all 700 bytes of b and the padding up to 1024 to find the
    // header of c.
    if ((*e)->name == "b") continue;  // passed over unread
    std::string content;
    // Smaller than the content, so "first" takes more than one read, and a read of 0 ends the
    // loop.
    char buf[3];
    while (std::size_t n = r.read(buf, sizeof buf).value()) content.append(buf, n);
    got.push_back((*e)->name + "=" + content);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a=first", "c=third"}));

  // Content cut short fails when it is read, since a stream cannot tell its length up front.
  StringInput cut(tar.substr(0, 512 + 3), /*stream=*/true);
  TarReader cutReader(cut);
  auto e = cutReader.next();
  // The header is complete, so the entry is returned although only "fir" of its content follows.
  ASSERT_TRUE(e && *e);
  char buf[8];
  auto n = cutReader.read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  // Two declared bytes are still owed, so this must be an error; a plain 0 would look like the end
  // of the content.
  auto end = cutReader.read(buf, sizeof buf);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "unexpected EOF");
}

// A relative path keeps the ".." steps it cannot resolve, so "a/../../b" gives "../b". A rooted
// path cannot climb above "/", so "/x/../../y" gives "/y". An empty path becomes ".".
TEST(Tar, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a/b", "a/b"},        {"./a//b/", "a/b"}, {"a/../../b", "../b"}, {"/x/../../y", "/y"},
      {"a/./b/../c", "a/c"}, {"", "."},          {"..", ".."},          {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace jelbo::core
