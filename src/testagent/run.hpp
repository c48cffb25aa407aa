// One test run inside its container: start report, test files, the supervised command with
// its output shipped, results, artifacts and the finish report.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>

#include "core/context.hpp"
#include "core/error.hpp"
#include "net/http.hpp"
#include "sys/process.hpp"
#include "testagent/config.hpp"
#include "testagent/report.hpp"
#include "testagent/results.hpp"

namespace jelbo::testagent {

// What a run uses from the outside world, and its pacing (tests shorten the intervals).
struct RunOptions {
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<sys::ProcessRunner> runner;
  EnvLookup env;
  std::ostream* out = nullptr;  // echo of the "stdout" and "agent" streams
  std::ostream* err = nullptr;  // echo of "stderr" and the agent's own complaints
  ClientOptions client;
  std::chrono::milliseconds heartbeatEvery{10000};
  std::chrono::milliseconds heartbeatTimeout{15000};
  std::chrono::milliseconds killAfter{10000};
  std::chrono::milliseconds shipEvery{1000};
  // How long output may keep flowing from what the command left running after it ended.
  std::chrono::milliseconds drainGrace{5000};
  // How long what the command left running may take to end when asked, before it is killed.
  std::chrono::milliseconds leftoverGrace{2000};
  std::chrono::milliseconds reportTimeout{120000};
  // How much of the command's output may wait for the platform before the agent stops reading
  // it (and the command waits on its full pipe).
  std::size_t maxUnshipped = Logs::kMaxUnshipped;
  // Whether the terminate and interrupt signals stop the command.
  bool handleSignals = true;
};

// Fills unset members with the real implementations and this process's streams.
RunOptions defaultRunOptions();

struct ExecResult {
  int exitCode = 0;
  bool timedOut = false;
  bool cancelled = false;
  std::optional<core::Error> startErr;
};

// Starts and supervises the command; stops it on the time limit, a cancel request or a signal.
// Whatever the command started, in its group or not, is ended with it: after a stop, and once
// the command has ended (after a grace period while it still holds the output open).
ExecResult execute(const core::Context& ctx, const Config& cfg, Client& client, Logs& logs,
                   GoCollector* collector, const RunOptions& opts);

// Reads some bytes of one output stream of the command; 0 at its end.
using ReadOutput = std::function<core::Result<std::size_t>(std::span<char>)>;

// Copies one output stream of the command into the log as `stream`: whole lines at a time,
// each line through the collector when there is one, reading only while the log has room. A line
// longer than a read piece goes to the log in parts, cut where its secrets are masked as in the
// whole line; the collector gets such a line whole (up to 16 MiB; longer ones are shown as they are
// and counted unread).
void pumpOutput(const ReadOutput& read, const std::string& stream, Logs& logs,
                GoCollector* collector);

// The whole run; returns the process exit code.
int Run(const core::Context& ctx, Config cfg, const RunOptions& opts);

// The exit code for a process result: its code, 128 after a signal, 127 when it is unknown.
int exitCodeOf(const core::Result<sys::ExitStatus>& r);

}  // namespace jelbo::testagent
