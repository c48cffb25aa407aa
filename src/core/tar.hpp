// A small deterministic tar writer and a tar reader.
//
// The writer emits POSIX ustar headers (regular files only, mode 0644, time 0, no owner), adding a
// pax extended header only when a name or a size does not fit the ustar fields. The reader walks
// the headers one after another (ustar, pax and GNU long names), notes where each entry's content
// begins, and reads that content or passes over it by seeking.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace jelbo::core {

// Receives bytes in order; a failure ends the stream.
using ByteSink = std::function<Status(std::string_view)>;
// Sets aside the next n bytes of the stream, to be written later at their position.
using ByteReserve = std::function<Status(std::uint64_t n)>;

class TarWriter {
 public:
  explicit TarWriter(ByteSink out, ByteReserve reserve = nullptr)
      : out_(std::move(out)), reserve_(std::move(reserve)) {}

  // Starts a regular-file entry of exactly `size` bytes; the content follows through write().
  Status begin(std::string_view name, std::int64_t size);
  // Content of the current entry; never more than the size announced.
  Status write(std::string_view data);
  // Sets aside all of the current entry's content rather than writing it; needs a ByteReserve.
  Status reserve();
  // Ends the current entry, padding it to the block size; fails when content is missing.
  Status end();
  // Writes the two zero blocks that end the archive.
  Status close();

 private:
  Status emit(std::string_view data);
  ByteSink out_;
  ByteReserve reserve_;
  std::int64_t remaining_ = 0;
  std::int64_t size_ = 0;
  bool open_ = false;
};

// The archive's bytes.
class TarInput {
 public:
  virtual ~TarInput() = default;
  // Up to n bytes at the current position; 0 at the end.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  // Moves to an offset from the start; a stream moves only forward, failing with "unexpected
  // EOF" when it ends first.
  virtual Status seek(std::uint64_t offset) = 0;
  // The whole input's length where it is known up front (a file), nothing for a stream.
  virtual std::optional<std::uint64_t> size() const = 0;
};

struct TarEntry {
  std::string name;          // as stored (pax or GNU long names applied), not cleaned
  char type = '0';           // '0' regular file, '5' directory, '2' symbolic link, ...
  std::uint64_t offset = 0;  // where the content starts
  std::uint64_t size = 0;
};

// Walks the entries of an archive in order. The current entry's content is read through read();
// what is left of it is passed over by seeking when the next entry is asked for. With an input of
// known size, an entry whose content would run past the end is an error at once, not an end;
// from a stream, reading or passing over that content fails.
class TarReader {
 public:
  explicit TarReader(TarInput& in) : in_(in) {}
  // The next entry, or nothing at the end of the archive.
  Result<std::optional<TarEntry>> next();
  // The current entry's content: up to n bytes, 0 at its end.
  Result<std::size_t> read(char* buf, std::size_t n);

 private:
  // Reads exactly n bytes; false at a clean end before any byte.
  Result<bool> readFull(char* buf, std::size_t n);
  Result<std::string> readExtension(std::uint64_t size);
  TarInput& in_;
  std::uint64_t pos_ = 0;   // where the input is
  std::uint64_t next_ = 0;  // where the next header starts
  std::uint64_t left_ = 0;  // content of the current entry not read yet
  bool done_ = false;
};

// The largest pax or long-name record the indexer reads into memory.
inline constexpr std::uint64_t kMaxTarExtension = 1 << 20;

// The path cleaned lexically as a slash-separated path: "." elements dropped, ".." folded, repeated
// slashes merged, a trailing slash dropped; "." for an empty result.
std::string cleanPath(std::string_view p);

}  // namespace jelbo::core
