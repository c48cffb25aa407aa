/*
 * Turns address literals into bytes in network order and classifies them by their leading bits.
 * Parsing tries IPv4 before IPv6 and folds IPv4-mapped addresses into IPv4, so the range tests
 * need to look at one form of an address.
 */
#include "sandbox/addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace jelbo::sandbox {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IpAddr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), mapped, 12) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    a.v4 = true;
  }
  return a;
}

std::string IpAddr::str() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

bool IpAddr::isLoopback() const {
  if (v4) return bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

bool IpAddr::isUnspecified() const {
  for (int i = 0; i < (v4 ? 4 : 16); ++i)
    if (bytes[i] != 0) return false;
  return true;
}

bool IpAddr::isLinkLocalUnicast() const {
  if (v4) return bytes[0] == 169 && bytes[1] == 254;
  // The mask keeps the top two bits, so fe80 to febf match (fe80::/10).
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IpAddr::isLinkLocalMulticast() const {
  if (v4) return bytes[0] == 224 && bytes[1] == 0 && bytes[2] == 0;
  return bytes[0] == 0xff && (bytes[1] & 0x0f) == 0x02;
}

bool IpAddr::isMulticast() const {
  if (v4) return (bytes[0] & 0xf0) == 0xe0;
  return bytes[0] == 0xff;
}

}  // namespace jelbo::sandbox
