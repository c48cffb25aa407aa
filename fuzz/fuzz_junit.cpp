// Fuzzes the JUnit report parser, which reads whatever a test run left in its results folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "testagent/results.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cases = jelbo::testagent::ParseJUnit(std::string(reinterpret_cast<const char*>(data), size));
  if (!cases) return 0;
  for (const auto& c : *cases) {
    if (c.message.size() > jelbo::testagent::kMaxMessage + 3) __builtin_trap();
    if (c.failure.size() > jelbo::testagent::kMaxFailure + 20) __builtin_trap();
    if (c.durationMs < 0) __builtin_trap();
  }
  return 0;
}
