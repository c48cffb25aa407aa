// The command tree, credential resolution and the one exit path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/cli.hpp"

namespace jelbo::cmd {

// Builds the whole tree; --api and --token default to JELBO_API_URL and JELBO_TOKEN.
std::unique_ptr<CLI::App> newRootCmd(Cli& cli, Registry& reg);

// Builds as much of the tree as the command line `args` (without the program name) needs: the
// command it names with everything below it, or all of it where the answer shows the top level
// (the root's help, a name that is not a command, completing a first word, manual pages). Each
// command found in it is the one the whole tree holds.
std::unique_ptr<CLI::App> newRootCmd(Cli& cli, Registry& reg, const std::vector<std::string>& args);

// Fills in whatever address or token is still missing from the credential store. Never fails,
// never prints.
void resolveCredentials(Cli& cli);

// What follows an error that sign-in would mend (no address, a token the server refused) on the
// same line: the command that signs in, or what to change where the token came from elsewhere.
std::string signInHint(const Cli& cli, const core::Error& err);

// An error's text as the one error line shows it: control characters from flags, files or the
// platform escaped, while errors reported together (a join) keep one line each.
std::string errorLine(const core::Error& err);

// The exit status when standard output was closed by its reader: what a shell reports for a
// program that SIGPIPE ended, which is how such a program ends quietly elsewhere.
inline constexpr int kOutputClosedStatus = 141;

// Parses `args` (without the program name), runs the chosen command and returns the exit
// status, having printed the one error line where one is due. No exception leaves it.
int execute(const std::vector<std::string>& args, Cli& cli);

}  // namespace jelbo::cmd
