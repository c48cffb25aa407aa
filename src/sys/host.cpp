/*
 * Parses text in the format of Linux's /proc files for the machine's memory and its listening TCP
 * ports. Both functions take the paths as arguments, keep no state and report no errors: what
 * cannot be read or parsed yields 0 or is passed over.
 */
#include "sys/host.hpp"

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "core/files.hpp"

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
    // The file counts in KiB and the division rounds down: 16384256 gives 16000. The unit after
    // the number is not read.
    return value / 1024;
  }
  return 0;
}

std::vector<int> listeningPortsIn(const std::vector<std::string>& files) {
  // The set sorts the ports and drops repeats, such as one port listening on both IPv4 and IPv6.
  std::set<int> ports;
  for (const std::string& file : files) {
    auto text = core::readFile(file);
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st;
      // "sl local_address rem_address st ...": 0A is LISTEN.
      if (!(in >> sl >> local >> remote >> st) || st != "0A") continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      std::string addr = local.substr(0, colon);
      // Loopback is out of reach from any other interface: 127.x.x.x (little-endian hex, so
      // the last byte) and ::1.
      if ((addr.size() == 8 && addr.ends_with("7F")) || addr == "00000000000000000000000001000000")
        continue;
      // The port is hexadecimal: "00000000:1F90" gives 8080. Trailing characters or port 0 drop
      // the line.
      int port = 0;
      auto [end, ec] =
          std::from_chars(local.data() + colon + 1, local.data() + local.size(), port, 16);
      if (ec == std::errc() && end == local.data() + local.size() && port > 0) ports.insert(port);
    }
  }
  return {ports.begin(), ports.end()};
}

}  // namespace jelbo::sys
