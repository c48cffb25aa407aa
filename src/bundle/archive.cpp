/*
 * Writes and reads a bundle: a tar archive holding a JSON manifest, named files, and blobs stored
 * under "blobs/sha256/" by their hash. On the write side, ArchiveWriter sends entries through a
 * tar writer, and a blob either streams through in order or gets room set aside that a BlobSlot
 * fills later at a fixed offset. On the read side, Archive::Open walks the tar once to index where
 * each file's content lies, then decodes the manifest; later lookups read by offset through the
 * archive's one descriptor. Blob content is hashed as it is written, and again by ReadBlob and
 * WriteToolchains on the way out.
 */
#include "bundle/archive.hpp"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/fspath.hpp"
#include "core/strings.hpp"
#include "sys/files.hpp"

namespace jelbo::bundle {
namespace {

using Json = nlohmann::ordered_json;

// Optional fields are left out when empty, and decodeManifest reads a missing field back as an
// empty string, so both forms decode to the same component. The ordered JSON type keeps keys in
// the order they are set here.
Json toJson(const Component& c) {
  Json j;
  j["name"] = c.name;
  j["kind"] = c.kind;
  j["source"] = c.source;
  j["repository"] = c.repository;
  j["tag"] = c.tag;
  if (!c.digest.empty()) j["digest"] = c.digest;
  if (!c.mediaType.empty()) j["mediaType"] = c.mediaType;
  if (!c.attached.empty()) {
    Json list = Json::array();
    for (const Attached& a : c.attached) {
      Json x;
      x["digest"] = a.digest;
      x["mediaType"] = a.mediaType;
      if (!a.artifactType.empty()) x["artifactType"] = a.artifactType;
      if (!a.tag.empty()) x["tag"] = a.tag;
      list.push_back(std::move(x));
    }
    j["attached"] = std::move(list);
  }
  if (!c.sbom.empty()) j["sbom"] = c.sbom;
  return j;
}

// Missing and null both give an empty string. A value of another type makes get throw, so calls
// belong inside a try block such as the one in decodeManifest.
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();
}

// Lets the tar reader work on an open descriptor. It borrows the descriptor and never closes it;
// in Open the Archive owns it. Reads go from the descriptor's current position, which seek moves,
// unlike Section, which passes an explicit offset with each read.
class FdInput : public core::TarInput {
 public:
  FdInput(int fd, std::string path, std::uint64_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}
  core::Result<std::size_t> read(char* buf, std::size_t n) override {
    auto k = sys::readSome(fd_, buf, n, path_);
    if (!k) return core::fail(core::errorf("read: {}", sys::reasonOf(k.error())));
    return *k;
  }
  core::Status seek(std::uint64_t offset) override {
    if (auto st = sys::seekTo(fd_, offset, path_); !st)
      return core::fail(
          core::wrapw(core::Error(sys::reasonOf(st.error())), "seek in the archive: %w"));
    return {};
  }
  std::optional<std::uint64_t> size() const override { return size_; }

 private:
  int fd_;
  std::string path_;
  std::uint64_t size_;
};

// Copies `from` into path + ".part" while hashing, then renames it to `path` when the digest is
// the one expected; a partial or wrong file never gets the final name.
core::Status checkedCopy(const std::string& path, Section from, const std::string& sha256) {
  std::string part = path + ".part";
  auto opened = sys::openFile(part, sys::OpenFor::Write, 0644);
  if (!opened) return core::fail(core::wrapw(opened.error(), "write {}: %w", path));
  int fd = *opened;
  // The hash covers the same bytes that go to the file, in one pass, so the content is never held
  // whole in memory.
  core::Sha256 h;
  std::optional<core::Error> failure;
  std::string buf(1 << 16, '\0');
  for (;;) {
    auto n = from.read(buf.data(), buf.size());
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    h.update({buf.data(), *n});
    if (auto st = sys::writeAll(fd, {buf.data(), *n}, part); !st) {
      failure = st.error();
      break;
    }
  }
  // The close runs after a failed copy too, so the descriptor is not leaked. Its own error counts
  // only when nothing failed earlier, which keeps the first cause in the message.
  if (auto st = sys::closeFile(fd, part); !st && !failure) failure = st.error();
  // The hash is compared only after a complete copy; a read or write error would otherwise be
  // hidden behind a mismatch.
  if (!failure && h.hex() != sha256) failure = core::Error(ErrContentMismatch);
  if (failure) {
    (void)sys::removeFile(part);
    return core::fail(core::wrapw(*failure, "write {}: %w", path));
  }
  if (auto st = sys::renameFile(part, path); !st)
    return core::fail(core::wrapw(st.error(), "keep {}: %w", path));
  return {};
}

}  // namespace

std::string encodeManifest(const BundleManifest& m) {
  Json j;
  j["format"] = m.format;
  j["version"] = m.version;
  // Set as an array up front so that a bundle without components writes [] and not null.
  j["components"] = Json::array();
  for (const Component& c : m.components) j["components"].push_back(toJson(c));
  if (m.toolchains) {
    Json t;
    t["manifest"] = m.toolchains->manifest;
    t["signature"] = m.toolchains->signature;
    t["files"] = Json::array();
    for (const ToolchainFile& f : m.toolchains->files)
      t["files"].push_back(Json{{"agent", f.agent},
                                {"version", f.version},
                                {"platform", f.platform},
                                {"sha256", f.sha256},
                                {"size", f.size}});
    j["toolchains"] = std::move(t);
  }
  return j.dump(2);
}

// Missing parts are tolerated: no "components" gives an empty list, and no "toolchains" leaves the
// optional unset, which WriteToolchains later reports as ErrNoAgentSoftware. Malformed JSON and
// wrongly typed fields throw inside the try and come back as an error result, so no JSON exception
// leaves this function.
core::Result<BundleManifest> decodeManifest(std::string_view data) {
  try {
    Json j = Json::parse(data);
    if (!j.is_object()) return core::fail(core::Error("the bundle manifest is not an object"));
    BundleManifest m;
    // A manifest without a format number decodes as 0; the comparison with kFormat is made by
    // Open, not here.
    m.format = j.value("format", 0);
    m.version = str(j, "version");
    if (auto it = j.find("components"); it != j.end() && !it->is_null()) {
      for (const Json& c : *it) {
        Component x;
        x.name = str(c, "name");
        x.kind = str(c, "kind");
        x.source = str(c, "source");
        x.repository = str(c, "repository");
        x.tag = str(c, "tag");
        x.digest = str(c, "digest");
        x.mediaType = str(c, "mediaType");
        x.sbom = str(c, "sbom");
        if (auto a = c.find("attached"); a != c.end() && !a->is_null())
          for (const Json& y : *a)
            x.attached.push_back(
                {str(y, "digest"), str(y, "mediaType"), str(y, "artifactType"), str(y, "tag")});
        m.components.push_back(std::move(x));
      }
    }
    if (auto it = j.find("toolchains"); it != j.end() && !it->is_null()) {
      Toolchains t;
      t.manifest = str(*it, "manifest");
      t.signature = str(*it, "signature");
      if (auto f = it->find("files"); f != it->end() && !f->is_null())
        for (const Json& y : *f)
          t.files.push_back({str(y, "agent"), str(y, "version"), str(y, "platform"),
                             str(y, "sha256"), y.value("size", std::int64_t{0})});
      m.toolchains = std::move(t);
    }
    return m;
  } catch (const nlohmann::json::exception& e) {
    return core::fail(core::Error(e.what()));
  }
}

// Writer

core::Status ArchiveWriter::blob(const std::string& digest, std::int64_t size,
                                 const ByteReader& from) {
  // False means this digest is already in the archive: the call succeeds without reading anything
  // from the source.
  if (!TRY(beginBlob(digest, size))) return {};
  // The buffer is at most 65537 bytes, and smaller for small blobs: a 10-byte blob gets 11. The
  // extra byte keeps it non-empty for size 0.
  std::string buf(static_cast<std::size_t>(std::min<std::int64_t>(size, 1 << 16)) + 1, '\0');
  while (got_ < want_) {
    // Asks for no more than what is still owed. For 100000 bytes, full reads would be 65537 and
    // then 34463. A source that ends early breaks the loop, and finishBlob then reports the short
    // count.
    std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), want_ - got_));
    auto k = from(buf.data(), n);
    if (!k) return core::fail(core::wrapw(k.error(), "copy blob {}: %w", cur_.str()));
    if (*k == 0) break;
    TRY(blobPiece({buf.data(), *k}));
  }
  return finishBlob();
}

namespace {

// Every failure names the digest as the caller gave it and still matches the underlying error
// through core::is.
core::Result<core::Digest> blobDigest(const std::string& digest) {
  auto d = core::parseDigest(digest);
  if (!d) {
    if (core::is(d.error(), core::ErrOnlySHA256))
      return core::fail(core::wrapw(core::ErrOnlySHA256, "blob {}: %w", digest));
    return core::fail(core::wrapw(d.error(), "blob {}: %w", digest));
  }
  return d;
}

// The size and digest check at the end of a blob's content.
core::Status checkBlob(const core::Digest& d, std::int64_t got, std::int64_t want,
                       core::Sha256& hash) {
  // Size is tested before the digest, since a short blob would fail the hash as well and the byte
  // counts say more about the cause.
  if (got < want)
    return core::fail(
        core::wrapw(ErrContentMismatch, "blob {}: got {} bytes, want {}: %w", d.str(), got, want));
  std::string hex = hash.hex();
  if (hex != d.hex)
    return core::fail(core::wrapw(ErrContentMismatch,
                                  "blob {}: the content has digest sha256:{}: %w", d.str(), hex));
  return {};
}

}  // namespace

// Gathers small writes in memory; pos_ is the file offset where the first buffered byte will land.
// Older bytes are flushed before new ones could overflow the buffer, so by the time a piece of
// kBuffer bytes or more is written directly, the buffer is empty and order is kept.
core::Status ArchiveFile::append(std::string_view data) {
  if (buf_.capacity() < kBuffer) buf_.reserve(kBuffer);
  if (buf_.size() + data.size() > kBuffer) TRY(flush());
  if (data.size() >= kBuffer) {
    TRY(writeAt(pos_, data));
    pos_ += data.size();
    return {};
  }
  buf_.append(data);
  return {};
}

// Skips n bytes without writing them. The flush must come first, because buffered bytes belong
// before the room: with pos_ 0 and 512 bytes buffered, reserve(1000) writes those at 0 and leaves
// pos_ at 1512.
core::Status ArchiveFile::reserve(std::uint64_t n) {
  TRY(flush());
  pos_ += n;
  holeAtEnd_ = n > 0;
  return {};
}

// Writes at an absolute offset and leaves pos_ and the buffer alone, which is what lets a BlobSlot
// fill its room while later entries are being appended.
core::Status ArchiveFile::writeAt(std::uint64_t offset, std::string_view data) const {
  return sys::writeAt(fd_, data, offset, name_);
}

// pos_ and the buffer change only after the write succeeds. The truncate sets the length to pos_,
// the end of everything appended or set aside so far.
core::Status ArchiveFile::flush() {
  TRY(writeAt(pos_, buf_));
  pos_ += buf_.size();
  buf_.clear();
  // A file that ends in room set aside still has its full length.
  if (holeAtEnd_) TRY(sys::truncateFile(fd_, pos_, name_));
  holeAtEnd_ = false;
  return {};
}

// Pieces must arrive in content order, since both the hash and the write offset advance with got_.
// With want_ 10 and got_ 8, a 5-byte piece is cut to 2 bytes, and further pieces add nothing.
core::Status BlobSlot::piece(std::string_view data) {
  // Never past the room set aside, whatever arrives.
  if (got_ + static_cast<std::int64_t>(data.size()) > want_)
    data = data.substr(0, static_cast<std::size_t>(want_ - got_));
  hash_->update(data);
  if (auto st = file_->writeAt(off_ + static_cast<std::uint64_t>(got_), data); !st)
    return core::fail(core::wrapw(st.error(), "copy blob {}: %w", d_.str()));
  got_ += static_cast<std::int64_t>(data.size());
  return {};
}

// The tar entry was already completed when the room was reserved, so this is where a slot's
// content is checked; the caller has to call it after the last piece.
core::Status BlobSlot::finish() {
  return checkBlob(d_, got_, want_, *hash_);
}

// Returns an empty optional when the digest is already written or reserved, so the caller has
// nothing to fill. Needs an output with a file behind it, because the content is written later by
// offset.
core::Result<std::optional<BlobSlot>> ArchiveWriter::reserveBlob(const std::string& digest,
                                                                 std::int64_t size) {
  core::Digest d = TRY(blobDigest(digest));
  if (written_.contains(d.str())) return std::optional<BlobSlot>();
  if (!file_)
    return core::fail(core::errorf("blob {}: this output cannot set bytes aside", d.str()));
  auto st = tar_.begin("blobs/sha256/" + d.hex, size);
  // Must be read between begin and reserve: the entry's header is then behind this position, and
  // the content starts here.
  std::uint64_t offset = file_->position();
  if (st) st = tar_.reserve();
  if (st) st = tar_.end();
  if (!st) return core::fail(core::wrapw(st.error(), "write blob {}: %w", d.str()));
  // Recorded at reservation, before any content arrives, so that a second request for the same
  // digest does not add another entry.
  written_.insert(d.str());
  return std::optional<BlobSlot>(std::in_place, *file_, d, offset, size);
}

// Starts a streamed blob; blobPiece calls follow, then finishBlob. The state lives in cur_, want_,
// got_ and hash_, so one streamed blob can be in progress at a time. False means the digest is
// already present and neither of the other two should be called.
core::Result<bool> ArchiveWriter::beginBlob(const std::string& digest, std::int64_t size) {
  core::Digest d = TRY(blobDigest(digest));
  if (written_.contains(d.str())) return false;
  cur_ = d;
  want_ = size;
  got_ = 0;
  hash_ = std::make_unique<core::Sha256>();
  if (auto st = tar_.begin("blobs/sha256/" + d.hex, size); !st)
    return core::fail(core::wrapw(st.error(), "write blob {}: %w", cur_.str()));
  return true;
}

core::Status ArchiveWriter::blobPiece(std::string_view data) {
  if (got_ + static_cast<std::int64_t>(data.size()) > want_)
    data = data.substr(0, static_cast<std::size_t>(want_ - got_));
  hash_->update(data);
  if (auto st = tar_.write(data); !st)
    return core::fail(core::wrapw(st.error(), "copy blob {}: %w", cur_.str()));
  got_ += static_cast<std::int64_t>(data.size());
  return {};
}

core::Status ArchiveWriter::finishBlob() {
  TRY(checkBlob(cur_, got_, want_, *hash_));
  if (auto st = tar_.end(); !st)
    return core::fail(core::wrapw(st.error(), "write blob {}: %w", cur_.str()));
  // Marked as written only once size, digest and tar entry have all succeeded, unlike in
  // reserveBlob.
  written_.insert(cur_.str());
  return {};
}

core::Status ArchiveWriter::file(const std::string& path, std::string_view data) {
  // Each step runs only if the one before succeeded, so st ends up holding the first failure.
  auto st = tar_.begin(path, static_cast<std::int64_t>(data.size()));
  if (st) st = tar_.write(data);
  if (st) st = tar_.end();
  if (!st) return core::fail(core::wrapw(st.error(), "write {}: %w", path));
  return {};
}

// The tar writer closes first because it may still append to the buffer; flushing earlier could
// leave those bytes in memory. Without a file behind the output, there is no buffer here to flush.
core::Status ArchiveWriter::close() {
  auto st = tar_.close();
  if (st && file_) st = file_->flush();
  if (!st) return core::fail(core::wrapw(st.error(), "finish the archive: %w"));
  return {};
}

// Reader

core::Result<std::size_t> Section::read(char* buf, std::size_t n) {
  // Zero is returned only at the section's end. Inside it, a read that yields nothing means the
  // file is shorter than its index says and becomes an error, so loops that read until full cannot
  // spin.
  if (pos_ >= size_) return std::size_t{0};
  // Keeps the read inside this entry: at pos_ 90 of 100, a request for 65536 bytes becomes 10.
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - pos_));
  auto k = sys::readAt(fd_, buf, n, off_ + pos_, "");
  if (!k) return core::fail(core::errorf("read: {}", sys::reasonOf(k.error())));
  if (*k == 0) return core::fail(core::Error("unexpected EOF"));
  pos_ += *k;
  return *k;
}

core::Result<std::unique_ptr<Archive>> Archive::Open(const std::string& path) {
  auto opened = sys::openFile(path, sys::OpenFor::Read);
  if (!opened) return core::fail(core::wrapw(opened.error(), "open the bundle: %w"));
  int fd = *opened;
  std::unique_ptr<Archive> a(new Archive());
  a->fd_ = fd;
  // Loading sits in a lambda so that every failure after the open leaves through one place, which
  // closes the descriptor and joins a close error to the first one.
  auto load = [&]() -> core::Status {
    auto size = sys::fileSize(fd, path);
    if (!size) return core::fail(core::wrapw(size.error(), "{}: %w", path));
    FdInput in(fd, path, *size);
    core::TarReader idx(in);
    for (;;) {
      auto e = idx.next();
      if (!e)
        return core::fail(
            core::wrapw(core::wrapw(e.error(), "read the archive: %w"), "{}: %w", path));
      if (!*e) break;
      // Types '0' and '7' are file entries with content; directories, links and other kinds are
      // passed over and never indexed.
      if ((*e)->type != '0' && (*e)->type != '7') continue;
      std::string clean = core::cleanPath((*e)->name);
      // One name that is absolute or climbs above the root rejects the whole archive. The test is
      // on the cleaned name, so a/../../b, which cleans to ../b, is caught.
      if (clean == ".." || clean.starts_with("../") || clean.starts_with("/"))
        return core::fail(core::wrapw(core::wrapw(ErrUnsafePath, "{}: %w", core::quote((*e)->name)),
                                      "{}: %w", path));
      // The cleaned name is the key, and File looks paths up exactly as given, so callers must
      // pass the cleaned form. A later entry with the same name replaces an earlier one.
      a->index_[clean] = {(*e)->offset, (*e)->size};
    }
    auto data = a->File(kManifestPath);
    if (!data)
      return core::fail(core::Error::wrapping(
          fmt::format("{}: {}: {}", kManifestPath, ErrNotBundle.text, data.error().text()),
          {ErrNotBundle, data.error()}));
    auto m = decodeManifest(*data);
    if (!m)
      return core::fail(core::Error::wrapping(
          fmt::format("{}: {}: {}", kManifestPath, ErrNotBundle.text, m.error().text()),
          {ErrNotBundle, m.error()}));
    if (m->format != kFormat)
      return core::fail(core::wrapw(ErrNotBundle,
                                    "{} has bundle format {}, and this CLI reads format {}: %w",
                                    kManifestPath, m->format, kFormat));
    a->manifest_ = std::move(*m);
    return {};
  };
  if (auto st = load(); !st) {
    core::Error err = st.error();
    if (auto c = a->Close(); !c) err = core::join({err, c.error()});
    return core::fail(core::wrapw(err, "open the bundle: %w"));
  }
  return a;
}

Archive::~Archive() {
  sys::closeQuietly(fd_);
}

core::Status Archive::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before closing, so a second Close returns success at once and a failed close is not
  // tried again on a number the system may have reused.
  fd_ = -1;
  if (auto st = sys::closeFile(fd, ""); !st)
    return core::fail(core::wrapw(core::Error(sys::reasonOf(st.error())), "close the bundle: %w"));
  return {};
}

// Reads a whole entry into memory. The size limit is tested before the allocation, so an oversized
// entry costs nothing. The content is not compared with any hash; ReadBlob does that.
core::Result<std::string> Archive::File(const std::string& path) const {
  auto it = index_.find(path);
  if (it == index_.end()) return core::fail(core::wrapw(ErrFileNotExist, "{}: %w", path));
  if (it->second.size > kMaxInMemory)
    return core::fail(core::wrapw(ErrTooLarge, "{} is {} bytes: %w", path, it->second.size));
  std::string data(it->second.size, '\0');
  Section s(fd_, it->second.offset, it->second.size);
  std::size_t got = 0;
  while (got < data.size()) {
    auto n = s.read(data.data() + got, data.size() - got);
    if (!n) return core::fail(core::wrapw(n.error(), "read {}: %w", path));
    got += *n;
  }
  return data;
}

// A malformed digest and an absent one both give ErrNoSuchBlob. The section reads through this
// archive's descriptor, so it can be used only while the archive stays open, and its content has
// not been hashed yet.
core::Result<Section> Archive::Blob(const std::string& digest) const {
  auto d = core::parseDigest(digest);
  if (!d) return core::fail(core::wrapw(ErrNoSuchBlob, "blob {}: %w", digest));
  auto it = index_.find("blobs/sha256/" + d->hex);
  if (it == index_.end()) return core::fail(core::wrapw(ErrNoSuchBlob, "blob {}: %w", digest));
  return Section(fd_, it->second.offset, it->second.size);
}

core::Result<std::string> Archive::ReadBlob(const std::string& digest) const {
  Section s = TRY(Blob(digest));
  if (s.size() > kMaxInMemory)
    return core::fail(core::wrapw(ErrTooLarge, "blob {} is {} bytes: %w", digest, s.size()));
  std::string data(s.size(), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    auto n = s.read(data.data() + got, data.size() - got);
    if (!n) return core::fail(core::wrapw(n.error(), "read blob {}: %w", digest));
    got += *n;
  }
  std::string have = core::sha256Digest(data);
  // Compared with the caller's own text, so the digest must be spelled just as sha256Digest writes
  // it.
  if (have != digest)
    return core::fail(core::wrapw(ErrDamaged, "blob {} has digest {}: %w", digest, have));
  return data;
}

// Returns how many software files this call added. The manifest and its signature are rewritten on
// every call, ahead of the files, and are not counted. An error part way leaves what was already
// written in place.
core::Result<int> Archive::WriteToolchains(const std::string& dir) const {
  if (!manifest_.toolchains) return core::fail(ErrNoAgentSoftware);
  const Toolchains& t = *manifest_.toolchains;
  if (auto st = sys::makeDirs(dir, 0755); !st)
    return core::fail(core::wrapw(st.error(), "make {}: %w", dir));
  for (auto [from, to] : {std::pair{t.manifest, std::string("manifest.json")},
                          std::pair{t.signature, std::string("manifest.json.sig")}}) {
    auto data = File(from);
    if (!data) return core::fail(core::wrapw(data.error(), "read {}: %w", from));
    if (auto st = sys::writeFileAtomic(core::joinPath(dir, to), *data, 0644, ".part"); !st)
      return core::fail(core::wrapw(st.error(), "write {}: %w", to));
  }
  int written = 0;
  for (const ToolchainFile& f : t.files) {
    // The hash becomes a file name below, so it must be plain hex before it is joined to the
    // directory.
    if (!core::isSHA256Hex(f.sha256))
      return core::fail(core::wrapw(ErrNotNamedBySHA, "{} {}: %w", f.agent, f.version));
    std::string target = core::joinPath(dir, f.sha256);
    std::error_code ec;
    // Any entry already at that name, even a dangling link since links are not followed, is left
    // as it is and not counted. checkedCopy gives a file this name only after its hash matched, so
    // a repeated run copies just what is absent.
    if (std::filesystem::symlink_status(core::fsPath(target), ec).type() !=
            std::filesystem::file_type::not_found &&
        !ec)
      continue;
    auto blob = Blob("sha256:" + f.sha256);
    if (!blob) return core::fail(core::wrapw(blob.error(), "{} {}: %w", f.agent, f.version));
    TRY(checkedCopy(target, *blob, f.sha256));
    ++written;
  }
  return written;
}

}  // namespace jelbo::bundle
