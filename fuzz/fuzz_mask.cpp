// Fuzzes the masking of secret values: every scan this processor runs, both ways of asking,
// must give what replacing the values one after another gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "oracles/mask.hpp"
#include "testagent/mask.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using jelbo::testagent::Masker;
  FuzzedDataProvider in(data, size);
  std::vector<std::string> values(in.ConsumeIntegralInRange<std::size_t>(1, 6));
  for (auto& v : values) v = in.ConsumeRandomLengthString(40);
  // Repeating the text lets short inputs reach past the blocks the masker works in.
  std::string unit = in.ConsumeRandomLengthString(4096);
  std::size_t times = in.ConsumeIntegralInRange<std::size_t>(1, 16);
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  text += in.ConsumeRemainingBytesAsString();

  const std::string want = jelbo::oracles::maskValueByValue(values, text);
  for (auto scan : {Masker::Scan::scalar, Masker::Scan::avx2, Masker::Scan::avx512}) {
    if (!Masker::supported(scan)) continue;
    Masker m(values, scan);
    if (m(text) != want) __builtin_trap();
    if (m.changed(text).value_or(text) != want) __builtin_trap();
  }
  return 0;
}
