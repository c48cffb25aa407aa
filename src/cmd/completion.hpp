// Shell completion: the scripts for bash, zsh, fish and PowerShell, and the hidden entry point
// they call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cmd/cli.hpp"

namespace jelbo::cmd {

// The hidden command the scripts run with the words being completed after a "--".
inline constexpr const char* kCompleteCommand = "__complete";

// Adds `completion <shell>` and the hidden completion entry point. `resolve` fills in the
// address and token the way the root does, for command lines that name their own.
void addCompletionCommands(CLI::App& root, Cli& cli, Registry& reg,
                           std::function<void(Cli&)> resolve);

// The completion script for "bash", "zsh", "fish" or "powershell".
core::Result<std::string> completionScript(const std::string& shell);

// One word a shell may offer, with what it means (empty when nothing is worth saying).
struct Candidate {
  std::string value, description;
  bool operator==(const Candidate&) const = default;
};

// Where the shell's own completion of file or directory names serves better than a list.
enum class Paths { None, Files, Directories };

struct Completion {
  std::vector<Candidate> candidates;
  Paths paths = Paths::None;  // not None: the shell completes names on disk instead
  std::string word;           // then the word being typed, as the shell reads it
};

// What may stand in the last of `words` (the words after the program name as typed, quotes and
// escapes included; the last one is the word being typed and may be empty). Names the platform
// holds are asked for within a short time limit; any failure, or no token, leaves them out.
Completion complete(const CLI::App& root, Cli& cli, const std::vector<std::string>& words,
                    const std::function<void(Cli&)>& resolve);

}  // namespace jelbo::cmd
