// The machine agents of a runner: registering the machine as a cluster of the fleet that hosts
// agents, and the agent box built from what that registration saved.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "agentbox/agentbox.hpp"
#include "api/client.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "engine/engine.hpp"
#include "runner/dir.hpp"

namespace jelbo::runner {

inline const core::Sentinel ErrNoModelKey{"no model key"};

// The label that marks a cluster record as a machine.
inline constexpr const char* kMachineLabel = "jelbo.dev/machine";
// Files of the runner directory, each with mode 0600.
inline constexpr const char* kRuntimeTokenFile = "agents-runtime-token";
inline constexpr const char* kModelKeyFile = "agents-model-key";
inline constexpr const char* kGatewayCAFile = "agents-gateway-ca.pem";

struct MachineAgentsOptions {
  api::Client Client;  // signed in as the user
  Dir Directory;
  std::string Name;  // the runner name and the machine's cluster name
  std::string GatewayURL;
  std::string GatewayCA;  // PEM text, or empty
  std::string ModelKey;   // never sent to the platform
  std::string RuntimeImage, SandboxImage;
  std::string ManifestURL;
  int Sandboxes = 1;
  std::vector<std::string> AllowPrivate;
};

// Finds or makes the machine's cluster, lets it host agents, and saves the runtime token and the
// model key in the runner directory.
core::Result<AgentsState> RegisterAgents(const core::Context& ctx, const MachineAgentsOptions& o);

// The machine's cluster record: the one of the runner's name labelled as a machine, else a new
// one.
core::Result<api::Cluster> machineCluster(const core::Context& ctx, const api::Client& client,
                                          const std::string& name);
// The saved runtime token while the platform shows a runtime that has connected, else a new one.
core::Result<std::string> runtimeToken(const core::Context& ctx, const api::Client& client,
                                       const Dir& dir, const std::string& clusterID);

// The agent box of a runner from what RegisterAgents saved in its directory.
core::Result<std::unique_ptr<agentbox::Box>> AgentBox(const Dir& dir, const std::string& name,
                                                      const AgentsState& st,
                                                      std::shared_ptr<const engine::Engine> engine,
                                                      std::ostream* out);

}  // namespace jelbo::runner
