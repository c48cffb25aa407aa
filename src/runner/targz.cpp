/*
 * Decompresses gzip bytes held in memory with zlib and hands them out as a forward-only stream for
 * a tar reader to walk. Opening checks the two magic bytes and sets up the inflate state; reads
 * then draw on that state and advance a shared position, and seeking is built on those reads. The
 * input is kept as a view, so the caller's bytes must outlive the stream.
 */
#include "runner/targz.hpp"

#include <algorithm>
#include <array>

namespace jelbo::runner {

using core::Error;
using core::fail;

core::Result<std::unique_ptr<GzipInput>> GzipInput::open(std::string_view gz) {
  std::unique_ptr<GzipInput> r(new GzipInput());
  if (gz.size() < 2 || static_cast<unsigned char>(gz[0]) != 0x1f ||
      static_cast<unsigned char>(gz[1]) != 0x8b)
    return fail(core::wrapw(Error("invalid header"), "not a gzip file: %w"));
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (inflateInit2(&r->z_, 16 + MAX_WBITS) != Z_OK)
    return fail(core::wrapw(Error("cannot start the decompressor"), "not a gzip file: %w"));
  // Set after inflateInit2 has succeeded, so that the destructor does not end a state that was not
  // set up when an earlier return drops the object.
  r->zOpen_ = true;
  r->in_ = gz;
  r->z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  r->z_.avail_in = static_cast<uInt>(std::min<std::size_t>(gz.size(), UINT32_MAX));
  return r;
}

GzipInput::~GzipInput() {
  if (zOpen_) inflateEnd(&z_);
}

core::Result<std::size_t> GzipInput::read(char* buf, std::size_t n) {
  while (true) {
    if (zEnd_ || n == 0) return std::size_t{0};
    // Feed the rest of the input past the 4 GiB a z_stream counts at once.
    std::size_t consumed = reinterpret_cast<const char*>(z_.next_in) - in_.data();
    if (z_.avail_in == 0 && consumed < in_.size())
      z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_.size() - consumed, UINT32_MAX));
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, UINT32_MAX));
    std::size_t asked = z_.avail_out;
    int rc = inflate(&z_, Z_NO_FLUSH);
    std::size_t got = asked - z_.avail_out;
    pos_ += got;
    if (rc == Z_STREAM_END) {
      consumed = reinterpret_cast<const char*>(z_.next_in) - in_.data();
      // Another gzip member may follow; anything else after the stream ends it.
      if (consumed + 2 <= in_.size() && static_cast<unsigned char>(in_[consumed]) == 0x1f &&
          static_cast<unsigned char>(in_[consumed + 1]) == 0x8b) {
        if (inflateReset(&z_) != Z_OK) return fail(Error("gzip: cannot continue"));
      } else {
        zEnd_ = true;
      }
      // Zero would tell the caller that the stream is over, so a member that ended without new
      // bytes goes round again, into the next member or to the zEnd_ check.
      if (got > 0) return got;
      continue;
    }
    if (rc == Z_BUF_ERROR && z_.avail_in == 0) return fail(Error("unexpected EOF"));
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      return fail(core::errorf("gzip: {}", z_.msg != nullptr ? z_.msg : "invalid data"));
    if (got > 0) return got;
  }
}

// Moves forward by decompressing and discarding: from 100 to 20000, full reads take 16384 bytes
// and then 3516.
core::Status GzipInput::seek(std::uint64_t offset) {
  if (offset < pos_) return fail(Error("cannot seek back in a gzip stream"));
  std::array<char, 16384> scratch;
  while (pos_ < offset) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(offset - pos_, scratch.size()));
    if (TRY(read(scratch.data(), want)) == 0) return fail(Error("unexpected EOF"));
  }
  return {};
}

core::Result<std::unique_ptr<TarGzReader>> TarGzReader::open(std::string_view gz) {
  std::unique_ptr<GzipInput> in = TRY(GzipInput::open(gz));
  return std::unique_ptr<TarGzReader>(new TarGzReader(std::move(in)));
}

}  // namespace jelbo::runner
