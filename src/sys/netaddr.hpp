// IP address literals read and written the same way on every system, so that a policy written
// on one machine reads the same on the Linux proxy that serves it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jelbo::sys {

// An IPv4 address (the first 4 bytes) or an IPv6 address (all 16), in network order.
struct IpAddress {
  bool v4 = false;
  std::array<std::uint8_t, 16> bytes{};

  bool operator==(const IpAddress&) const = default;
};

// A dotted quad of four decimal parts of at most 255, without leading zeros ("10.0.0.5").
std::optional<IpAddress> parseIpv4(std::string_view text);
// The text forms of RFC 4291 without a zone: groups of up to four hex digits, one "::", and a
// dotted quad in place of the last two groups. IPv4-mapped addresses stay IPv6 here.
std::optional<IpAddress> parseIpv6(std::string_view text);
// An IPv4 literal, else an IPv6 one.
std::optional<IpAddress> parseIp(std::string_view text);

// The usual text: a dotted quad, or lower-case groups with the longest run of two or more zero
// groups (the first of equal ones) as "::", and addresses whose first 96 bits are zero, or
// IPv4-mapped, ending in a dotted quad ("::ffff:10.0.0.5").
std::string formatIp(const IpAddress& addr);

}  // namespace jelbo::sys
