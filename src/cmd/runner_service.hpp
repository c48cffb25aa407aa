// The runner as a service of this machine (runner start --service, runner run --service) and
// the commands that look after an installed runner: status, stop, logs and uninstall.
#pragma once

#include <optional>
#include <string>

#include "cmd/cli.hpp"
#include "core/duration.hpp"
#include "runner/dir.hpp"

namespace jelbo::cmd {

// Adds runner status|stop|logs|uninstall to the runner group.
void addRunnerServiceCommands(CLI::App& group, Cli& cli, Registry& reg);

// The directory a service keeps its runner in: `chosen` (from --dir or JELBO_RUNNER_DIR) when
// given, else the system service's own directory for a system service, else the user's default.
// A system service's directory must be one its account can reach.
core::Result<runner::Dir> serviceDir(Cli& cli, const std::string& chosen);

// Creates the runner directory for a service and copies the test agent build into it; gives
// the copy's path, which the service runs from then on.
core::Result<std::string> prepareServiceDir(Cli& cli, const runner::Dir& dir,
                                            const std::string& testAgent);

// Copies this executable into the runner directory and installs the service that runs it.
core::Status runnerInstallService(Cli& cli, const runner::Dir& dir, core::Duration drain);

// Serves as the Windows service when the service manager started this process: the result, or
// nothing when the process should serve in the foreground instead.
std::optional<core::Status> serveAsWindowsService(Cli& cli, const runner::Dir& dir,
                                                  core::Duration drain);

}  // namespace jelbo::cmd
