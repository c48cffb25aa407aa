#include "sandbox/addr.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "sys/netaddr.hpp"

namespace jelbo::sandbox {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  IpAddr a;
  if (auto v4 = sys::parseIpv4(text)) {
    a.v4 = true;
    a.bytes = v4->bytes;
    return a;
  }
  auto v6 = sys::parseIpv6(text);
  if (!v6) return std::nullopt;
  a.bytes = v6->bytes;
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), mapped, 12) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    a.v4 = true;
  }
  return a;
}

std::string IpAddr::str() const {
  return sys::formatIp({v4, bytes});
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

IpNet IpNet::around(const IpAddr& addr, int bits) {
  const int width = addr.v4 ? 32 : 128;
  IpNet n{addr, std::clamp(bits, 0, width)};
  for (int i = n.bits; i < width; ++i)
    n.addr.bytes[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  return n;
}

std::optional<IpNet> IpNet::parse(std::string_view text) {
  auto slash = text.find('/');
  auto addr = IpAddr::parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  const int width = addr->v4 ? 32 : 128;
  if (slash == std::string_view::npos) return IpNet{*addr, width};
  std::string_view digits = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || bits < 0)
    return std::nullopt;
  // An IPv4 network written in the IPv4-mapped form keeps its length within the IPv4 part.
  if (addr->v4 && text.find(':') != std::string_view::npos) bits -= 96;
  if (bits < 0 || bits > width) return std::nullopt;
  return around(*addr, bits);
}

bool IpNet::contains(const IpAddr& a) const {
  return a.v4 == addr.v4 && around(a, bits).addr == addr;
}

std::string IpNet::str() const {
  return addr.str() + "/" + std::to_string(bits);
}

}  // namespace jelbo::sandbox
