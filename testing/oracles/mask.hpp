// Masking done the slow and obvious way, the yardstick for the fast masker: values of 4 bytes or
// more, longest first, each replaced everywhere in the text the values before it left (a value
// given twice is replaced twice).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace jelbo::oracles {

inline std::string maskValueByValue(std::vector<std::string> values, std::string text) {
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

}  // namespace jelbo::oracles
