// Registration of each command group into the tree.
#pragma once

#include "cmd/cli.hpp"

namespace jelbo::cmd {

void addClusterInstallCommands(CLI::App& root, Cli& cli, Registry& reg);  // cluster
void addExecCommand(CLI::App& root, Cli& cli, Registry& reg);             // exec
void addLoginCommands(CLI::App& root, Cli& cli, Registry& reg);           // login, logout
void addInfoCommands(CLI::App& root, Cli& cli, Registry& reg);            // whoami, status, can-i
void addClusterCommands(CLI::App& root, Cli& cli, Registry& reg);         // clusters, clusters get
void addAgentsCommands(CLI::App& root, Cli& cli, Registry& reg);  // agents enable|status|disable
void addImportCommands(CLI::App& root, Cli& cli, Registry& reg);  // import scan|link
void addTestCommands(CLI::App& root, Cli& cli, Registry& reg);    // test run|runs|preset
void addRunnerCommands(CLI::App& root, Cli& cli, Registry& reg);  // runner start|run
void addBundleCommands(CLI::App& root, Cli& cli, Registry& reg);  // bundle create|push|toolchains
void addTestAgentCommands(CLI::App& root, Cli& cli, Registry& reg);  // __test-agent (hidden)

}  // namespace jelbo::cmd
