// Aligned text tables: two blanks between columns, widths counted in characters.
#pragma once

#include <string>
#include <vector>

namespace jelbo::core {

// Renders rows (the first is usually the header) with every column but the last padded to the
// widest cell plus two blanks. Widths count UTF-8 characters, so "—" is one wide.
std::string renderTable(const std::vector<std::vector<std::string>>& rows);

// The number of characters (code points) in a UTF-8 text.
size_t displayWidth(const std::string& s);

}  // namespace jelbo::core
