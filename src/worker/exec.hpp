// Running one claimed job in a container through the engine's command line, optionally inside a
// sandbox (an internal network and an egress proxy container).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "worker/protocol.hpp"
#include "worker/worker.hpp"

namespace jelbo::worker {

inline const core::Sentinel ErrDockerFailed{"docker command failed"};

// The container engine command line ("docker", "podman" or a path). Secrets travel only in the
// child's environment, never in its arguments.
class Engine {
 public:
  explicit Engine(std::string bin) : bin_(std::move(bin)) {}
  const std::string& bin() const { return bin_; }

  // Runs the engine with `args`; `env` is the child's whole environment (baseEnv() when unset).
  // Gives trimmed standard output, or "docker command failed: docker <sub>: <stderr tail>".
  core::Result<std::string> output(const core::Context& ctx,
                                   const std::optional<std::vector<std::string>>& env,
                                   const std::vector<std::string>& args) const;
  // `version --format {{.Server.Version}}` with a 15-second deadline.
  core::Result<std::string> serverVersion(const core::Context& ctx) const;
  // Removes every container, network and volume carrying `label`; failures are ignored.
  void removeLabelled(const core::Context& ctx, const std::string& label) const;
  // Removes the probe networks (and their reach containers) of processes that have ended; a
  // live process's probe may be under way.
  void removeEndedProbes(const core::Context& ctx) const;
  // `rm -f id` under a 60-second deadline of its own.
  void remove(const std::string& id) const;
  // Called (from any thread) with the error of each command that failed because the engine
  // could not be reached at all; set before the engine is shared.
  void onUnreachable(std::function<void(const core::Error&)> f) { unreachable_ = std::move(f); }

 private:
  std::string bin_;
  std::function<void(const core::Error&)> unreachable_;
};

// Whether an engine command's standard error says the engine itself could not be reached (as
// opposed to a refusal of the command).
bool engineUnreachable(std::string_view stderrText);

// The environment every engine command gets: HOME, PATH, USER, TMPDIR, XDG_RUNTIME_DIR and the
// DOCKER_* variables of this process.
std::vector<std::string> baseEnv();

// What the worker can isolate: Level is "hardened" or "reduced".
struct SandboxState {
  std::string Engine;
  std::string Level;
  std::string Note;
};

// The probe itself (no caching): tries to make an internal network and to keep it away from this
// machine, with firewall rules or, where it cannot add them, by proving that the engine does.
// `self` is the agent executable (cfg.Self, else this executable, when empty).
SandboxState probeSandbox(const core::Context& ctx, const Config& cfg, const Engine& engine,
                          const std::string& self = {});

// What executing one run needs from the worker.
struct RunEnv {
  const Config* cfg = nullptr;
  const Engine* engine = nullptr;
  std::string self;  // the agent executable copied into the container
  // The cached sandbox state (the worker keeps it for 5 minutes).
  std::function<SandboxState(const core::Context&)> sandboxStatus;
  // Posts a progress message; failures are ignored.
  std::function<void(const core::Context&, const std::string& message)> progress;
  // Ended when the worker must stop at once: a run then ends its container without a grace
  // period.
  core::Context hurry;
  // How long a stopped run's container gets to end after `stop`, and again after `rm -f`.
  std::chrono::milliseconds endWait = std::chrono::seconds(60);
};

// Runs `job` to its end under ctx (the run's own context) and gives its end report.
DoneIn runContainer(const RunEnv& env, const core::Context& ctx, const Job& job,
                    const std::string& workerId, const core::Logger& log);

}  // namespace jelbo::worker
