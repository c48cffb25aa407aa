// The worker's own JSON-over-HTTPS protocol with the platform: heartbeats, claims, progress
// messages and run end reports, all POSTed under <server>/api/v1/test-worker with the worker
// token.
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

namespace jelbo::net {
class HttpClient;
}

namespace jelbo::worker {

inline const core::Sentinel ErrWorkerTokenRejected{
    "the server rejected the worker token — check JELBO_WORKER_TOKEN, or rotate it on the "
    "Workers page"};
inline const core::Sentinel ErrUnexpectedStatus{"unexpected status"};

// The payload of a failure whose answer asked to be left alone for a while (a 429 or 503 with
// Retry-After): nothing is sent again before `wait` has passed, within the caller's own caps.
struct RetryAfter {
  std::chrono::seconds wait;
};

struct HeartbeatIn {
  std::string hostname;
  std::string os;
  std::string arch;
  std::string version;
  std::string dockerVersion;
  std::string sandboxEngine;  // left out when empty
  std::string sandboxLevel;   // left out when empty
  std::string sandboxNote;    // left out when empty
  int cpus = 0;
  std::int64_t memoryMb = 0;
  std::vector<std::string> running;  // never null on the wire
};

struct HeartbeatOut {
  std::string workerId;
  std::string name;
  std::string group;
  int slots = 0;
  bool enabled = false;
  std::vector<std::string> stop;
};

struct EnvVar {
  std::string name;
  std::string value;
};

struct EgressHost {
  std::string host;
  std::vector<int> ports;  // empty means 443
};

// One run to execute, as a claim hands it out.
struct Job {
  std::string runId;
  std::string token;
  std::string image;
  std::string dockerConfigJson;
  std::string command;
  bool shell = false;
  std::string workingDir;
  std::vector<EnvVar> env;
  std::vector<std::string> secretEnvNames;
  std::string resultsFormat;
  std::string resultsPath;
  std::int64_t timeoutSeconds = 0;
  std::string cpus;
  std::int64_t memoryBytes = 0;
  std::string sandbox;
  std::vector<EgressHost> egressHosts;
};

// The end of a run as reported to the platform.
struct DoneIn {
  std::optional<int> exitCode;  // null on the wire when absent
  std::string error;            // left out when empty
  bool timedOut = false;        // left out when false
  bool cancelled = false;       // left out when false
};

// JSON forms (member names exactly as on the wire).
std::string encodeHeartbeatIn(const HeartbeatIn& in);
std::string encodeDoneIn(const DoneIn& in);
core::Result<HeartbeatOut> decodeHeartbeatOut(std::string_view body);
core::Result<std::vector<Job>> decodeClaimOut(std::string_view body);

// The protocol client; holds no mutable state once made, so any thread may use it.
class ProtocolClient {
 public:
  // Waits `d` or until ctx ends; false when ctx ended first. Tests shorten the retry waits.
  using Sleep = std::function<bool(const core::Context& ctx, std::chrono::nanoseconds d)>;
  // Reads a successful, non-empty reply body.
  using Decoder = std::function<core::Status(std::string_view body)>;

  // `server` is the platform address (trailing slashes are dropped); requests go below its
  // /api/v1/test-worker and time out after 30 seconds each. `sleep` waits between retries.
  ProtocolClient(std::string server, std::string token,
                 std::shared_ptr<net::HttpClient> http = nullptr, Sleep sleep = nullptr);

  core::Result<HeartbeatOut> heartbeat(const core::Context& ctx, const HeartbeatIn& in) const;
  core::Result<std::vector<Job>> claim(const core::Context& ctx, int free) const;
  // Best effort: the caller ignores the error.
  core::Status progress(const core::Context& ctx, const std::string& runId,
                        const std::string& message) const;
  // Retried up to `attempts` times with waits of 1, 2, 4 ... 30 seconds, longer where an answer
  // asks for it (never beyond 30 seconds).
  core::Status done(const core::Context& ctx, const std::string& runId, const DoneIn& in,
                    int attempts = 8) const;

  // One POST of the JSON `body` to base + path; `out` (when set) reads a non-empty success
  // reply. A 401 gives ErrWorkerTokenRejected itself, other failures wrap ErrUnexpectedStatus
  // (with a RetryAfter payload when the answer asked for a pause).
  core::Status post(const core::Context& ctx, const std::string& path, const std::string& body,
                    const Decoder& out = nullptr) const;
  // post, repeated up to `attempts` times until it succeeds or fails for good.
  core::Status postRetry(const core::Context& ctx, const std::string& path, const std::string& body,
                         const Decoder& out, int attempts) const;

  const std::string& base() const { return base_; }

 private:
  std::string base_;
  std::string token_;
  std::shared_ptr<net::HttpClient> http_;
  Sleep sleep_;
};

// How much of a failed reply's body an error quotes.
inline constexpr std::size_t kQuotedBody = 300;
// The body trimmed, and cut to kQuotedBody bytes (on a character boundary) with its full size.
std::string quotedBody(std::string_view body);

// Whether retrying cannot cure the error (a 400, 403, 404 or 422 answer).
bool isFinal(const core::Error& err);

}  // namespace jelbo::worker
