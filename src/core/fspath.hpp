// std::filesystem paths from and to the UTF-8 text every path here is kept in. (std::filesystem
// reads and writes narrow text in the ANSI code page on Windows, which mangles names outside it.)
#pragma once

#include <filesystem>
#include <string>

namespace jelbo::core {

inline std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string pathText(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace jelbo::core
