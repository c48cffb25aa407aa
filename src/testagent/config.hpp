// The run configuration of the in-container test agent, read from the environment the worker
// sets, and the two text transformations applied to it: secret masking and argument splitting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "testagent/mask.hpp"

namespace jelbo::testagent {

inline const core::Sentinel ErrMissingEnvironment{"missing required environment"};
inline const core::Sentinel ErrEmptyCommand{"the test command is empty"};

// Looks up one environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// This process's environment.
EnvLookup processEnv();
// A lookup over NAME=VALUE entries; the last entry of a name counts.
EnvLookup listEnv(std::vector<std::string> entries);

struct Config {
  std::string CallbackURL;
  std::string RunID;
  std::string Token;
  std::string Command;
  bool Shell = true;
  std::string Format;
  std::string ResultsPath;
  std::string ResultsDir;
  std::string TestsDir;
  std::string Dir;  // the command's working directory; empty means the agent's own
  std::optional<std::chrono::seconds> Timeout;
  std::vector<std::string> SecretNames;
  std::string Version;
  std::vector<std::string> ArtifactPaths;
};

// The configuration from the environment, or ErrMissingEnvironment naming what is missing.
core::Result<Config> FromEnv(const EnvLookup& env, std::string version);

// Whether a variable is the agent's alone: its channel to the platform (the run token among
// them) and how it runs the command. The test command never sees these.
bool agentOnly(std::string_view name);

// The test command's environment: the agent's own (NAME=VALUE entries) without the agent's own
// variables, and JELBO_TESTS_DIR naming the tests directory.
std::vector<std::string> commandEnvironment(const std::vector<std::string>& agentEnv,
                                            const Config& cfg);

// Replaces every secret value in a text by bullets.
using Mask = std::function<std::string(std::string_view)>;

// The masking function for the values of the variables `names`, in every form secretForms
// derives from them.
Mask Redactor(const std::vector<std::string>& names, const EnvLookup& env);
// The masker behind Redactor, for `values` as well (the run token); nothing when no value is
// long enough to be masked.
std::shared_ptr<const Masker> secretMasker(const std::vector<std::string>& names,
                                           const EnvLookup& env,
                                           const std::vector<std::string>& values = {});

// The words of a command given without a shell (quotes, backslashes and $VAR expansion).
core::Result<std::vector<std::string>> SplitArgs(std::string_view command, const EnvLookup& env);

// Trims blanks, tabs, line breaks, vertical tabs and form feeds at both ends.
std::string_view trimSpace(std::string_view s);

}  // namespace jelbo::testagent
