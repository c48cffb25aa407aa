// The Windows process tests' child program, built next to the test program.
#pragma once

#ifdef _WIN32

#include <filesystem>
#include <string>

#include "sys/win.hpp"

namespace jelbo::sys::testing {

inline std::string childProgram() {
  wchar_t self[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  return win::narrow(
      (std::filesystem::path(std::wstring(self, n)).parent_path() / L"echo_child.exe").wstring());
}

}  // namespace jelbo::sys::testing

#endif
