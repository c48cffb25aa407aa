// The bodies of the hidden test-agent commands: `run` and `copy <dest>`.
#pragma once

#include <iosfwd>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "testagent/config.hpp"
#include "testagent/run.hpp"

namespace jelbo::testagent {

// `run`: reads the run configuration from env and runs the test; returns the exit code (127
// when the configuration is incomplete).
int runMain(const EnvLookup& env, std::ostream& out, std::ostream& err,
            const core::Context& ctx = core::Context());
// The same with every outside dependency given (tests).
int runMain(const core::Context& ctx, const std::string& version, RunOptions opts);

// `copy <dest>`: copies the running executable to dest (mode 0755) and makes an empty
// `results` directory (mode 0777) beside it.
core::Status Copy(const std::string& dest);
core::Status CopyFile(const std::string& src, const std::string& dest);

}  // namespace jelbo::testagent
