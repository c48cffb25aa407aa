// Registration of each command group into the tree.
#pragma once

#include "cmd/cli.hpp"

namespace jelbo::cmd {

void addLoginCommands(CLI::App& root, Cli& cli, Registry& reg);      // login, logout
void addInfoCommands(CLI::App& root, Cli& cli, Registry& reg);       // whoami, status, can-i
void addTestAgentCommands(CLI::App& root, Cli& cli, Registry& reg);  // __test-agent (hidden)

}  // namespace jelbo::cmd
