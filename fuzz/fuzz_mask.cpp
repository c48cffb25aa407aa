// Fuzzes the masking of secret values: every scan this processor runs, both ways of asking,
// must give what replacing the values one after another gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testagent/mask.hpp"

namespace {

// Values of 4 bytes or more, longest first, each replaced everywhere in the text the values
// before it left.
std::string plain(std::vector<std::string> values, std::string text) {
  std::erase_if(values, [](const std::string& v) { return v.size() < 4; });
  std::stable_sort(values.begin(), values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& v : values) {
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(v, from)) != text.npos; from = at + v.size())
      next.append(text, from, at - from).append("\u2022\u2022\u2022\u2022");
    text = next.append(text, from);
  }
  return text;
}

}  // namespace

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

  const std::string want = plain(values, text);
  for (auto scan : {Masker::Scan::scalar, Masker::Scan::avx2, Masker::Scan::avx512}) {
    if (!Masker::supported(scan)) continue;
    Masker m(values, scan);
    if (m(text) != want) __builtin_trap();
    if (m.changed(text).value_or(text) != want) __builtin_trap();
  }
  return 0;
}
