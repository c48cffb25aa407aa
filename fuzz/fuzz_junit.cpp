// Fuzzes the JUnit report parser, which reads whatever a test run left in its results folder.
// The same input handed over in small pieces must read exactly as when handed over whole.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "results_check.hpp"
#include "testagent/results.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cases = jelbo::testagent::ParseJUnit(text);
  std::size_t step = size == 0 ? 1 : 1 + data[size - 1] % 13;
  if (!fuzzcheck::same(cases, jelbo::testagent::ParseJUnit(fuzzcheck::pieces(text, step))))
    __builtin_trap();
  if (!cases) return 0;
  for (const auto& c : *cases)
    if (!fuzzcheck::withinLimits(c) || c.durationMs < 0) __builtin_trap();
  return 0;
}
