// Fuzzes the HTTP Host sniffer on every prefix length a reader could deliver.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sandbox/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using jelbo::sandbox::SniffResult;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  if (all.size() > jelbo::sandbox::kSniffBufferSize)
    all = all.substr(0, jelbo::sandbox::kSniffBufferSize);
  // A decision, once made, must not change when more bytes arrive.
  std::optional<SniffResult> first;
  for (size_t n = 1; n <= all.size(); n = n < 64 ? n + 1 : n * 2) {
    auto r = jelbo::sandbox::sniffName(all.substr(0, n), std::nullopt);
    if (r.state == SniffResult::State::NeedMore) continue;
    if (!first) first = r;
    if (r.state != first->state || r.name != first->name) __builtin_trap();
  }
  auto end = jelbo::sandbox::sniffName(all, jelbo::core::Error("EOF"));
  if (end.state == SniffResult::State::NeedMore) __builtin_trap();
  if (first && (end.state != first->state || end.name != first->name)) __builtin_trap();
  jelbo::sandbox::hostFromHeaderValue(all);
  return 0;
}
