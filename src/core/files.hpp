// Whole-file reads and path joining; writing files (modes, atomic replacement) is the operating
// system's part, in sys/files.hpp.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace jelbo::core {

// "<op> <path>: <reason>" for an errno value, reasons in lower case.
Error sysError(std::string_view op, const std::string& path, int err);

// The same for a std::filesystem failure.
Error fsError(std::string_view op, const std::string& path, const std::error_code& ec);

// Opens an existing file for reading as a C stream, not inherited by child processes; nothing
// (and errno) on failure.
std::FILE* openRead(const std::string& path);

// The file's bytes, or nothing when it does not exist; other failures are errors.
Result<std::optional<std::string>> readFileIfExists(const std::string& path);
Result<std::string> readFile(const std::string& path);

// Joins two path pieces with one "/".
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace jelbo::core
