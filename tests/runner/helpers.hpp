// Fixtures for the runner's tests: fake engine commands, tar.gz archives and ELF files.
#pragma once

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace jelbo::runner::testing {

// The stream is a temporary, so it is flushed and closed before chmod runs. The explicit chmod
// makes the mode exact: creation is subject to the umask, and an existing file would keep its old
// bits.
inline void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

// The permission bits of a file, setuid, setgid and sticky included.
inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // st_mode also holds the file type: a regular 0600 file reads 0100600 and comes out as 0600.
  return st.st_mode & 07777;
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A shell script standing in for an engine command.
inline void fakeEngine(const std::string& dir, const std::string& name, const std::string& body) {
  writeFile(dir + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
}

// An engine whose daemon answers the first version form.
inline std::string answering(const std::string& version, const std::string& platform) {
  // The single quotes keep the shell from reading the bar as a pipe; 5.2.0 and linux/arm64 print
  // 5.2.0|linux/arm64.
  return fmt::format("echo '{}|{}'", version, platform);
}

struct TarMember {
  std::string name;
  // The tar type flag: '0' is a regular file, '5' a directory, '2' a symbolic link to `link`.
  char type = '0';
  std::string data;
  std::string link;
};

// A ustar archive; names longer than 100 bytes get a GNU long-name entry first.
inline std::string tarOf(const std::vector<TarMember>& members) {
  std::string out;
  auto header = [&](const std::string& name, char type, std::size_t size, const std::string& link) {
    char h[512] = {};
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", 0755);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = type;
    std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    // The literal is split because \0 followed directly by 00 would be read as one octal escape,
    // losing the two version digits.
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    // The checksum is summed with its own field as eight spaces, after the other fields have been
    // filled in.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    out.append(h, 512);
  };
  auto data = [&](const std::string& d) {
    out += d;
    // Pads to a full 512-byte block: 3000 bytes get 72 zeros, and the outer modulo gives 0 rather
    // than 512 for exact multiples and empty data.
    out.append((512 - d.size() % 512) % 512, '\0');
  };
  for (const auto& m : members) {
    if (m.name.size() > 100) {
      header("././@LongLink", 'L', m.name.size() + 1, "");
      data(m.name + '\0');
    }
    header(m.name, m.type, m.data.size(), m.link);
    data(m.data);
  }
  out.append(1024, '\0');
  return out;
}

inline std::string gzipOf(const std::string& raw) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper in place of its own.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // A single deflate call with Z_FINISH has to complete the stream, so the buffer is sized from
  // deflateBound up front and cut to total_out afterwards.
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A little-endian 64-bit ELF file whose section names are `sections` (plus the null section and
// .shstrtab).
inline std::string elfWithSections(const std::vector<std::string>& sections) {
  // Offset 0 must be the empty name used by the null section. For .text and .data the names start
  // at 1 and 7, and .shstrtab at 13.
  std::string names(1, '\0');
  std::vector<std::uint32_t> offsets;
  for (const auto& s : sections) {
    offsets.push_back(static_cast<std::uint32_t>(names.size()));
    names += s + '\0';
  }
  std::uint32_t shstrName = static_cast<std::uint32_t>(names.size());
  names += std::string(".shstrtab") + '\0';
  std::string f(64, '\0');
  std::memcpy(f.data(),
              "\x7f"
              "ELF",
              4);
  f[4] = 2;  // 64-bit
  f[5] = 1;  // little-endian
  f[6] = 1;
  std::uint64_t strOff = 64;
  f += names;
  while (f.size() % 8 != 0) f += '\0';
  std::uint64_t shoff = f.size();
  auto put = [&](std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  std::uint16_t shnum = static_cast<std::uint16_t>(sections.size() + 2);
  f.append(std::size_t{64} * shnum, '\0');
  // Entry 0 stays zero as the null section; the given ones get only a name offset, and the last
  // entry describes the name table.
  for (std::size_t i = 0; i < sections.size(); ++i) put(shoff + (i + 1) * 64, offsets[i], 4);
  std::size_t last = shoff + (shnum - 1) * 64;
  put(last, shstrName, 4);
  put(last + 0x18, strOff, 8);
  put(last + 0x20, names.size(), 8);
  put(0x28, shoff, 8);
  put(0x3a, 64, 2);
  put(0x3c, shnum, 2);
  put(0x3e, shnum - 1, 2);
  return f;
}

}  // namespace jelbo::runner::testing
