/*
 * Turns JSON replies into records and the client's input records into JSON. The JSON library picks
 * the from_json or to_json overload by argument type, so a record that holds other records, such
 * as a list of runs, is decoded through the overloads of its parts. Decoding goes through the
 * local readMember, which insists on an object before it hands over to the core reader; the MEMBER
 * macro takes the C++ field name as the wire name. Encoding starts from an empty object and either
 * always sets a member or leaves it out when it is empty. No state is kept between calls.
 */
#include "api/records.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace jelbo::api {

// Reads one member of a record. A record is a JSON object: anything else in its place is a
// decoding failure, never an empty record.
template <class T>
void readMember(const Json& j, const char* name, T& out) {
  // Checked on every member, so a decoder given the wrong kind of value throws at its first
  // member. An array in place of a record gives "expected a JSON object, got array".
  if (!j.is_object())
    throw std::runtime_error(fmt::format("expected a JSON object, got {}", j.type_name()));
  // The core:: prefix matters: without it the call could resolve to this template itself.
  core::readMember(j, name, out);
}

// Reads the member of the same name as the field.
#define MEMBER(field) readMember(j, #field, v.field)

bool TestRun::Finished() const {
  // The test is by exclusion, so a status this client has never heard of counts as finished, and
  // so does an empty one. A new in-progress status on the server has to be added here, or code
  // that waits for a run would stop early.
  return status != "queued" && status != "starting" && status != "running";
}

void from_json(const Json& j, Me& v) {
  // The macro turns the field into its wire name, so renaming a field in the header also changes
  // which member is read.
  MEMBER(userId);
  MEMBER(name);
  MEMBER(email);
  MEMBER(orgId);
  MEMBER(orgRole);
}

void from_json(const Json& j, Cluster& v) {
  MEMBER(id);
  MEMBER(name);
}

void from_json(const Json& j, ClusterOperator& v) {
  MEMBER(version);
  MEMBER(online);
}

void from_json(const Json& j, ClusterConnection& v) {
  MEMBER(state);
}

void from_json(const Json& j, ClusterUsage& v) {
  MEMBER(kubernetesVersion);
  MEMBER(nodesTotal);
  MEMBER(nodesReady);
}

void from_json(const Json& j, ClusterDetail& v) {
  MEMBER(id);
  MEMBER(name);
  MEMBER(cloud);
  MEMBER(region);
  MEMBER(tier);
  MEMBER(labels);
  MEMBER(paused);
  // Spelled out because the field and the wire member have different names, which MEMBER cannot
  // express.
  readMember(j, "environmentId", v.Environment);
  MEMBER(health);
  // "operator" is a C++ keyword, so the field carries an underscore that must not reach the wire
  // name.
  readMember(j, "operator", v.operator_);
  MEMBER(connection);
  MEMBER(usage);
}

void from_json(const Json& j, ClusterSettings& v) {
  // A value that is not an object skips this block and then throws at the first MEMBER below,
  // which gives the usual error.
  if (j.is_object()) {
    auto it = j.find("namespaces");
    // Read by hand so that a missing member becomes an explicit null and a present one is copied
    // whole, whatever its type.
    v.namespaces = it == j.end() ? Json(nullptr) : *it;
  }
  MEMBER(secretsProvider);
  MEMBER(agentSandboxes);
}

void from_json(const Json& j, JoinToken& v) {
  MEMBER(id);
  MEMBER(token);
  MEMBER(expiresAt);
}

void from_json(const Json& j, AgentRuntimeToken& v) {
  MEMBER(runtimeId);
  MEMBER(token);
  MEMBER(expiresAt);
}

void from_json(const Json& j, AgentRuntime& v) {
  MEMBER(id);
  MEMBER(createdAt);
  MEMBER(revoked);
  MEMBER(connected);
  MEMBER(lastConnectedAt);
  MEMBER(version);
  MEMBER(isolation);
  MEMBER(selfTestPassed);
  MEMBER(selfTestDetail);
  MEMBER(slotsTotal);
  MEMBER(inFlight);
}

void from_json(const Json& j, PermissionCheck& v) {
  MEMBER(allowed);
  MEMBER(reason);
  MEMBER(via);
}

void from_json(const Json& j, Deployment& v) {
  MEMBER(id);
  MEMBER(name);
}

void from_json(const Json& j, Pod& v) {
  MEMBER(clusterId);
  MEMBER(name);
  MEMBER(status);
}

void from_json(const Json& j, ExecSession& v) {
  MEMBER(id);
  MEMBER(recorded);
}

void from_json(const Json& j, ExecTicket& v) {
  MEMBER(session);
  MEMBER(ticket);
  MEMBER(streamPath);
  MEMBER(subprotocols);
}

void from_json(const Json& j, ExecStatus& v) {
  MEMBER(reason);
  MEMBER(exitCode);
  MEMBER(message);
}

void from_json(const Json& j, ImportObjectCount& v) {
  MEMBER(kind);
  MEMBER(count);
}

void from_json(const Json& j, ImportToolError& v) {
  MEMBER(message);
  MEMBER(reason);
  // The keyword "namespace" cannot be a field name, so here too the wire name is given by hand.
  readMember(j, "namespace", v.namespace_);
}

void from_json(const Json& j, ImportCounts& v) {
  MEMBER(total);
  MEMBER(importable);
  MEMBER(imported);
  MEMBER(remaining);
}

void from_json(const Json& j, ImportTool& v) {
  MEMBER(tool);
  readMember(j, "namespace", v.namespace_);
  MEMBER(version);
  // Lists, the optional error and the counts decode through the overloads for ImportObjectCount,
  // ImportToolError and ImportCounts above.
  MEMBER(objects);
  MEMBER(clusters);
  MEMBER(error);
  MEMBER(truncated);
  MEMBER(scannedAt);
  MEMBER(counts);
}

void from_json(const Json& j, ImportScan& v) {
  MEMBER(clusterId);
  MEMBER(state);
  MEMBER(enabled);
  MEMBER(requestedScanId);
  MEMBER(requestedAt);
  MEMBER(scannedAt);
  MEMBER(tools);
}

void from_json(const Json& j, ImportTarget& v) {
  MEMBER(clusterId);
  MEMBER(clusterName);
  MEMBER(display);
  readMember(j, "namespace", v.namespace_);
}

void from_json(const Json& j, ImportFinding& v) {
  MEMBER(code);
  MEMBER(severity);
  MEMBER(message);
}

void from_json(const Json& j, ImportCandidate& v) {
  MEMBER(key);
  MEMBER(tool);
  MEMBER(name);
  MEMBER(sourceLine);
  MEMBER(target);
  MEMBER(status);
  MEMBER(note);
  MEMBER(findings);
  MEMBER(selectedByDefault);
  MEMBER(deploymentId);
}

void from_json(const Json& j, ImportLink& v) {
  MEMBER(destination);
  MEMBER(spokeClusterId);
  MEMBER(spokeName);
  MEMBER(setBy);
  MEMBER(setAt);
}

void from_json(const Json& j, TestSuite& v) {
  MEMBER(id);
  MEMBER(name);
  MEMBER(appId);
}

void from_json(const Json& j, TestSuiteRef& v) {
  MEMBER(suite);
  MEMBER(appName);
  MEMBER(canRun);
}

void from_json(const Json& j, TestRun& v) {
  MEMBER(id);
  MEMBER(suiteId);
  MEMBER(suiteName);
  MEMBER(batchId);
  MEMBER(deploymentId);
  MEMBER(status);
  MEMBER(message);
  MEMBER(passed);
  MEMBER(failed);
  MEMBER(skipped);
  MEMBER(errored);
  MEMBER(targetKind);
  MEMBER(targetName);
  MEMBER(workerName);
  MEMBER(queuedAt);
  MEMBER(createdAt);
}

void from_json(const Json& j, TestRunsStarted& v) {
  MEMBER(batchId);
  MEMBER(runs);
  // A list of strings here, whereas the member of the same name in TestRun is a number.
  MEMBER(skipped);
}

void from_json(const Json& j, TestPreset& v) {
  MEMBER(key);
  MEMBER(name);
  MEMBER(description);
  MEMBER(tool);
  MEMBER(source);
  MEMBER(createdByName);
}

void from_json(const Json& j, TestWorkerGroup& v) {
  MEMBER(id);
  MEMBER(name);
  MEMBER(description);
}

void from_json(const Json& j, TestWorker& v) {
  MEMBER(id);
  MEMBER(groupId);
  MEMBER(name);
  MEMBER(description);
  MEMBER(slots);
  MEMBER(enabled);
  MEMBER(online);
  MEMBER(busy);
  MEMBER(hostname);
  MEMBER(os);
  MEMBER(arch);
  MEMBER(version);
  MEMBER(lastSeenAt);
  MEMBER(labels);
  MEMBER(ownerOnly);
}

void from_json(const Json& j, TestWorkerWithToken& v) {
  MEMBER(worker);
  MEMBER(token);
}

void from_json(const Json& j, TestWorkerList& v) {
  MEMBER(groups);
  MEMBER(workers);
  MEMBER(canManage);
}

#undef MEMBER

namespace {

// Sets j[name] unless the value is empty.
template <class T>
void putUnlessEmpty(Json& j, const char* name, const T& value) {
  // Works for strings, maps and vectors alike, as it needs only empty(). Numbers and flags do not
  // fit and are set directly.
  if (!value.empty()) j[name] = value;
}

}  // namespace

void to_json(Json& j, const ClusterInput& v) {
  j = Json::object();
  j["name"] = v.name;
  putUnlessEmpty(j, "cloud", v.cloud);
  putUnlessEmpty(j, "region", v.region);
  putUnlessEmpty(j, "tier", v.tier);
  putUnlessEmpty(j, "labels", v.labels);
  // Depends on whether the optional is set, not on its text: a set but empty string is still sent,
  // unlike the members above.
  if (v.environmentId) j["environmentId"] = *v.environmentId;
}

void to_json(Json& j, const ScopeRef& v) {
  j = Json::object();
  j["kind"] = v.kind;
  putUnlessEmpty(j, "id", v.id);
  j["label"] = v.label;
}

void to_json(Json& j, const ExecInput& v) {
  j = Json::object();
  putUnlessEmpty(j, "container", v.container);
  putUnlessEmpty(j, "command", v.command);
  // Sent even when false, so the server need not assume a default.
  j["tty"] = v.tty;
  putUnlessEmpty(j, "reason", v.reason);
}

void to_json(Json& j, const TestRunInput& v) {
  j = Json::object();
  j["suiteIds"] = v.suiteIds;  // always sent; an empty list is []
  // Also sent when empty, unlike the optional members below it.
  j["deploymentId"] = v.deploymentId;
  putUnlessEmpty(j, "targetKind", v.targetKind);
  putUnlessEmpty(j, "targetId", v.targetId);
  putUnlessEmpty(j, "env", v.env);
  putUnlessEmpty(j, "label", v.label);
  putUnlessEmpty(j, "targets", v.targets);
}

}  // namespace jelbo::api
