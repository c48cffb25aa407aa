// Fuzzes the TRX report parser. The same input handed over in small pieces must read exactly
// as when handed over whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "testagent/results.hpp"

namespace {

using jelbo::testagent::Case;

// Two failures match only when their error texts are equal, so a parse that fails differently when
// read in pieces counts as a difference.
bool same(const jelbo::core::Result<std::vector<Case>>& a,
          const jelbo::core::Result<std::vector<Case>>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().text() == b.error().text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cases = jelbo::testagent::ParseTRX(text);
  // The last input byte picks a piece size from 1 to 13: a byte of 27 gives 1 + 27 % 13 = 2. Empty
  // input has no last byte to read, hence the fixed 1.
  std::size_t step = size == 0 ? 1 : 1 + data[size - 1] % 13;
  std::string_view rest = text;
  auto pieces =
      jelbo::testagent::ParseTRX([&](char* buf, std::size_t n) -> jelbo::core::Result<std::size_t> {
        // As step is at least 1, a nonzero request yields 0 bytes only once rest is used up.
        n = std::min({n, step, rest.size()});
        std::memcpy(buf, rest.data(), n);
        rest.remove_prefix(n);
        return n;
      });
  if (!same(cases, pieces)) __builtin_trap();
  if (!cases) return 0;
  for (const auto& c : *cases) {
    if (c.message.size() > jelbo::testagent::kMaxMessage + 3) __builtin_trap();
    if (c.failure.size() > jelbo::testagent::kMaxFailure + 20) __builtin_trap();
    if (c.status.empty()) __builtin_trap();
  }
  return 0;
}
