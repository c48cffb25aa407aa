// Builders of TLS client hello records for the sniffing and relay tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jelbo::sandbox::testing {

inline std::string be16(size_t v) {
  return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}

// A client hello record; with an empty `serverName` it has no server name extension.
inline std::string clientHello(std::string_view serverName, size_t padding = 0) {
  std::string exts;
  // An extension before the server name, so that skipping is exercised.
  exts += be16(0x000b) + be16(2) + std::string("\x01\x00", 2);
  if (!serverName.empty()) {
    std::string list = std::string(1, '\0') + be16(serverName.size()) + std::string(serverName);
    std::string data = be16(list.size()) + list;
    exts += be16(0) + be16(data.size()) + data;
  }
  if (padding > 0) exts += be16(0x0015) + be16(padding) + std::string(padding, '\0');
  std::string body;
  body += std::string("\x03\x03", 2);                     // version
  body += std::string(32, 'r');                           // random
  body += std::string(1, '\x20') + std::string(32, 's');  // session id
  body += be16(4) + std::string("\x13\x01\x13\x02", 4);   // cipher suites
  body += std::string("\x01\x00", 2);                     // compression methods
  body += be16(exts.size()) + exts;
  std::string hs = std::string(1, '\x01') + std::string(1, static_cast<char>(body.size() >> 16)) +
                   be16(body.size()) + body;
  return std::string("\x16\x03\x01", 3) + be16(hs.size()) + hs;
}

}  // namespace jelbo::sandbox::testing
