// Fuzzes the forms derived from secret values together with the masker: the derived forms must
// be those the plain derivation spells out, and text holding them (whole, or around any cut the
// masker proposes) must come out as replacing every form one after another gives, with no form
// left in it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "oracles/forms.hpp"
#include "oracles/mask.hpp"
#include "testagent/forms.hpp"
#include "testagent/mask.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using jelbo::testagent::Masker;
  FuzzedDataProvider in(data, size);
  std::vector<std::string> values(in.ConsumeIntegralInRange<std::size_t>(1, 3));
  std::vector<std::string> forms;
  std::vector<std::string> plain;  // every form of every value, the plain way
  for (auto& v : values) {
    v = in.ConsumeRandomLengthString(120);
    std::vector<std::string> got = jelbo::testagent::secretForms(v);
    std::set<std::string> want = jelbo::oracles::plainForms(v);
    if (std::set<std::string>(got.begin(), got.end()) != want) __builtin_trap();
    if (got.size() != want.size()) __builtin_trap();  // a form given twice
    if (!got.empty() && got.front() != v) __builtin_trap();
    forms.insert(forms.end(), got.begin(), got.end());
    plain.insert(plain.end(), want.begin(), want.end());
  }
  if (plain.empty()) return 0;
  // Text made of pieces of noise and of forms, so that every kind of form shows up.
  std::string text;
  while (in.remaining_bytes() > 0 && text.size() < (1 << 16)) {
    if (in.ConsumeBool())
      text += plain[in.ConsumeIntegralInRange<std::size_t>(0, plain.size() - 1)];
    else
      text += in.ConsumeRandomLengthString(64);
  }

  const std::string want = jelbo::oracles::maskValueByValue(forms, text);
  bool joins = false;  // a value with bytes of the bullets may show up again across them
  for (const auto& f : forms) joins |= f.find_first_of("\u2022") != std::string::npos;
  if (!joins)
    for (const auto& f : forms)
      if (want.find(f) != std::string::npos) __builtin_trap();
  for (auto scan : {Masker::Scan::scalar, Masker::Scan::avx2, Masker::Scan::avx512}) {
    if (!Masker::supported(scan)) continue;
    Masker m(forms, scan);
    if (m(text) != want) __builtin_trap();
    // A part cut where the masker says gives the whole when the rest follows, unless the cut
    // had to blank or the part was too short to cut.
    // The reading side cuts parts far longer than any value (the pump's are 256 KiB).
    std::size_t longest = 0;
    for (const auto& f : forms) longest = std::max(longest, f.size());
    std::size_t upTo = std::max(2 * longest + 1, text.size() * 3 / 4);
    if (upTo > text.size()) continue;
    Masker::Cut cut = m.cutBeforeMore(std::string_view(text).substr(0, upTo));
    if (cut.keep > 0 && cut.blank == cut.keep &&
        m(text.substr(0, cut.keep)) + m(text.substr(cut.keep)) != want)
      __builtin_trap();
  }
  return 0;
}
