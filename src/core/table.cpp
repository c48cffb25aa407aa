/*
 * Lays out rows of text as aligned columns, narrowing them when a line width is given. Cells are
 * escaped first, because escaping lengthens text and every later measurement must see what is
 * printed. Column widths and the line total follow, then the cutting, and last the padding.
 */
#include "core/table.hpp"

#include <algorithm>

#include "core/strings.hpp"

namespace jelbo::core {

size_t displayWidth(const std::string& s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character counts
  // once, at its lead byte.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

std::string renderTable(const std::vector<std::vector<std::string>>& cells) {
  // Width 0 turns the narrowing off.
  return renderTable(cells, 0, "");
}

namespace {

// The first `n` characters of a UTF-8 text.
std::string firstChars(const std::string& s, size_t n) {
  size_t chars = 0, i = 0;
  for (; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte of the character after the last one kept, so no character is split.
      if (chars == n) break;
      chars++;
    }
  }
  return s.substr(0, i);
}

}  // namespace

std::string renderTable(const std::vector<std::vector<std::string>>& cells, size_t width,
                        std::string_view ellipsis) {
  constexpr size_t kNarrowest = 8;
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
    for (size_t i = 0; i < row.size(); i++) widths[i] = std::max(widths[i], displayWidth(row[i]));
  }
  size_t total = 0;
  for (size_t w : widths) total += w;
  if (!widths.empty()) total += 2 * (widths.size() - 1);
  const size_t mark = displayWidth(std::string(ellipsis));
  while (width > 0 && total > width) {
    size_t widest =
        static_cast<size_t>(std::max_element(widths.begin(), widths.end()) - widths.begin());
    if (widths.empty() || widths[widest] <= kNarrowest) break;
    // Takes the whole excess from the widest column, but not below eight. Widths 30 and 10 make a
    // total of 42; for a limit of 30 the excess is 12 and the first column becomes 18. The inner
    // min keeps the unsigned subtraction from wrapping when the excess is larger than the column.
    size_t cut = std::max(kNarrowest, widths[widest] - std::min(widths[widest], total - width));
    for (auto& row : rows)
      if (widest < row.size() && displayWidth(row[widest]) > cut)
        row[widest] = firstChars(row[widest], cut - mark) + std::string(ellipsis);
    total -= widths[widest] - cut;
    widths[widest] = cut;
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); i++) {
      out += row[i];
      // A row's last cell gets no padding, so lines carry no added trailing blanks.
      if (i + 1 < row.size()) out.append(widths[i] - displayWidth(row[i]) + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace jelbo::core
