#include "sys/host.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace jelbo::sys {

std::int64_t meminfoMB(const std::string& path) {
  std::ifstream in(path);
  if (!in) return 0;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    std::istringstream fields(line);
    std::string name, kib;
    if (!(fields >> name >> kib)) return 0;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(kib.data(), kib.data() + kib.size(), value);
    if (ec != std::errc() || end != kib.data() + kib.size()) return 0;
    return value / 1024;
  }
  return 0;
}

}  // namespace jelbo::sys
