// A streaming reader of gzip-compressed tar archives held in memory.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "core/tar.hpp"

namespace jelbo::runner {

// The decompressed bytes of gzip data held in memory, as a stream the tar reader walks; gzip
// members that follow one another read as one stream.
class GzipInput : public core::TarInput {
 public:
  // Fails with "not a gzip file: ..." when the bytes do not start a gzip stream.
  static core::Result<std::unique_ptr<GzipInput>> open(std::string_view gz);
  ~GzipInput() override;
  GzipInput(const GzipInput&) = delete;
  GzipInput& operator=(const GzipInput&) = delete;

  core::Result<std::size_t> read(char* buf, std::size_t n) override;
  core::Status seek(std::uint64_t offset) override;
  std::optional<std::uint64_t> size() const override { return std::nullopt; }

 private:
  GzipInput() = default;

  z_stream z_{};
  bool zOpen_ = false;
  bool zEnd_ = false;
  std::string_view in_;
  std::uint64_t pos_ = 0;  // decompressed bytes handed out or passed over
};

class TarGzReader {
 public:
  static core::Result<std::unique_ptr<TarGzReader>> open(std::string_view gz);

  // The next entry, passing over what is left of the current one; nothing at the end.
  core::Result<std::optional<core::TarEntry>> next() { return tar_.next(); }
  // Reads the current entry's data: some bytes, 0 at its end.
  core::Result<std::size_t> read(std::span<char> buf) { return tar_.read(buf.data(), buf.size()); }

 private:
  explicit TarGzReader(std::unique_ptr<GzipInput> in) : in_(std::move(in)), tar_(*in_) {}
  std::unique_ptr<GzipInput> in_;
  core::TarReader tar_;
};

}  // namespace jelbo::runner
