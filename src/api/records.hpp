// Records the platform's HTTP API exchanges with the client. Member names on the wire are
// exactly the field names below; nullable members are optionals.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace jelbo::api {

using core::Json;
using Labels = std::map<std::string, std::string>;

struct Me {
  std::string userId, name, email, orgId, orgRole;
};

struct Cluster {
  std::string id, name;
};

// Only the name is always sent. An empty cloud, region, tier or label map is left out, so this
// record cannot express "set it to empty" for those. environmentId is an optional and can.
struct ClusterInput {
  std::string name, cloud, region, tier;
  Labels labels;
  std::optional<std::string> environmentId;
};

struct ClusterOperator {
  std::string version;
  // Flags and numbers carry initializers because decoding leaves a missing member alone; without
  // them the field would hold an indeterminate value.
  bool online = false;
};
struct ClusterConnection {
  std::string state;
};
struct ClusterUsage {
  std::string kubernetesVersion;
  int64_t nodesTotal = 0, nodesReady = 0;
};

struct ClusterDetail {
  std::string id, name, cloud, region, tier;
  Labels labels;
  bool paused = false;
  std::optional<std::string> Environment;  // "environmentId" on the wire
  std::string health;
  // The underscore avoids the C++ keyword; the wire member is "operator". A reply without the
  // member leaves the nested record at its own defaults.
  ClusterOperator operator_;
  ClusterConnection connection;
  ClusterUsage usage;
};

// The one record here with a raw JSON member. Decoding sets that member to null when the reply
// lacks it, while the other two follow the common rule.
struct ClusterSettings {
  Json namespaces;  // kept verbatim and sent back unchanged, null included
  std::string secretsProvider;
  bool agentSandboxes = false;
};

struct JoinToken {
  // Times are kept as the text received, here and in the other records; nothing in these decoders
  // parses or checks them.
  std::string id, token, expiresAt;
};

struct AgentRuntimeToken {
  std::string runtimeId, token, expiresAt;
};

struct AgentRuntime {
  std::string id, createdAt;
  bool revoked = false, connected = false;
  // Unset when the reply has null or no such member, which keeps "no value" apart from an empty
  // string.
  std::optional<std::string> lastConnectedAt;
  std::string version, isolation;
  bool selfTestPassed = false;
  std::string selfTestDetail;
  int64_t slotsTotal = 0, inFlight = 0;
};

struct PermissionCheck {
  // Starts as false, so a reply that lacks the member reads as not allowed.
  bool allowed = false;
  std::string reason, via;
};

// Only encoded, never decoded. The id is left out when empty, while kind and label are always
// sent.
struct ScopeRef {
  std::string kind, id, label;
};

struct Deployment {
  std::string id, name;
};
using DeploymentRef = Deployment;

struct Pod {
  std::string clusterId, name, status;
};

struct ExecInput {
  std::string container;
  // Sent as a JSON array with one element per string, so no quoting or splitting takes place here.
  // An empty list is left out.
  std::vector<std::string> command;
  bool tty = false;
  std::string reason;
};

struct ExecSession {
  std::string id;
  bool recorded = false;
};
struct ExecTicket {
  ExecSession session;
  std::string ticket, streamPath;
  std::vector<std::string> subprotocols;
};

struct ExecStatus {
  std::string reason;
  // Optional because 0 is a meaningful exit code: an unset value means that none was reported.
  std::optional<int64_t> exitCode;
  std::string message;
};

struct ImportObjectCount {
  std::string kind;
  int64_t count = 0;
};
struct ImportToolError {
  // namespace_ has the underscore only because of the C++ keyword; the decoders read it from
  // "namespace".
  std::string message, reason, namespace_;
};
struct ImportCounts {
  int64_t total = 0, importable = 0, imported = 0, remaining = 0;
};
struct ImportTool {
  std::string tool, namespace_, version;
  std::vector<ImportObjectCount> objects;
  std::vector<std::string> clusters;
  // Test whether this is set before using it; null or a missing member leaves it unset.
  std::optional<ImportToolError> error;
  bool truncated = false;
  std::string scannedAt;
  ImportCounts counts;
};
struct ImportScan {
  std::string clusterId, state;
  bool enabled = false;
  std::optional<std::string> requestedScanId, requestedAt, scannedAt;
  std::vector<ImportTool> tools;
};

struct ImportTarget {
  // Both may be unset on their own, whereas display and namespace_ fall back to an empty string.
  std::optional<std::string> clusterId, clusterName;
  std::string display, namespace_;
};
struct ImportFinding {
  std::string code, severity, message;
};
struct ImportCandidate {
  std::string key, tool, name, sourceLine;
  ImportTarget target;
  std::string status, note;
  std::vector<ImportFinding> findings;
  bool selectedByDefault = false;
  std::optional<std::string> deploymentId;
};

struct ImportLink {
  std::string destination, spokeClusterId, spokeName, setBy, setAt;
};

struct TestSuite {
  std::string id, name, appId;
};
struct TestSuiteRef {
  TestSuite suite;
  std::string appName;
  bool canRun = false;
};

// suiteIds and deploymentId are always sent, even when empty; the other members are left out when
// empty.
struct TestRunInput {
  std::vector<std::string> suiteIds;
  std::string deploymentId, targetKind, targetId;
  std::map<std::string, std::string> env;
  std::string label;
  std::vector<std::string> targets;
};

struct TestRun {
  std::string id, suiteId, suiteName, batchId, deploymentId;
  std::string status, message;
  // These start at 0, so a count the server did not send cannot be told from a real zero.
  int64_t passed = 0, failed = 0, skipped = 0, errored = 0;
  std::string targetKind, targetName, workerName;
  std::string queuedAt, createdAt;

  // Whether the run has ended (any status but queued, starting and running).
  bool Finished() const;
};

struct TestRunsStarted {
  std::string batchId;
  std::vector<TestRun> runs;
  // Strings, not runs: these entries are separate from the runs above and are not counted in them.
  std::vector<std::string> skipped;
};

struct TestPreset {
  std::string key, name, description, tool, source, createdByName;
};

struct TestWorkerGroup {
  std::string id, name, description;
};

struct TestWorker {
  std::string id, groupId, name, description;
  int64_t slots = 0;
  bool enabled = false, online = false;
  int64_t busy = 0;
  std::string hostname, os, arch, version;
  std::optional<std::string> lastSeenAt;
  Labels labels;
  bool ownerOnly = false;
};

// The token sits beside the worker and not inside it, so the workers in a TestWorkerList have no
// field for one.
struct TestWorkerWithToken {
  TestWorker worker;
  std::string token;
};

struct TestWorkerList {
  std::vector<TestWorkerGroup> groups;
  std::vector<TestWorker> workers;
  bool canManage = false;
};

// Decoding (missing or null members keep their zero value; unknown members are ignored).
void from_json(const Json& j, Me& v);
// The overloads live in the namespace of the records so that the JSON library finds them by
// argument-dependent lookup. A new record needs its declaration here, and its decoder must name
// each field, since a field left out there silently keeps its default.
void from_json(const Json& j, Cluster& v);
void from_json(const Json& j, ClusterOperator& v);
void from_json(const Json& j, ClusterConnection& v);
void from_json(const Json& j, ClusterUsage& v);
void from_json(const Json& j, ClusterDetail& v);
void from_json(const Json& j, ClusterSettings& v);
void from_json(const Json& j, JoinToken& v);
void from_json(const Json& j, AgentRuntimeToken& v);
void from_json(const Json& j, AgentRuntime& v);
void from_json(const Json& j, PermissionCheck& v);
void from_json(const Json& j, Deployment& v);
void from_json(const Json& j, Pod& v);
void from_json(const Json& j, ExecSession& v);
void from_json(const Json& j, ExecTicket& v);
void from_json(const Json& j, ExecStatus& v);
void from_json(const Json& j, ImportObjectCount& v);
void from_json(const Json& j, ImportToolError& v);
void from_json(const Json& j, ImportCounts& v);
void from_json(const Json& j, ImportTool& v);
void from_json(const Json& j, ImportScan& v);
void from_json(const Json& j, ImportTarget& v);
void from_json(const Json& j, ImportFinding& v);
void from_json(const Json& j, ImportCandidate& v);
void from_json(const Json& j, ImportLink& v);
void from_json(const Json& j, TestSuite& v);
void from_json(const Json& j, TestSuiteRef& v);
void from_json(const Json& j, TestRun& v);
void from_json(const Json& j, TestRunsStarted& v);
void from_json(const Json& j, TestPreset& v);
void from_json(const Json& j, TestWorkerGroup& v);
void from_json(const Json& j, TestWorker& v);
void from_json(const Json& j, TestWorkerWithToken& v);
void from_json(const Json& j, TestWorkerList& v);

// Encoding of what the client sends, members in record order, empty ones left out where the
// record says so.
void to_json(Json& j, const ClusterInput& v);
// Input records have only this direction, so a reply cannot be decoded into one.
void to_json(Json& j, const ScopeRef& v);
void to_json(Json& j, const ExecInput& v);
void to_json(Json& j, const TestRunInput& v);

}  // namespace jelbo::api
