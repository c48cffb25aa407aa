// The command tree, credential resolution and the one exit path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/cli.hpp"

namespace jelbo::cmd {

inline constexpr const char* kVersion = JELBO_VERSION;

// Builds the whole tree; --api and --token default to JELBO_API_URL and JELBO_TOKEN.
std::unique_ptr<CLI::App> newRootCmd(Cli& cli, Registry& reg);

// Fills in whatever address or token is still missing from the credential store. Never fails,
// never prints.
void resolveCredentials(Cli& cli);

// Parses `args` (without the program name), runs the chosen command and returns the exit
// status, having printed the one error line where one is due.
int execute(const std::vector<std::string>& args, Cli& cli);

}  // namespace jelbo::cmd
