// Serving runs from a runner directory: check the engine, open the log, claim the directory and
// run the worker until told to stop.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "runner/detect.hpp"
#include "runner/dir.hpp"
#include "worker/worker.hpp"

namespace jelbo::runner {

inline constexpr core::Duration kDefaultDrain = std::chrono::minutes(5);

struct RunOptions {
  Dir Directory;
  std::ostream* Out = nullptr;     // status lines; none: silent
  std::ostream* Stderr = nullptr;  // log records here as well as in the log file
  std::string Version;
  core::Duration Drain{};  // 0: five minutes
  core::Context Hurry;     // ended to stop at once (worker::Config::Hurry)
  Detector Detect;
  std::function<core::SysTime()> Now;  // empty: the current time
  // Makes the worker; empty: worker::New. Tests give one that needs no platform.
  std::function<core::Result<std::unique_ptr<worker::Worker>>(worker::Config, core::Logger)>
      NewWorker;
};

core::Status Run(const core::Context& ctx, const RunOptions& o);

// What a finished run came to, for its status line.
std::string outcome(const worker::Event& e);
// The status line of a worker event, or empty for events that print none.
std::string statusLine(const worker::Event& e);

}  // namespace jelbo::runner
