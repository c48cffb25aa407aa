#include "runner/targz.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace jelbo::runner {

using core::Error;
using core::fail;

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::int64_t kMaxLongName = 64 * 1024;

// A numeric header field: octal text padded with blanks or NULs, or base-256 when the first
// byte has its high bit set.
std::optional<std::int64_t> parseNumber(std::string_view f) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80) != 0) {
    if (static_cast<unsigned char>(f[0]) & 0x40) return std::nullopt;  // negative
    std::uint64_t v = static_cast<unsigned char>(f[0]) & 0x3f;
    for (std::size_t i = 1; i < f.size(); ++i) {
      if (v > (std::numeric_limits<std::uint64_t>::max() >> 8)) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  std::size_t i = 0;
  while (i < f.size() && (f[i] == ' ' || f[i] == '\0')) ++i;
  std::int64_t v = 0;
  bool any = false;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v > (std::numeric_limits<std::int64_t>::max() >> 3)) return std::nullopt;
    v = (v << 3) | (f[i] - '0');
    any = true;
  }
  for (; i < f.size(); ++i)
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  if (!any) return 0;
  return v;
}

std::string cString(const char* p, std::size_t n) {
  return std::string(p, strnlen(p, n));
}

bool checksumOK(const std::array<char, kBlock>& h) {
  auto want = parseNumber(std::string_view(h.data() + 148, 8));
  if (!want) return false;
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  return sum == *want;
}

}  // namespace

core::Result<std::unique_ptr<TarGzReader>> TarGzReader::open(std::string_view gz) {
  std::unique_ptr<TarGzReader> r(new TarGzReader());
  if (gz.size() < 2 || static_cast<unsigned char>(gz[0]) != 0x1f ||
      static_cast<unsigned char>(gz[1]) != 0x8b)
    return fail(core::wrapw(Error("invalid header"), "not a gzip file: %w"));
  if (inflateInit2(&r->z_, 16 + MAX_WBITS) != Z_OK)
    return fail(core::wrapw(Error("cannot start the decompressor"), "not a gzip file: %w"));
  r->zOpen_ = true;
  r->in_ = gz;
  r->z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  r->z_.avail_in = static_cast<uInt>(std::min<std::size_t>(gz.size(), UINT32_MAX));
  return r;
}

TarGzReader::~TarGzReader() {
  if (zOpen_) inflateEnd(&z_);
}

core::Result<std::size_t> TarGzReader::inflateSome(std::span<char> buf) {
  while (true) {
    if (zEnd_) return std::size_t{0};
    // Feed the rest of the input past the 4 GiB a z_stream counts at once.
    std::size_t consumed = reinterpret_cast<const char*>(z_.next_in) - in_.data();
    if (z_.avail_in == 0 && consumed < in_.size())
      z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_.size() - consumed, UINT32_MAX));
    z_.next_out = reinterpret_cast<Bytef*>(buf.data());
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size(), UINT32_MAX));
    int rc = inflate(&z_, Z_NO_FLUSH);
    std::size_t got = buf.size() - z_.avail_out;
    if (rc == Z_STREAM_END) {
      consumed = reinterpret_cast<const char*>(z_.next_in) - in_.data();
      // Another gzip member may follow; anything else after the stream ends it.
      if (consumed + 2 <= in_.size() && static_cast<unsigned char>(in_[consumed]) == 0x1f &&
          static_cast<unsigned char>(in_[consumed + 1]) == 0x8b) {
        if (inflateReset(&z_) != Z_OK) return fail(Error("gzip: cannot continue"));
      } else {
        zEnd_ = true;
      }
      if (got > 0) return got;
      continue;
    }
    if (rc == Z_BUF_ERROR && z_.avail_in == 0) return fail(Error("unexpected EOF"));
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      return fail(core::errorf("gzip: {}", z_.msg != nullptr ? z_.msg : "invalid data"));
    if (got > 0) return got;
  }
}

core::Result<bool> TarGzReader::readFull(std::span<char> buf) {
  std::size_t have = 0;
  while (have < buf.size()) {
    std::size_t n = TRY(inflateSome(buf.subspan(have)));
    if (n == 0) {
      if (have == 0) return false;
      return fail(Error("unexpected EOF"));
    }
    have += n;
  }
  return true;
}

core::Status TarGzReader::skip(std::int64_t n) {
  std::array<char, 16384> scratch;
  while (n > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(n, scratch.size()));
    if (!TRY(readFull(std::span(scratch.data(), want)))) return fail(Error("unexpected EOF"));
    n -= static_cast<std::int64_t>(want);
  }
  return {};
}

core::Result<std::optional<TarEntry>> TarGzReader::next() {
  TRY(skip(left_ + padding_));
  left_ = padding_ = 0;
  std::string longName;
  while (true) {
    std::array<char, kBlock> h{};
    if (!TRY(readFull(h))) return std::optional<TarEntry>();
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == 0; }))
      return std::optional<TarEntry>();  // the end-of-archive marker
    if (!checksumOK(h)) return fail(Error("archive/tar: invalid tar header"));
    auto size = parseNumber(std::string_view(h.data() + 124, 12));
    if (!size) return fail(Error("archive/tar: invalid tar header"));
    std::int64_t pad = (kBlock - static_cast<std::int64_t>(*size % kBlock)) % kBlock;
    char type = h[156];
    if (type == 'L') {  // GNU: the data is the next entry's name
      if (*size > kMaxLongName) return fail(Error("archive/tar: long name too long"));
      longName.assign(static_cast<std::size_t>(*size), '\0');
      if (!TRY(readFull(std::span(longName.data(), longName.size()))))
        return fail(Error("unexpected EOF"));
      longName.resize(strnlen(longName.c_str(), longName.size()));
      TRY(skip(pad));
      continue;
    }
    TarEntry e;
    e.size = *size;
    e.type = type;
    if (!longName.empty()) {
      e.name = longName;
    } else {
      e.name = cString(h.data(), 100);
      if (std::memcmp(h.data() + 257, "ustar", 5) == 0 &&
          std::memcmp(h.data() + 257, "ustar  ", 8) != 0) {
        std::string prefix = cString(h.data() + 345, 155);
        if (!prefix.empty()) e.name = prefix + "/" + e.name;
      }
    }
    if (e.type == '\0') e.type = e.name.ends_with("/") ? '5' : '0';
    // Links, directories and the like carry no data that belongs to them.
    left_ = e.size;
    padding_ = pad;
    return e;
  }
}

core::Result<std::size_t> TarGzReader::read(std::span<char> buf) {
  if (left_ <= 0) return std::size_t{0};
  std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left_, buf.size()));
  if (want == 0) return std::size_t{0};
  if (!TRY(readFull(buf.subspan(0, want)))) return fail(Error("unexpected EOF"));
  left_ -= static_cast<std::int64_t>(want);
  return want;
}

}  // namespace jelbo::runner
