// Checks shared by the fuzz targets of the result parsers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "testagent/results.hpp"

namespace fuzzcheck {

using jelbo::testagent::Case;
using Parsed = jelbo::core::Result<std::vector<Case>>;

inline bool same(const Parsed& a, const Parsed& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error().text() == b.error().text();
}

// A reader that hands the text over `step` bytes at a time.
inline jelbo::testagent::xml::Reader pieces(std::string_view text, std::size_t step) {
  return [text, step](char* buf, std::size_t n) mutable -> jelbo::core::Result<std::size_t> {
    n = std::min({n, step, text.size()});
    std::memcpy(buf, text.data(), n);
    text.remove_prefix(n);
    return n;
  };
}

// Texts within their limits.
inline bool withinLimits(const Case& c) {
  return c.message.size() <= jelbo::testagent::kMaxMessage + 3 &&
         c.failure.size() <= jelbo::testagent::kMaxFailure + 20;
}

}  // namespace fuzzcheck
