// The agent runtime's Kubernetes objects (a runtime pod that dials out to the gateway, a pool of
// sandbox pods, their Secrets and NetworkPolicies), and the cluster-side steps around them:
// the gateway address of the installed operator, the worker token already in the cluster, the
// model key, and waiting for the runtime to report in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "kube/client.hpp"
#include "kube/object.hpp"

namespace jelbo::agentsinstall {

inline constexpr std::string_view kNamespace = "jelbo-agents";
inline constexpr std::string_view kRuntimeName = "jelbo-agent-runtime";
inline constexpr std::string_view kSandboxName = "jelbo-agent-sandbox";
inline constexpr std::string_view kWorkerSecret = "jelbo-agent-worker";
inline constexpr std::string_view kModelSecret = "jelbo-agent-model";

inline const core::Sentinel ErrInvalidOptions{"invalid agent install options"};

struct Options {
  std::string GatewayURL;       // required
  std::string RuntimeToken;     // required
  std::string WorkerToken;      // drawn at random when empty
  std::string ModelKey;         // put into a Secret of its own
  std::string ModelSecretName;  // an existing Secret in the namespace holding the model key
  std::string GatewayCA;        // PEM
  std::vector<std::string> AllowPrivateHost;
  std::vector<std::string> ExtraEgressCIDRs;
  std::string RuntimeImage;  // required
  std::string SandboxImage;  // required
  std::string ManifestURL;
  std::string MirrorURL;
  std::string PullPolicy;            // empty becomes IfNotPresent
  std::int64_t SandboxReplicas = 0;  // zero or less becomes 1
  std::string RuntimeClass;
  bool SelfTestAdvisory = false;
  bool NoNetworkPolicy = false;

  core::Status validate() const;
};

// The runtime Service's address inside the cluster.
std::string runtimeAddress();

// Fills the defaults into `opts` (worker token, pull policy, sandbox count) and returns the
// ordered objects.
core::Result<kube::ObjectList> Render(Options& opts);

// The objects as one YAML text, the same rendering as the operator's.
core::Result<std::string> YAML(const kube::ObjectList& objects);

// 40 letters and digits from the system's secure random source.
core::Result<std::string> NewWorkerToken();

// The placeholder options `agents disable` renders with: every object, so every one is deleted.
Options disableOptions();

// The gateway address in the operator Deployment's "--gateway-url=" argument; any failure gives
// the one message that tells the person to pass --gateway-url.
core::Result<std::string> gatewayFromOperator(const core::Context& ctx, kube::Client& client);

// The worker token the sandboxes already hold, or empty when there is none to read.
std::string existingWorkerToken(const core::Context& ctx, kube::Client& client);

// Where the model key comes from: a file ("-" for standard input) or an environment variable.
struct ModelKeySource {
  std::string file;
  std::string envName;
};
// The trimmed model key, or empty when neither source is given. Standard input is read up to
// 64 KiB; an unset or empty variable is a user error.
core::Result<std::string> readModelKey(const ModelKeySource& src, std::istream& in,
                                       const kube::EnvLookup& getenv);

// The part of a platform runtime record the wait looks at.
struct RuntimeInfo {
  bool revoked = false;
  bool connected = false;
  bool selfTestPassed = false;
  std::string selfTestDetail;
  std::int64_t slotsTotal = 0;
  std::string isolation;
};

struct WaitOptions {
  std::string clusterName;
  std::chrono::nanoseconds timeout = std::chrono::minutes(2);
  std::chrono::nanoseconds interval = std::chrono::seconds(3);
  // Waits between polls; a failure (the command was cancelled) ends the wait quietly. Empty: the
  // context's own sleep.
  std::function<core::Status(const core::Context&, std::chrono::nanoseconds)> sleep;
};

// Polls `list` until a connected runtime reports its self-test, the timeout passes, or `ctx` is
// cancelled, saying what happened through `say`. Only a failed write is an error.
core::Status waitForRuntime(const core::Context& ctx,
                            const std::function<core::Result<std::vector<RuntimeInfo>>()>& list,
                            const WaitOptions& opts,
                            const std::function<core::Status(std::string_view)>& say);

}  // namespace jelbo::agentsinstall
