// Running one claimed job in a container through the engine's command line, optionally inside a
// sandbox (an internal network and an egress proxy container).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"
#include "worker/protocol.hpp"
#include "worker/worker.hpp"

namespace jelbo::worker {

// What the worker can isolate: Level is "hardened" or "reduced".
struct SandboxState {
  std::string Engine;
  std::string Level;
  std::string Note;
};

// The probe itself (no caching): tries to make an internal network and to keep it away from this
// machine, with firewall rules or, where it cannot add them, by proving that the engine does.
// `self` is the agent executable (cfg.Self, else this executable, when empty).
SandboxState probeSandbox(const core::Context& ctx, const Config& cfg, const engine::Engine& engine,
                          const std::string& self = {});

// What executing one run needs from the worker.
struct RunEnv {
  const Config* cfg = nullptr;
  const engine::Engine* engine = nullptr;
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
  // Takes the run's end report as soon as it is known, before the run's containers, sandbox and
  // staging directory are removed; when unset (or not called), the report is what the run
  // returns.
  std::function<void(const DoneIn& report)> ended;
};

// Runs `job` to its end under ctx (the run's own context) and gives its end report.
DoneIn runContainer(const RunEnv& env, const core::Context& ctx, const Job& job,
                    const std::string& workerId, const core::Logger& log);

}  // namespace jelbo::worker
