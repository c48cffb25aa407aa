// What the runner needs around its service: a copy of the executable the service runs, the log
// shown and followed, and the check that a directory is a runner's before it is deleted.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"

namespace jelbo::runner {

inline const core::Sentinel ErrNotRunnerDir{"not a runner directory"};
// Marks the failure to open the log that tailFile was asked for.
inline const core::Sentinel ErrNoLog{"the log cannot be opened"};

// The running executable's path with symbolic links resolved; argv0 when the system gives none.
std::string selfExecutable(const std::string& argv0);

// Copies `source` into <dir>/bin/<name> through a temporary file renamed over it, so that a
// service running the old copy keeps its file. Gives the copy's path.
core::Result<std::string> CopyExecutable(const std::string& source, const std::string& dir,
                                         const std::string& name);

// Prints the last `lines` lines of the file to `out` (none when `lines` <= 0). With `follow` it
// goes on printing whole lines as they are appended, until `ctx` ends. Opening failures are
// "open <path>: ..." marked ErrNoLog; output failures "write: ...".
core::Status tailFile(const core::Context& ctx, const std::string& path, int lines, bool follow,
                      std::ostream& out,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(500));

// Refuses to let a directory be deleted whole unless it holds runner.json or is empty (or is
// missing): a mistyped --dir must never take a home directory with it.
core::Status checkRunnerDir(const std::string& dir);

}  // namespace jelbo::runner
