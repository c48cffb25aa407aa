// The run worker: keeps the platform informed about this machine, claims runs up to its slot
// count, runs each in a container, enforces stop requests and drains on shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/log.hpp"

namespace jelbo::worker {

inline const core::Sentinel ErrMissingConfiguration{"missing required configuration"};

// What the worker tells its owner about runs; called from several run tasks at once.
struct Event {
  std::string Kind;  // "claimed", "pulling", "pulled" or "finished"
  std::string RunID;
  std::string Image;
  std::chrono::milliseconds Took{};  // "pulled": how long the pull took
  std::optional<int> ExitCode;
  std::string Error;
  bool TimedOut = false;
  bool Cancelled = false;
};

struct Config {
  std::string ServerURL;    // required; trailing slashes are removed
  std::string Token;        // required
  std::string CallbackURL;  // default: ServerURL
  std::string Dir;          // default: <temp>/jelbo-worker
  std::string Docker;       // default: "docker"
  std::string Network;      // container network for runs without sandbox
  std::string Version;
  std::string Sandbox;  // "off" turns the sandbox off
  std::string Self;     // the Linux build copied into containers; default: this executable
  std::vector<std::string> AgentArgs;  // default: {"run"}
  core::Duration Drain{};              // zero: no drain
  // Ended to stop at once (a second Ctrl-C): runs still going are ended without the stop's
  // grace period and what they made is removed before Run returns.
  core::Context Hurry;
  std::function<void(const Event&)> OnEvent;

  // Checks the required settings ("missing required configuration: JELBO_SERVER_URL,
  // JELBO_WORKER_TOKEN") and fills the defaults.
  core::Status Complete();
};

class Worker {
 public:
  virtual ~Worker() = default;
  // Serves until ctx ends and the drain is over; returns only after every run task has ended.
  virtual core::Status Run(const core::Context& ctx) = 0;
};

// Makes a worker from a completed configuration.
core::Result<std::unique_ptr<Worker>> New(Config cfg, core::Logger log);

}  // namespace jelbo::worker
