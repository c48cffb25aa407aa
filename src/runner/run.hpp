// Serving runs from a runner directory: check the engine, open the log, claim the directory and
// run the worker until told to stop.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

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
  bool OutTerminal = false;        // Out is a terminal, where Ctrl-C shows as "^C"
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

// How long failing heartbeats or claims last before the runner's terminal shows the problem.
inline constexpr core::Duration kContactPatience = std::chrono::seconds(30);
// How many answers in a row that reject the worker token end serving.
inline constexpr int kRejectionsForGood = 3;

// Follows how the platform answers the worker and says what a person at the runner must know:
// a problem once it has lasted, and its end. Called from the worker's loop.
class ContactWatch {
 public:
  ContactWatch(std::function<void(const std::string&)> say, std::function<core::SysTime()> now);
  // One answer to a heartbeat or a claim. Returns the error that must end serving: a worker
  // token the platform has rejected kRejectionsForGood times in a row.
  std::optional<core::Error> answer(std::string_view call, const core::Status& st);

 private:
  std::function<void(const std::string&)> say_;
  std::function<core::SysTime()> now_;
  // Heartbeats and claims answer from threads of their own.
  std::mutex mu_;
  std::optional<core::SysTime> failingSince_;
  bool shown_ = false;
  int rejections_ = 0;
};

// What a finished run came to, for its status line.
std::string outcome(const worker::Event& e);
// The status line of a worker event, or empty for events that print none.
std::string statusLine(const worker::Event& e);

}  // namespace jelbo::runner
