// The bundle file: a tar archive that is also an OCI image layout, with the bundle's own manifest
// jelbo-bundle.json. ArchiveWriter writes one while a bundle is created; Archive reads one back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/tar.hpp"

namespace jelbo::bundle {

inline const core::Sentinel ErrContentMismatch{"the content does not match its digest"};
inline const core::Sentinel ErrNotBundle{"not a Jelbo bundle"};
inline const core::Sentinel ErrUnsafePath{"unsafe path in the archive"};
inline const core::Sentinel ErrTooLarge{"too large to read into memory"};
inline const core::Sentinel ErrNoSuchBlob{"the bundle has no such blob"};
inline const core::Sentinel ErrDamaged{"the archive is damaged"};
inline const core::Sentinel ErrFileNotExist{"file does not exist"};
inline const core::Sentinel ErrNotNamedBySHA{"a toolchain file is not named by a sha256"};
inline const core::Sentinel ErrNoAgentSoftware{"this bundle carries no agent software"};

// The most a whole file or blob read into memory may hold.
inline constexpr std::uint64_t kMaxInMemory = 64ull << 20;
inline constexpr int kFormat = 1;
inline constexpr const char* kManifestPath = "jelbo-bundle.json";
inline constexpr const char* kAgentManifestPath = "agents/manifest.json";
inline constexpr const char* kAgentSignaturePath = "agents/manifest.json.sig";
inline constexpr const char* kOCIIndexType = "application/vnd.oci.image.index.v1+json";
inline constexpr const char* kOCIManifestType = "application/vnd.oci.image.manifest.v1+json";

// Fills at most n bytes, returns how many; 0 at the end.
using ByteReader = std::function<core::Result<std::size_t>(char* buf, std::size_t n)>;

struct Attached {
  std::string digest;
  std::string mediaType;
  std::string artifactType;
  std::string tag;
};

struct Component {
  std::string name;
  std::string kind;  // "image" or "chart"
  std::string source;
  std::string repository;
  std::string tag;
  std::string digest;
  std::string mediaType;
  std::vector<Attached> attached;
  std::string sbom;
};

struct ToolchainFile {
  std::string agent;
  std::string version;
  std::string platform;
  std::string sha256;
  std::int64_t size = 0;
};

struct Toolchains {
  std::string manifest = kAgentManifestPath;
  std::string signature = kAgentSignaturePath;
  std::vector<ToolchainFile> files;
};

struct BundleManifest {
  int format = kFormat;
  std::string version;
  std::vector<Component> components;
  std::optional<Toolchains> toolchains;
};

// Two-space indented JSON with the members in their documented order, no final line end.
std::string encodeManifest(const BundleManifest& m);
core::Result<BundleManifest> decodeManifest(std::string_view data);

// An archive file (not owned; `name` is for messages) written by appending through a large
// buffer, with room set aside for blobs that arrive later, several at a time, at their positions.
class ArchiveFile {
 public:
  ArchiveFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  core::Status append(std::string_view data);
  // Sets aside n bytes after what has been appended; they are filled with writeAt.
  core::Status reserve(std::uint64_t n);
  // Where the next appended byte goes.
  std::uint64_t position() const { return pos_ + buf_.size(); }
  // Writes into room set aside; safe from any thread, for ranges that do not overlap.
  core::Status writeAt(std::uint64_t offset, std::string_view data) const;
  // Writes out what is buffered.
  core::Status flush();

 private:
  static constexpr std::size_t kBuffer = 1 << 20;
  int fd_;
  std::string name_;
  std::uint64_t pos_ = 0;  // where buf_ starts
  std::string buf_;
  bool holeAtEnd_ = false;  // room was set aside and nothing appended after it
};

// The content of one blob entry that was set aside: its pieces arrive in order, possibly on
// another thread than the writer's, and are checked against the size and digest at the end.
class BlobSlot {
 public:
  BlobSlot(const ArchiveFile& file, core::Digest digest, std::uint64_t offset, std::int64_t size)
      : file_(&file),
        d_(std::move(digest)),
        off_(offset),
        want_(size),
        hash_(std::make_unique<core::Sha256>()) {}
  core::Status piece(std::string_view data);
  core::Status finish();

 private:
  const ArchiveFile* file_;
  core::Digest d_;
  std::uint64_t off_;
  std::int64_t want_, got_ = 0;
  std::unique_ptr<core::Sha256> hash_;
};

// Writes the entries of a bundle, each blob digest once.
class ArchiveWriter {
 public:
  explicit ArchiveWriter(core::ByteSink out) : tar_(std::move(out)) {}
  // Over a file, which can also set blobs' content aside (reserveBlob).
  explicit ArchiveWriter(ArchiveFile& file)
      : tar_([&file](std::string_view d) { return file.append(d); },
             [&file](std::uint64_t n) { return file.reserve(n); }),
        file_(&file) {}

  bool has(const std::string& digest) const { return written_.contains(digest); }
  // Copies exactly `size` bytes from `from` as the blob, checking size and digest; does nothing
  // (and reads nothing) when the digest is already written.
  core::Status blob(const std::string& digest, std::int64_t size, const ByteReader& from);

  // The same in pieces, for content that is pushed rather than pulled: begin (false when the
  // digest is already written and nothing must follow), pieces, finish.
  core::Result<bool> beginBlob(const std::string& digest, std::int64_t size);
  core::Status blobPiece(std::string_view data);
  core::Status finishBlob();

  // Writes the blob's entry with its content set aside, to be filled through the slot; nothing
  // when the digest is already written or set aside. Needs the file constructor.
  core::Result<std::optional<BlobSlot>> reserveBlob(const std::string& digest, std::int64_t size);

  core::Status file(const std::string& path, std::string_view data);
  core::Status close();

 private:
  core::TarWriter tar_;
  ArchiveFile* file_ = nullptr;
  std::set<std::string> written_;
  // The blob being written.
  core::Digest cur_;
  std::int64_t want_ = 0, got_ = 0;
  std::unique_ptr<core::Sha256> hash_;
};

// A reader over one range of the bundle file.
class Section {
 public:
  Section(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), off_(offset), size_(size) {}
  core::Result<std::size_t> read(char* buf, std::size_t n);
  std::uint64_t size() const { return size_; }

 private:
  int fd_;
  std::uint64_t off_, size_, pos_ = 0;
};

// An opened bundle: its manifest and an index of its regular files.
class Archive {
 public:
  static core::Result<std::unique_ptr<Archive>> Open(const std::string& path);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  const BundleManifest& manifest() const { return manifest_; }
  core::Result<std::string> File(const std::string& path) const;
  // The blob's bytes as stored, unchecked.
  core::Result<Section> Blob(const std::string& digest) const;
  // The blob's bytes after checking them against the digest.
  core::Result<std::string> ReadBlob(const std::string& digest) const;
  // Unpacks the agent software as a mirror directory; returns how many files it wrote.
  core::Result<int> WriteToolchains(const std::string& dir) const;
  core::Status Close();

 private:
  Archive() = default;
  struct Entry {
    std::uint64_t offset = 0, size = 0;
  };
  int fd_ = -1;
  std::map<std::string, Entry> index_;
  BundleManifest manifest_;
};

}  // namespace jelbo::bundle
