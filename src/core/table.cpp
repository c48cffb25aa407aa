#include "core/table.hpp"

#include <algorithm>

#include "core/strings.hpp"

namespace jelbo::core {

size_t displayWidth(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

std::string renderTable(const std::vector<std::vector<std::string>>& cells) {
  // Cells hold outside text (names from the platform); a line end, tab or escape sequence in one
  // would break the table or drive the terminal.
  std::vector<std::vector<std::string>> rows;
  rows.reserve(cells.size());
  for (const auto& row : cells) {
    auto& escaped = rows.emplace_back();
    for (const auto& cell : row) escaped.push_back(escapeControls(cell));
  }
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (row.size() > widths.size()) widths.resize(row.size(), 0);
    // The last cell of a row is never padded, so it does not widen its column.
    for (size_t i = 0; i + 1 < row.size(); i++)
      widths[i] = std::max(widths[i], displayWidth(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); i++) {
      out += row[i];
      if (i + 1 < row.size()) out.append(widths[i] - displayWidth(row[i]) + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace jelbo::core
