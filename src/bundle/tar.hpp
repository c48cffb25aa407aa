// A small deterministic tar writer and a tar indexer that skips over content by seeking.
//
// The writer emits POSIX ustar headers (regular files only, mode 0644, time 0, no owner), adding a
// pax extended header only when a name or a size does not fit the ustar fields. The indexer reads
// headers one after another and notes where each entry's content begins; it never reads content.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace jelbo::bundle {

// Receives bytes in order; a failure ends the stream.
using ByteSink = std::function<core::Status(std::string_view)>;
// Sets aside the next n bytes of the stream, to be written later at their position.
using ByteReserve = std::function<core::Status(std::uint64_t n)>;

class TarWriter {
 public:
  explicit TarWriter(ByteSink out, ByteReserve reserve = nullptr)
      : out_(std::move(out)), reserve_(std::move(reserve)) {}

  // Starts a regular-file entry of exactly `size` bytes; the content follows through write().
  core::Status begin(std::string_view name, std::int64_t size);
  // Content of the current entry; never more than the size announced.
  core::Status write(std::string_view data);
  // Sets aside all of the current entry's content rather than writing it; needs a ByteReserve.
  core::Status reserve();
  // Ends the current entry, padding it to the block size; fails when content is missing.
  core::Status end();
  // Writes the two zero blocks that end the archive.
  core::Status close();

 private:
  core::Status emit(std::string_view data);
  ByteSink out_;
  ByteReserve reserve_;
  std::int64_t remaining_ = 0;
  std::int64_t size_ = 0;
  bool open_ = false;
};

// Random access to the archive's bytes.
class TarInput {
 public:
  virtual ~TarInput() = default;
  // Up to n bytes at the current position; 0 at the end.
  virtual core::Result<std::size_t> read(char* buf, std::size_t n) = 0;
  virtual core::Status seek(std::uint64_t offset) = 0;
  virtual std::uint64_t size() const = 0;
};

struct TarEntry {
  std::string name;  // as stored (pax or GNU long names applied), not cleaned
  char type = '0';
  std::uint64_t offset = 0;  // where the content starts
  std::uint64_t size = 0;
};

// Walks the headers of an archive. Entries are handed out in order; content is skipped by seeking,
// and an entry whose content would run past the end of the input is an error, not an end.
class TarIndexer {
 public:
  explicit TarIndexer(TarInput& in) : in_(in) {}
  // The next entry, or nothing at the end of the archive.
  core::Result<std::optional<TarEntry>> next();

 private:
  // Reads exactly n bytes; false at a clean end before any byte.
  core::Result<bool> readFull(char* buf, std::size_t n);
  core::Result<std::string> readExtension(std::uint64_t size);
  TarInput& in_;
  std::uint64_t pos_ = 0;
  bool done_ = false;
};

// The largest pax or long-name record the indexer reads into memory.
inline constexpr std::uint64_t kMaxTarExtension = 1 << 20;

// The path cleaned lexically as a slash-separated path: "." elements dropped, ".." folded, repeated
// slashes merged, a trailing slash dropped; "." for an empty result.
std::string cleanPath(std::string_view p);

}  // namespace jelbo::bundle
