// The Windows process tests' child program, built next to the test program.
#pragma once

#ifdef _WIN32

#include <filesystem>
#include <string>

#include "sys/paths.hpp"

namespace jelbo::sys::testing {

inline std::string childProgram() {
  std::string self = executablePath().value();
  return (std::filesystem::path(self).parent_path() / "echo_child.exe").string();
}

}  // namespace jelbo::sys::testing

#endif
