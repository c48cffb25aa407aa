// A stateful stand-in for the platform's HTTP API, served on 127.0.0.1 for tests and the demo.
//
// It is written from the documented wire formats with plain JSON values, never from the client's
// own records, so a member spelled wrongly on the client side shows up as a failing test. All state
// lives behind one mutex; every method may be called from any thread while the server runs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace jelbo::testing {

using Json = nlohmann::json;

// The token every new double accepts until the test replaces it.
inline constexpr std::string_view kDefaultToken = "jlb_test_token";
inline constexpr std::string_view kDefaultTokenId = "tok-default";
// A fault count that never runs out.
inline constexpr int kAlways = -1;

// One request as it reached the double.
struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, still percent-encoded, without the query
  std::string query;  // the raw query string without "?", empty when there was none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;  // the status answered; 0 while in flight or when the connection was dropped

  // The first header of that name (compared without case), or empty.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The path with the "/api/v1" prefix removed (unchanged when it has none).
  std::string apiPath() const;
  // The decoded query parameters in the order sent.
  std::vector<std::pair<std::string, std::string>> queryParams() const;
  // The first decoded value of a query parameter, or nothing.
  std::optional<std::string> queryParam(std::string_view name) const;
  // The body parsed as JSON; a discarded value (is_discarded()) when it is not JSON.
  Json json() const;
};

// What a handler answers.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static Reply json(int status, const Json& body);
  // The platform's error body {"code": ..., "message": ...}.
  static Reply error(int status, std::string_view code, std::string_view message);
  static Reply empty(int status = 204);
};

// One scripted answer to a device-token poll.
struct DevicePoll {
  int httpStatus = 200;    // anything but 200 answers an error body with that status
  std::string status;      // the `status` member of a 200 answer ("pending", "slow_down", ...)
  int interval = 0;        // sent as `interval` when above 0
  std::string retryAfter;  // a Retry-After header when not empty
  // For "approved": the token to hand over instead of a freshly issued one (may be empty).
  std::optional<std::string> token;
};

// The device sign-in side of the platform.
struct DeviceFlowState {
  std::string verificationUri;          // sent as is; may be empty
  int interval = 1;                     // seconds, sent in the start answer
  std::chrono::seconds expiresIn{600};  // how long a code stays valid
  int approveAfterPolls = -1;           // approve on this poll (1 = first); -1: never
  std::optional<std::chrono::milliseconds> approveAfter;  // approve this long after the start
  std::vector<DevicePoll> script;  // consumed, one per poll, before the rules above

  struct Code {
    std::string deviceCode, userCode, clientName;
    std::chrono::steady_clock::time_point startedAt;
    std::chrono::system_clock::time_point expiresAt;
    int polls = 0;
    std::string outcome;  // "", "approved", "denied", "collected"
    std::string token, tokenId;
  };
  std::vector<Code> codes;  // in the order started
};

// An import scan of one cluster and what it found.
struct ImportState {
  Json scan;                     // the finished scan (ImportScan); `state` is the finished state
  int scanningPolls = 0;         // reads that still see "scanning" after a requested scan
  int pollsLeft = 0;             // countdown of the current scan
  std::vector<Json> candidates;  // ImportCandidate
  std::vector<Json> links;       // ImportLink
};

// A created or seeded test run and the steps it goes through when read.
struct RunState {
  Json run;                 // TestRun
  std::vector<Json> steps;  // members merged into `run` by each GET /test-runs/{id}, in order
  std::size_t nextStep = 0;

  // The worker side, for runs handed to workers (PlatformState::dispatchRuns).
  std::optional<Json> job;            // the job a claim hands out; its `token` is the run token
  std::string targetWorker;           // id of the only worker that may claim it; empty: any
  std::string claimedBy;              // id of the worker that claimed it; empty while queued
  bool stopRequested = false;         // cancelled on the platform: heartbeats ask to stop it
  std::vector<std::string> progress;  // messages the worker posted, in order
  std::optional<Json> done;           // the worker's run end report
  std::optional<Json> started;        // the agent's start request
  std::vector<Json> logChunks;        // log chunks the agent shipped, in the order received
  std::vector<Json> results;          // result cases the agent sent
  std::optional<Json> finish;         // the agent's finish request
};

// Everything the double knows. Plain data: tests may read and change it through withState().
struct PlatformState {
  std::map<std::string, std::string> tokens;  // valid API token -> token id
  std::vector<std::string> revokedTokenIds;   // in the order revoked

  Json me;  // Me
  Json health = {{"status", "ok"}};
  Json defaultPermission = {{"allowed", true}};
  std::map<std::string, Json> permissions;  // permission -> PermissionCheck
  std::vector<Json> permissionChecks;       // bodies of POST /me/can-i, in order

  DeviceFlowState device;

  std::size_t pageSize = 0;  // when above 0, no page holds more items than this

  std::vector<Json> clusters;                           // ClusterDetail
  std::map<std::string, Json> clusterSettings;          // cluster id -> ClusterSettings
  std::map<std::string, std::vector<Json>> joinTokens;  // cluster id -> JoinToken issued
  std::vector<std::string> revokedCredentials;          // cluster ids, in order
  // cluster id -> AgentRuntime, plus a private "polls" member that is never sent
  std::map<std::string, std::vector<Json>> agentRuntimes;
  std::map<std::string, std::string> agentRuntimeTokens;  // runtime token -> runtime id
  int connectRuntimesAfterPolls = -1;  // lists of runtimes after which new ones show connected

  std::vector<Json> deployments;                  // DeploymentRef
  std::map<std::string, std::vector<Json>> pods;  // deployment id -> Pod
  bool execRecorded = false;
  std::vector<std::string> execSubprotocols = {"jelbo.exec.v1"};
  std::vector<Json> execSessions;  // {id, deploymentId, clusterId, pod, input, ticket}

  std::map<std::string, ImportState> imports;  // cluster id -> import state

  std::vector<Json> suites;                         // TestSuiteRef
  std::vector<RunState> runs;                       // in the order created
  std::vector<Json> defaultRunSteps;                // steps of a new run without a queued script
  std::vector<std::vector<Json>> queuedRunScripts;  // taken by new runs, front first
  std::vector<Json> runRequests;                    // bodies of POST /test-runs

  std::vector<Json> presets;                 // TestPreset
  std::map<std::string, Json> presetBodies;  // key -> last body saved
  std::optional<Reply> presetRejection;      // answered to every PUT while set

  std::vector<Json> workerGroups;                   // TestWorkerGroup
  std::vector<Json> workers;                        // TestWorker
  std::map<std::string, std::string> workerTokens;  // worker id -> its current token
  bool canManageWorkers = true;                // false: creating workers and groups answers 403
  std::optional<Reply> workerCreateRejection;  // answered to every POST /test-workers while set

  // Runs created while this is set wait for a worker's claim instead of following steps. Each
  // gets a job made from jobTemplate plus its runId and a token of its own.
  bool dispatchRuns = false;
  Json jobTemplate;              // a job without runId and token (see initState for the default)
  std::vector<Json> heartbeats;  // {workerId, body} of every worker heartbeat, in order
  std::vector<Json> claims;      // {workerId, body} of every claim, in order

  // Files served outside the API by full path, such as "/cli/1.2.3/checksums.txt".
  std::map<std::string, std::string> downloads;

  int nextId = 1;  // shared counter behind generated ids
};

// Path parameters of a matched route, decoded, by the names in its pattern.
using PathParams = std::map<std::string, std::string>;
using RouteHandler = std::function<Reply(const RecordedRequest&, const PathParams&)>;

class PlatformDouble {
 public:
  PlatformDouble();
  ~PlatformDouble();
  PlatformDouble(const PlatformDouble&) = delete;
  PlatformDouble& operator=(const PlatformDouble&) = delete;

  // Listens on 127.0.0.1 (port 0: any free port) and serves from its own thread.
  void start(int port = 0);
  void stop();
  int port() const;
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // url() + "/api/v1"
  std::string apiURL() const;

  // Runs `f` with the state under the double's lock.
  void withState(const std::function<void(PlatformState&)>& f);
  // A copy of the whole state.
  PlatformState state() const;

  // --- requests seen -----------------------------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  void clearRequests();
  // Requests whose method matches ("" or "*" for any) and whose path matches `pathPattern`
  // (see failPath for the pattern rules).
  std::vector<RecordedRequest> requestsTo(std::string_view method,
                                          std::string_view pathPattern) const;
  // Called after each answer (status 0 when the connection was dropped), outside the lock.
  void onRequest(std::function<void(const RecordedRequest&)> observer);

  // --- faults --------------------------------------------------------------------------------
  // Patterns match the encoded path without the query, either whole ("/api/v1/clusters") or
  // below the API root ("/clusters"). "*" stands for any text within one segment, "**" for any
  // text at all. Method "" or "*" matches every method. A fault applies to the next `times`
  // matching requests (kAlways: every one) before authentication and routing.
  void failPath(std::string_view method, std::string_view pathPattern, int status, std::string body,
                std::optional<std::string> retryAfter = std::nullopt, int times = 1);
  // Same, with the platform's error body.
  void failPathWith(std::string_view method, std::string_view pathPattern, int status,
                    std::string_view code, std::string_view message, int times = 1);
  // Waits `delay` before handling matching requests normally.
  void delayPath(std::string_view method, std::string_view pathPattern,
                 std::chrono::milliseconds delay, int times = 1);
  // Drops the connection of matching requests without answering.
  void closePath(std::string_view method, std::string_view pathPattern, int times = 1);
  void clearFaults();

  // --- extension ------------------------------------------------------------------------------
  // Serves `method` on a full path pattern whose "{name}" segments match one segment each
  // ("/api/v1/test-agent/runs/{id}/start"). Routes added here win over the built-in ones and run
  // without the state lock (use withState inside). Unauthenticated routes skip the token check.
  void route(std::string_view method, std::string_view pattern, RouteHandler handler,
             bool authenticated = true);

  // --- tokens and identity --------------------------------------------------------------------
  void setTokens(std::map<std::string, std::string> tokenToId);
  void addToken(std::string token, std::string tokenId);
  void setMe(Json me);
  void setPermission(std::string permission, bool allowed, std::string reason = "",
                     std::string via = "");

  // --- device sign-in ---------------------------------------------------------------------------
  void scriptDevicePolls(std::vector<DevicePoll> polls);
  void approveDeviceAfterPolls(int polls);
  void approveDeviceAfter(std::chrono::milliseconds delay);
  void setVerificationUri(std::string uri);
  // Approves or refuses every code still waiting.
  void approveDevice();
  void denyDevice();

  // --- data
  // ---------------------------------------------------------------------------------------
  void setPageSize(std::size_t n);
  // Adds a cluster; missing members get sensible values (a 36-character id among them). Returns
  // the id.
  std::string addCluster(Json cluster);
  std::string addDeployment(Json deployment);
  void addPod(const std::string& deploymentId, Json pod);
  void setImport(const std::string& clusterId, ImportState import);
  // Adds a suite as a TestSuiteRef; returns the suite id.
  std::string addSuite(Json suiteRef);
  // Adds a run as it is; its steps apply when it is read.
  void addRun(Json run, std::vector<Json> steps = {});
  // Steps of the next run created by POST /test-runs.
  void queueRunScript(std::vector<Json> steps);
  void addPreset(Json preset);
  std::string addWorkerGroup(Json group);
  std::string addWorker(Json worker);
  // The worker's current token (empty when it has none).
  std::string workerToken(const std::string& workerId) const;
  // Hands new test runs to workers, with jobs made from `jobTemplate` (image, command, ...).
  void dispatchRunsToWorkers(Json jobTemplate);
  // Asks the worker running `runId` to stop it (the heartbeat's `stop` list and the agent's
  // cancel poll); false when there is no such run.
  bool cancelRun(const std::string& runId);
  // A copy of a run's state, when there is one.
  std::optional<RunState> run(const std::string& runId) const;
  // Serves `content` at `path` (outside the API, no token needed).
  void addDownload(std::string path, std::string content);

  // Demo data: a signed-in admin, clusters, a deployment with pods, a suite and a preset.
  void seedDemo();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Percent-decodes `text`; with `plusIsSpace` a "+" becomes a blank (query components).
std::string percentDecode(std::string_view text, bool plusIsSpace);
// Whether a path matches a fault or log pattern (see failPath).
bool pathMatches(std::string_view pattern, std::string_view path);
// An RFC 3339 UTC text of a time, such as 2026-03-01T14:05:00Z.
std::string rfc3339(std::chrono::system_clock::time_point t);

}  // namespace jelbo::testing
