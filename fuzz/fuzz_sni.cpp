// Fuzzes the TLS client hello server-name parser and the TLS path of the sniffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sandbox/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string name = jelbo::sandbox::serverNameFromHello(body);
  if (name.size() > body.size()) __builtin_trap();
  // The same bytes as a whole record behind a handshake record header.
  std::string record = "\x16\x03\x01";
  record += static_cast<char>((size >> 8) & 0xff);
  record += static_cast<char>(size & 0xff);
  record.append(body.substr(0, jelbo::sandbox::kSniffBufferSize - 5));
  for (bool ended : {false, true}) {
    auto err = ended ? std::optional<jelbo::core::Error>(jelbo::core::Error("EOF")) : std::nullopt;
    auto r = jelbo::sandbox::sniffName(record, err);
    if (ended && r.state == jelbo::sandbox::SniffResult::State::NeedMore) __builtin_trap();
  }
  return 0;
}
