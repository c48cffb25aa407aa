// Reading an executable's ELF headers in tests.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace jelbo::testing {

// Whether the ELF file has no program interpreter, i.e. is linked statically.
inline bool isStatic(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return false;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    in.seekg(static_cast<std::streamoff>(eh.e_phoff + i * eh.e_phentsize));
    if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return false;
    // The type is the header's first member; read it so, since a resolver header may define
    // `p_type` as a macro.
    std::uint32_t type = 0;
    std::memcpy(&type, &ph, sizeof type);
    if (type == PT_INTERP) return false;
  }
  return true;
}

// The machine an ELF file is built for (EM_X86_64, EM_AARCH64, ...), or EM_NONE when it is not
// a readable ELF file.
inline int elfMachine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) ||
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
    return EM_NONE;
  return eh.e_machine;
}

}  // namespace jelbo::testing
