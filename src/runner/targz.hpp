// A small streaming reader of gzip-compressed tar archives held in memory: ustar and GNU
// headers, GNU long names, every size bounded by the input.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace jelbo::runner {

struct TarEntry {
  std::string name;
  char type = '0';  // '0' regular file, '5' directory, '2' symbolic link, ...
  std::int64_t size = 0;
};

class TarGzReader {
 public:
  // Fails with "not a gzip file: ..." when the bytes do not start a gzip stream.
  static core::Result<std::unique_ptr<TarGzReader>> open(std::string_view gz);
  ~TarGzReader();
  TarGzReader(const TarGzReader&) = delete;
  TarGzReader& operator=(const TarGzReader&) = delete;

  // The next entry, skipping what is left of the current one; nothing at the end.
  core::Result<std::optional<TarEntry>> next();
  // Reads the current entry's data: some bytes, 0 at its end.
  core::Result<std::size_t> read(std::span<char> buf);

 private:
  TarGzReader() = default;
  // Exactly buf.size() bytes of the decompressed stream; false at a clean end before any.
  core::Result<bool> readFull(std::span<char> buf);
  core::Result<std::size_t> inflateSome(std::span<char> buf);
  core::Status skip(std::int64_t n);

  z_stream z_{};
  bool zOpen_ = false;
  bool zEnd_ = false;
  std::string_view in_;
  std::int64_t left_ = 0;     // data bytes of the current entry not yet read
  std::int64_t padding_ = 0;  // zero bytes after them up to the next block
};

}  // namespace jelbo::runner
