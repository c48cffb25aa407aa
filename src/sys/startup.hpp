// What a program of ours does first: the process-wide settings the rest relies on, and its
// arguments and environment in UTF-8.
#pragma once

#include <string>
#include <vector>

#include "core/env.hpp"

namespace jelbo::sys {

// Process-wide settings made once at start: a static program never loads another system's
// name-service modules and takes broken pipes as write errors rather than signals (POSIX); the
// console shows output as UTF-8 (Windows).
void prepareProcess();

// The arguments after the program's name, in UTF-8 (on Windows from the wide command line,
// since argv holds them in the machine's ANSI code page).
std::vector<std::string> arguments(int argc, char** argv);

// This process's environment as a lookup, in UTF-8 (on Windows names match without regard to
// case, as the system does).
core::Env processEnvironment();

}  // namespace jelbo::sys
