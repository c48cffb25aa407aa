// Text for a terminal: aligned tables (two blanks between columns, widths counted in characters)
// and outside text made safe to show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jelbo::core {

// Renders rows (the first is usually the header) with every column but the last padded to the
// widest cell plus two blanks. Widths count UTF-8 characters, so "—" is one wide. Control
// characters in cells are shown escaped (escapeControls), so every row stays one line.
std::string renderTable(const std::vector<std::vector<std::string>>& rows);
// The same table fitted to `width` characters a line where it can be: the widest column is cut
// down, its longer cells ending in `ellipsis`, until the lines fit or no column is wider than
// eight characters.
std::string renderTable(const std::vector<std::vector<std::string>>& rows, size_t width,
                        std::string_view ellipsis);

// `s` as it may go to a terminal or into a one-line message: control characters and bytes that
// are not UTF-8 escaped as quote() does, everything else (quotes and backslashes too) as it is.
std::string escapeControls(std::string_view s);

// The number of characters (code points) in a UTF-8 text.
size_t displayWidth(const std::string& s);

}  // namespace jelbo::core
