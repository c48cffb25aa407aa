// IP address literals as the policy and the proxy classify them (internal to the sandbox).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jelbo::sandbox {

// An IPv4 or IPv6 address; IPv4-mapped IPv6 addresses are stored as IPv4.
struct IpAddr {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4

  // Parses a literal without brackets or zone; nothing when `text` is not one.
  static std::optional<IpAddr> parse(std::string_view text);
  // The canonical text ("10.0.0.5", "fd00::5").
  std::string str() const;

  bool isLoopback() const;
  bool isUnspecified() const;
  bool isLinkLocalUnicast() const;
  bool isLinkLocalMulticast() const;
  bool isMulticast() const;

  bool operator==(const IpAddr&) const = default;
};

// A block of addresses: the first one and the length of the prefix they share.
struct IpNet {
  IpAddr addr;
  int bits = 0;

  // "10.88.0.0/16" or "fd00::/64" (bits past the prefix are cleared); an address alone is a
  // block of that one address. Nothing when `text` is neither.
  static std::optional<IpNet> parse(std::string_view text);
  // The block of `bits` around `addr`.
  static IpNet around(const IpAddr& addr, int bits);
  bool contains(const IpAddr& a) const;
  // "10.88.0.0/16".
  std::string str() const;
};

// One address of a network interface and the length of its network's prefix.
struct Interface {
  std::string name;
  IpAddr addr;
  int bits = 0;
};

}  // namespace jelbo::sandbox
