// The agents settings that `agents enable` and `runner start --agents` both fill, and the
// runner's machine agents setup that reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/cli.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "runner/dir.hpp"

namespace jelbo::cmd {

struct agentsOpts {
  std::string cluster, gatewayURL, gatewayCAFile, modelKeyFile, modelKeyEnv, modelSecret;
  std::string runtimeImage, sandboxImage, pullPolicy = "IfNotPresent", runtimeClass;
  std::string manifestURL, mirrorURL;
  std::vector<std::string> allowPrivateHost, extraEgressCIDRs;
  std::int64_t sandboxes = 1;
  bool advisory = false, noNetworkPolicy = false, dryRun = false, noModel = false, noWait = false;
  std::string kubeconfig, kubeContext;
  core::Duration wait = std::chrono::minutes(2);
};

// Registers this machine as a cluster that hosts agents, with the user's login, and saves the
// runtime's token and the model key in the runner directory; gives the agents settings to save
// with the runner.
core::Result<runner::AgentsState> setupMachineAgents(Cli& cli, const agentsOpts& o,
                                                     const runner::Dir& dir,
                                                     const std::string& name);

}  // namespace jelbo::cmd
