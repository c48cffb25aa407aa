// Finding a container engine that answers, and how test containers reach a local server.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace jelbo::runner {

inline const core::Sentinel ErrNoEngine{"no container engine is available"};

// The name engines resolve to the host machine inside containers.
inline constexpr const char* kHostGateway = "host.docker.internal";

struct ExecOutput {
  std::string out;  // trimmed
  std::string err;  // trimmed
};

// Runs a command: its trimmed standard output and error, or the command's error. On failure
// the output is still given through `partial` when it is not null.
using RunnerFn = std::function<core::Result<ExecOutput>(
    const core::Context& ctx, const std::string& name, const std::vector<std::string>& args,
    ExecOutput* partial)>;
// The full path of a command on the search path.
using LookupFn = std::function<core::Result<std::string>(const std::string& name)>;

struct DetectedEngine {
  std::string Bin;      // the command as tried
  std::string Name;     // Bin with its first letter upper-cased
  std::string Version;  // the engine server's version
  std::string Arch;     // architecture of its Linux containers
};

struct Detector {
  RunnerFn Run;      // empty: ExecRunner
  LookupFn Lookup;   // empty: the process's PATH
  std::string GOOS;  // empty: this system

  // The first usable engine: `requested` alone, else docker then podman.
  core::Result<DetectedEngine> Detect(const core::Context& ctx, const std::string& requested) const;
};

// What to install or start on `goos`, given the problems found.
std::string InstallHelp(const std::string& goos, const std::vector<std::string>& problems);

// Runs the command and gives both outputs trimmed of surrounding white space.
core::Result<ExecOutput> ExecRunner(const core::Context& ctx, const std::string& name,
                                    const std::vector<std::string>& args, ExecOutput* partial);

// Runs a service tool; a failure carries the command line and its combined output.
core::Status RunExec(const core::Context& ctx, const std::string& name,
                     const std::vector<std::string>& args);

// The architecture named by an engine's "os/arch" text; empty when it is not a Linux one.
std::string archOf(const std::string& platform);

// How test containers reach a server on this machine: a network (Linux) or a callback URL
// (elsewhere); both empty for a server elsewhere.
std::pair<std::string, std::string> ContainerReach(const std::string& apiURL,
                                                   const std::string& goos);

// The operating system and architecture this program was built for, as Go names them.
std::string thisOS();
std::string thisArch();

}  // namespace jelbo::runner
