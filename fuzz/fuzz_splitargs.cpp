// Fuzzes the splitting of a command given without a shell.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "testagent/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "A") return std::string("x y");
    return std::nullopt;
  };
  auto words = jelbo::testagent::SplitArgs(in, env);
  if (words) {
    std::size_t total = 0;
    for (const auto& w : *words) total += w.size();
    // Expansion of $A (3 bytes for 2) is the only way to grow.
    if (total > size * 2) __builtin_trap();
  }
  return 0;
}
