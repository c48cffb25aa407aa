/*
 * Writes and reads tar archives as 512-byte blocks, an entry being a header, its content and zero
 * padding. A writer calls begin, then write or reserve until the promised size is used up, then
 * end; close adds the end marker. A reader calls next to find an entry and read for its content,
 * which may be left unread, because next_ already holds the place of the following header. Names
 * and sizes that do not fit a header travel in a pax record ahead of it, which next merges into
 * the entry that follows.
 */
#include "core/tar.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace jelbo::core {
namespace {

constexpr std::size_t kBlock = 512;
// The largest size an 11-digit octal field holds.
constexpr std::int64_t kMaxOctalSize = (std::int64_t{1} << 33) - 1;

// One header block, zero-filled at the start. put cuts a value to its field and leaves the rest
// NUL, so a value that fills the field has no terminator.
struct Header {
  std::array<char, kBlock> b{};
  void put(std::size_t off, std::size_t len, std::string_view s) {
    if (!s.empty()) std::memcpy(b.data() + off, s.data(), std::min(len, s.size()));
  }
  void octal(std::size_t off, std::size_t len, std::uint64_t v) {
    put(off, len, fmt::format("{:0{}o}", v, len - 1));  // the last byte stays NUL
  }
  // Has to run last. The checksum field counts as eight blanks in the sum, and is then overwritten
  // with six octal digits, a NUL and a blank.
  void checksum() {
    std::memset(b.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : b) sum += static_cast<unsigned char>(c);
    put(148, 8, fmt::format("{:06o}", sum));
    b[154] = '\0';
    b[155] = ' ';
  }
};

Header fileHeader(std::string_view name, std::string_view prefix, char type, std::uint64_t size) {
  Header h;
  h.put(0, 100, name);
  h.octal(100, 8, 0644);
  h.octal(108, 8, 0);
  h.octal(116, 8, 0);
  h.octal(124, 12, size);
  h.octal(136, 12, 0);
  h.b[156] = type;
  h.put(257, 6, std::string_view("ustar\0", 6));
  h.put(263, 2, "00");
  h.put(345, 155, prefix);
  h.checksum();
  return h;
}

// Splits a name into the ustar prefix and name fields, when it fits them.
bool splitUstarName(std::string_view name, std::string_view& prefix, std::string_view& base) {
  if (name.size() <= 100) {
    prefix = {};
    base = name;
    return true;
  }
  // The first slash within reach from the end gives the longest prefix; if the base is still over
  // 100 bytes there, an earlier slash would only lengthen it. For 180 bytes with slashes at 60 and
  // 120, the prefix has 120 bytes and the base 59.
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] != '/') continue;
    if (i > 155) continue;
    if (name.size() - i - 1 > 100 || i + 1 == name.size() || i == 0) return false;
    prefix = name.substr(0, i);
    base = name.substr(i + 1);
    return true;
  }
  return false;
}

std::string paxRecord(std::string_view key, std::string_view value) {
  std::size_t len = key.size() + value.size() + 3;  // " ", "=", "\n"
  std::size_t digits = fmt::formatted_size("{}", len);
  std::size_t total = len + digits;
  // The leading number counts its own digits, which can add one more: key and value of 95 bytes
  // together make len 98, 98 + 2 is 100, and the third digit makes it 101.
  if (fmt::formatted_size("{}", total) != digits) ++total;
  return fmt::format("{} {}={}\n", total, key, value);
}

bool allZero(const char* p, std::size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == '\0'; });
}

std::string_view field(const char* p, std::size_t n) {
  std::size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  return {p, len};
}

Result<std::uint64_t> parseNumber(const char* p, std::size_t n) {
  auto bad = [] { return fail(Error("invalid tar header: a number field")); };
  if (static_cast<unsigned char>(p[0]) & 0x80) {
    // Base-256, big-endian; a set sign bit means a negative number, which no size may be.
    if (static_cast<unsigned char>(p[0]) & 0x40) return bad();
    std::uint64_t v = static_cast<unsigned char>(p[0]) & 0x3f;
    for (std::size_t i = 1; i < n; ++i) {
      // Refuses before the shift could pass 63 bits, so the result also fits a signed 64-bit
      // value.
      if (v >> 55) return bad();
      v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
  }
  // Octal form: optional blanks or NULs, digits, then nothing but blanks or NULs. "00000001750"
  // gives 1000, and a field without digits gives 0.
  std::size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) ++i;
  std::uint64_t v = 0;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v >> 60) return bad();
    v = v * 8 + static_cast<std::uint64_t>(p[i] - '0');
    any = true;
  }
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return bad();
  if (!any) return std::uint64_t{0};
  return v;
}

bool checksumOK(const char* b) {
  auto stored = parseNumber(b + 148, 8);
  if (!stored) return false;
  unsigned long usum = 0;
  // Some old tar programs summed signed characters, so both sums are accepted; they differ when a
  // byte is 0x80 or more, as 0xE9 counts 233 or -23.
  long ssum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    char c = (i >= 148 && i < 156) ? ' ' : b[i];
    usum += static_cast<unsigned char>(c);
    ssum += static_cast<signed char>(c);
  }
  return *stored == usum || static_cast<long>(*stored) == ssum;
}

struct PaxFields {
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
};

Result<PaxFields> parsePax(std::string_view data) {
  PaxFields f;
  auto bad = [] { return fail(Error("invalid tar header: a pax record")); };
  while (!data.empty()) {
    std::size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 20) return bad();
    std::uint64_t len = 0;
    for (std::size_t i = 0; i < sp; ++i) {
      if (data[i] < '0' || data[i] > '9') return bad();
      len = len * 10 + static_cast<std::uint64_t>(data[i] - '0');
    }
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n') return bad();
    // For "12 size=123" and its newline, sp is 2 and len 12, so the record proper is the 8 bytes
    // from index 3. The check above keeps this length from wrapping.
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    data.remove_prefix(len);
    std::size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return bad();
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") {
      f.path = std::string(value);
    } else if (key == "size") {
      // A number of 19 digits cannot overflow 64 unsigned bits.
      if (value.empty() || value.size() > 19) return bad();
      std::uint64_t v = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return bad();
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      f.size = v;
    }
  }
  return f;
}

std::uint64_t padded(std::uint64_t size) {
  return (size + kBlock - 1) / kBlock * kBlock;
}

}  // namespace

Status TarWriter::emit(std::string_view data) {
  return out_(data);
}

Status TarWriter::begin(std::string_view name, std::int64_t size) {
  if (open_) return fail(Error("the previous entry is not finished"));
  if (size < 0) return fail(Error("negative size"));
  std::string_view prefix, base;
  // A NUL would end the name early in a header field, so such a name goes into a pax record too.
  bool fits = splitUstarName(name, prefix, base) && name.find('\0') == std::string_view::npos;
  bool bigSize = size > kMaxOctalSize;
  if (!fits || bigSize) {
    std::string records;
    if (!fits) records += paxRecord("path", name);
    if (bigSize) records += paxRecord("size", fmt::format("{}", size));
    std::string paxName = "PaxHeaders.0/" + std::string(name.substr(name.rfind('/') + 1));
    Header x = fileHeader(std::string_view(paxName).substr(0, 100), {}, 'x', records.size());
    TRY(emit({x.b.data(), x.b.size()}));
    TRY(emit(records));
    TRY(emit(std::string(padded(records.size()) - records.size(), '\0')));
    if (!fits) {
      prefix = {};
      base = name.substr(0, 100);
    }
  }
  Header h = fileHeader(base, prefix, '0', bigSize ? 0 : static_cast<std::uint64_t>(size));
  TRY(emit({h.b.data(), h.b.size()}));
  // The state changes after the header is out, so a failed begin leaves no entry open.
  open_ = true;
  size_ = size;
  remaining_ = size;
  return {};
}

Status TarWriter::write(std::string_view data) {
  if (!open_) return fail(Error("no entry is open"));
  if (static_cast<std::int64_t>(data.size()) > remaining_) return fail(Error("write too long"));
  TRY(emit(data));
  remaining_ -= static_cast<std::int64_t>(data.size());
  return {};
}

// Hands the rest of the content to the reserve_ callback instead of sending bytes; the entry then
// counts as filled, and end adds its padding.
Status TarWriter::reserve() {
  if (!open_) return fail(Error("no entry is open"));
  if (!reserve_) return fail(Error("this output cannot set bytes aside"));
  TRY(reserve_(static_cast<std::uint64_t>(remaining_)));
  remaining_ = 0;
  return {};
}

Status TarWriter::end() {
  if (!open_) return {};
  if (remaining_ != 0) return fail(errorf("missed writing {} bytes", remaining_));
  open_ = false;
  // 1000 bytes need 24 more to reach 1024; a full block needs none.
  std::uint64_t pad = padded(static_cast<std::uint64_t>(size_)) - static_cast<std::uint64_t>(size_);
  if (pad) TRY(emit(std::string(pad, '\0')));
  return {};
}

Status TarWriter::close() {
  TRY(end());
  return emit(std::string(2 * kBlock, '\0'));
}

// Gives false when the input ends before the first byte and an error when it ends midway, so
// callers can tell a proper end from a cut one.
Result<bool> TarReader::readFull(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    std::size_t k = TRY(in_.read(buf + got, n - got));
    if (k == 0) {
      if (got == 0) return false;
      return fail(Error("unexpected EOF"));
    }
    got += k;
  }
  pos_ += n;
  return true;
}

Result<std::string> TarReader::readExtension(std::uint64_t size) {
  if (size > kMaxTarExtension)
    return fail(errorf("invalid tar header: an extended header of {} bytes", size));
  std::string data(size, '\0');
  if (size && !TRY(readFull(data.data(), size))) return fail(Error("unexpected EOF"));
  std::uint64_t skip = padded(size) - size;
  if (auto total = in_.size(); total && pos_ + skip > *total) return fail(Error("unexpected EOF"));
  pos_ += skip;
  TRY(in_.seek(pos_));
  return data;
}

Result<std::size_t> TarReader::read(char* buf, std::size_t n) {
  if (left_ == 0 || n == 0) return std::size_t{0};
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
  std::size_t k = TRY(in_.read(buf, n));
  if (k == 0) return fail(Error("unexpected EOF"));
  pos_ += k;
  left_ -= k;
  return k;
}

Result<std::optional<TarEntry>> TarReader::next() {
  if (done_) return std::nullopt;
  // Skips content the caller left unread and the padding. With 1000 bytes at offset 512, next_ is
  // 1536 wherever reading stopped.
  if (pos_ != next_) {
    TRY(in_.seek(next_));
    pos_ = next_;
  }
  left_ = 0;
  // Collects values from extension headers for the next ordinary entry; being local, they do not
  // carry over to the one after.
  PaxFields pending;
  std::array<char, kBlock> b{};
  for (;;) {
    if (!TRY(readFull(b.data(), kBlock))) {
      done_ = true;
      return std::nullopt;
    }
    if (allZero(b.data(), kBlock)) {
      // One zero block ends the archive when the next one is zero too (or the input ends).
      bool more = TRY(readFull(b.data(), kBlock));
      if (!more || allZero(b.data(), kBlock)) {
        done_ = true;
        return std::nullopt;
      }
      return fail(Error("invalid tar header"));
    }
    if (!checksumOK(b.data())) return fail(Error("invalid tar header: checksum"));
    std::uint64_t size = TRY(parseNumber(b.data() + 124, 12));
    char type = b[156];
    if (type == 'x') {
      std::string data = TRY(readExtension(size));
      PaxFields f = TRY(parsePax(data));
      if (f.path) pending.path = f.path;
      if (f.size) pending.size = f.size;
      continue;
    }
    if (type == 'L') {
      std::string data = TRY(readExtension(size));
      pending.path = std::string(field(data.data(), data.size()));
      continue;
    }
    if (type == 'g' || type == 'K') {
      TRY(readExtension(size));
      continue;
    }
    TarEntry e;
    std::string_view magic(b.data() + 257, 6);
    std::string name(field(b.data(), 100));
    // Other magics, such as GNU's, may use the prefix bytes for something else.
    if (magic == std::string_view("ustar\0", 6)) {
      std::string_view prefix = field(b.data() + 345, 155);
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    e.name = pending.path ? *pending.path : name;
    // Old archives leave the type out: a name ending in a slash is a directory.
    if (type == '\0') type = e.name.ends_with('/') ? '5' : '0';
    e.type = type;
    if (pending.size) size = *pending.size;
    // Links, devices, directories and FIFOs carry no content.
    bool hasData = !(type >= '1' && type <= '6');
    if (!hasData) size = 0;
    e.size = size;
    e.offset = pos_;
    // The test below is ordered to avoid wrapping: size is compared with the total before it is
    // subtracted. With no known total, a block is held back for the rounding in padded.
    auto total = in_.size();
    if (total ? size > *total || pos_ > *total - size
              : size > std::numeric_limits<std::uint64_t>::max() - kBlock - pos_)
      return fail(Error("unexpected EOF"));
    next_ = pos_ + padded(size);
    // The padding of the last entry may be cut off; the next read then finds the end.
    if (total) next_ = std::min(next_, *total);
    left_ = size;
    return e;
  }
}

// Works on the text alone and follows no links: "a/./b//../c" gives "a/c", "/../x" gives "/x", and
// "" gives ".". A relative result can still start with "..".
std::string cleanPath(std::string_view p) {
  bool rooted = p.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A kept ".." is not removed by the next one, so "../../a" stays whole; at the root it is
      // dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace jelbo::core
