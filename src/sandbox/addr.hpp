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

}  // namespace jelbo::sandbox
