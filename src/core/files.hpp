// Whole-file reads and atomic whole-file writes with explicit modes.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace jelbo::core {

// "<op> <path>: <reason>" for the current errno, reasons in lower case.
Error sysError(std::string_view op, const std::string& path, int err);

// The file's bytes, or nothing when it does not exist; other failures are errors.
Result<std::optional<std::string>> readFileIfExists(const std::string& path);
Result<std::string> readFile(const std::string& path);

// Creates `dir` and its missing parents with `mode` (existing ones are left alone).
Status makeDirs(const std::string& dir, mode_t mode);

// Writes `data` to `path + tmpSuffix` with exactly `mode`, then renames it over `path`, so a reader
// sees the old or the new file, never a part. The temporary file is removed on failure.
// Failures read "write <path>: ..." or "replace <path>: ...".
Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode,
                       const std::string& tmpSuffix = ".tmp");

// Joins two path pieces with one "/".
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace jelbo::core
