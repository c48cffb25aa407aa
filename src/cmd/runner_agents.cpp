// runner start --agents: the machine as a cluster of the fleet that hosts agents.
#include <algorithm>

#include "agentsinstall/agentsinstall.hpp"
#include "cmd/agentsopts.hpp"
#include "core/files.hpp"
#include "core/strings.hpp"
#include "install/install.hpp"
#include "kube/config.hpp"
#include "runner/agents.hpp"

namespace jelbo::cmd {

// Registers this machine as a place where agents run and returns the state that comes of it. The
// model key and the optional CA file are read first, and RegisterAgents is called only once both
// are in hand, so an unreadable input ends the call with nothing registered. Failures in reading
// and in registering share one command prefix, added by the small wrapper at the top.
core::Result<runner::AgentsState> setupMachineAgents(Cli& cli, const agentsOpts& o,
                                                     const runner::Dir& dir,
                                                     const std::string& name) {
  kube::EnvLookup env = cli.env ? kube::EnvLookup(cli.env) : kube::EnvLookup(kube::processEnv);
  auto wrapped = [](const core::Error& e) {
    return core::fail(core::wrapw(e, "runner start --agents: %w"));
  };
  auto key = agentsinstall::readModelKey({o.modelKeyFile, o.modelKeyEnv}, *cli.io.in, env);
  if (!key) return wrapped(key.error());
  runner::MachineAgentsOptions m;
  if (!o.gatewayCAFile.empty()) {
    auto ca = core::readFile(o.gatewayCAFile);
    if (!ca) return wrapped(core::wrapw(ca.error(), "read --gateway-ca-file: %w"));
    m.GatewayCA = std::move(*ca);
  }
  m.Client = cli.client();
  m.Directory = dir;
  m.Name = name;
  m.GatewayURL = o.gatewayURL;
  m.ModelKey = std::move(*key);
  m.RuntimeImage =
      o.runtimeImage.empty() ? install::defaultImage("agent-runtime", env) : o.runtimeImage;
  m.SandboxImage =
      o.sandboxImage.empty() ? install::defaultImage("agent-base", env) : o.sandboxImage;
  m.ManifestURL = o.manifestURL;
  // The clamp comes before the narrowing, so a large 64-bit count cannot wrap in the int: -5
  // becomes 0 and 2000000 becomes 1048576.
  m.Sandboxes = static_cast<int>(std::clamp<std::int64_t>(o.sandboxes, 0, 1 << 20));
  m.AllowPrivate = o.allowPrivateHost;
  auto st = runner::RegisterAgents(cli.ctx, m);
  if (!st) return wrapped(st.error());
  TRY(cli.sayf(
      "Agents: this machine is {} in the fleet; the model key stays here ({}, 0600) and is never "
      "sent to Jelbo\n",
      core::quote(st->ClusterName), dir.String()));
  return *st;
}

}  // namespace jelbo::cmd
