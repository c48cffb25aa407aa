// The worker's seams and pure helpers: what New wires to the real world, and what tests replace
// to drive the loop's timing without waiting minutes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "worker/exec.hpp"
#include "worker/protocol.hpp"
#include "worker/worker.hpp"

namespace jelbo::net {
class HttpClient;
}

namespace jelbo::worker {

using TimePoint = std::chrono::steady_clock::time_point;

// Every timer of the worker reads and waits on one clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Waits until `t` or until ctx ends; false when ctx ended first.
  virtual bool sleepUntil(const core::Context& ctx, TimePoint t) const = 0;
};

// The monotonic clock of the machine.
std::shared_ptr<Clock> realClock();

// A run that an earlier process of this worker left on the engine.
struct LeftRun {
  std::string runId;
  std::optional<int> exitCode;  // the test container's, when it had ended
};

// The outside world as the worker sees it; every member left unset gets the real one.
struct Hooks {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<net::HttpClient> http;
  // Runs one job to its end (a container run by default).
  std::function<DoneIn(const RunEnv& env, const core::Context& ctx, const Job& job,
                       const std::string& workerId, const core::Logger& log)>
      runJob;
  // The engine's server version; an error means the engine is not usable.
  std::function<core::Result<std::string>(const core::Context& ctx)> serverVersion;
  // What the worker can isolate (uncached).
  std::function<SandboxState(const core::Context& ctx)> probe;
  // The runs whose containers carry the label (at most one entry per container).
  std::function<std::vector<LeftRun>(const core::Context& ctx, const std::string& label)> leftRuns;
  // Removes what the engine holds with the label.
  std::function<void(const core::Context& ctx, const std::string& label)> removeLabelled;
  // Removes the sandbox probes of processes that have ended; probes are shared by every process
  // on the engine.
  std::function<void(const core::Context& ctx)> removeEndedProbes;
  // Told after every heartbeat and claim ("heartbeat", "claim") how the platform answered, so
  // the worker's owner can show a problem that lasts. Unset: nobody is told.
  std::function<void(std::string_view call, const core::Status& answer)> contact;
};

core::Result<std::unique_ptr<Worker>> newWorker(Config cfg, core::Logger log, Hooks hooks);

// How long a run may take before the worker ends it: its own limit (at least 30 s) plus two
// minutes for pulling, starting and reporting.
std::chrono::seconds runDeadline(std::int64_t timeoutSeconds);

// The run a container belongs to, from the inspect template kLeftRunFormat; nothing when the
// container carries no usable run identifier.
inline constexpr const char* kLeftRunFormat =
    "{{index .Config.Labels \"space.jelbo.run\"}}\t{{.Name}}\t{{.State.Status}}\t"
    "{{.State.ExitCode}}";
std::optional<LeftRun> leftRunOf(std::string_view inspectOutput);

// Whether a run identifier from outside the claim (a label, a folder name) can stand in a path
// of the worker protocol as it is.
bool plainRunId(std::string_view id);

}  // namespace jelbo::worker
