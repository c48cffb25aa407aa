/*
 * Enrols a machine as a cluster that may host agents, and later builds the agent box from what was
 * saved then. RegisterAgents talks to the platform through the signed-in client, leaves the
 * secrets as files in the runner directory and returns the other values as an AgentsState.
 * AgentBox takes that state and the same files and needs no client. It must follow a registration,
 * because without a saved runtime token it fails.
 */
#include "runner/agents.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/fspath.hpp"
#include "core/strings.hpp"
#include "engine/host.hpp"
#include "sys/files.hpp"
#include "sys/service.hpp"

namespace jelbo::runner {

using core::fail;

// Looks the name up before creating anything, so registering again under the same name gives the
// same cluster and not a second one. A cluster of that name whose label is missing or not "true"
// is refused, which keeps an ordinary cluster from being turned into a host for agents.
core::Result<api::Cluster> machineCluster(const core::Context& ctx, const api::Client& client,
                                          const std::string& name) {
  auto clusters = client.ListClusters(ctx);
  if (!clusters) return fail(core::wrapw(clusters.error(), "list clusters: %w"));
  for (const auto& c : *clusters) {
    if (c.name != name) continue;
    auto label = c.labels.find(kMachineLabel);
    if (label != c.labels.end() && label->second == "true") return api::Cluster{c.id, c.name};
    return fail(core::userErrorf(
        "a cluster named {} already exists in Jelbo and is not a machine; choose another with "
        "--name",
        core::quote(name)));
  }
  api::ClusterInput in;
  in.name = name;
  in.cloud = "machine";
  in.region = "local";
  in.tier = "development";
  in.labels = {{kMachineLabel, "true"}};
  auto made = client.CreateCluster(ctx, in);
  if (!made) return fail(core::wrapw(made.error(), "register the machine in the fleet: %w"));
  return *made;
}

// Reuses a saved token only on proof. If the one runtime listed is revoked or has never connected,
// the loop finds nothing and a new token is made. An unreadable file and a failed listing end the
// same way, so neither of them stops a registration.
core::Result<std::string> runtimeToken(const core::Context& ctx, const api::Client& client,
                                       const Dir& dir, const std::string& clusterID) {
  auto saved = core::readFileIfExists(core::joinPath(dir.String(), kRuntimeTokenFile));
  std::string token = saved && *saved ? core::trimSpace(**saved) : "";
  if (!token.empty()) {
    // A runtime that has connected with the saved token shows the token still works.
    if (auto runtimes = client.ListAgentRuntimes(ctx, clusterID))
      for (const auto& rt : *runtimes)
        if (!rt.revoked && rt.lastConnectedAt) return token;
  }
  auto made = client.CreateAgentRuntimeToken(ctx, clusterID);
  if (!made) return fail(core::wrapw(made.error(), "make the runtime's token: %w"));
  return made->token;
}

core::Result<AgentsState> RegisterAgents(const core::Context& ctx, const MachineAgentsOptions& o) {
  if (o.GatewayURL.empty())
    return fail(core::userError(
        "say where the runtime dials Jelbo: --gateway-url (the address a container on this "
        "machine can reach Jelbo's gateway at)"));
  if (o.ModelKey.empty())
    return fail(core::wrapw(core::Error(ErrNoModelKey),
                            "%w: give one with --model-key-file or --model-key-env (it stays on "
                            "this machine)"));
  api::Cluster cluster = TRY(machineCluster(ctx, o.Client, o.Name));
  auto settings = o.Client.GetClusterSettings(ctx, cluster.id);
  if (!settings) return fail(core::wrapw(settings.error(), "read the machine's settings: %w"));
  if (!settings->agentSandboxes) {
    // The whole settings record is sent back, so the change is made on a copy of what was just
    // read and the other settings keep their values.
    api::ClusterSettings s = *settings;
    s.agentSandboxes = true;
    if (auto st = o.Client.UpdateClusterSettings(ctx, cluster.id, s); !st)
      return fail(core::wrapw(st.error(), "let the machine host agents: %w"));
  }
  // Comes before the token, so a directory that cannot be created fails the registration before a
  // new token is asked for.
  TRY(o.Directory.ensure());
  std::string token = TRY(runtimeToken(ctx, o.Client, o.Directory, cluster.id));
  // A reused token is written again too. The added newline is trimmed off when runtimeToken and
  // AgentBox read the files.
  for (const auto& [file, value] : {std::pair<const char*, std::string>{kRuntimeTokenFile, token},
                                    {kModelKeyFile, o.ModelKey}}) {
    auto st = sys::writeFileAtomic(core::joinPath(o.Directory.String(), file), value + "\n", 0600);
    if (!st) return fail(core::wrapw(st.error(), "write {}: %w", file));
  }
  if (!o.GatewayCA.empty()) {
    auto st = sys::writeFileAtomic(core::joinPath(o.Directory.String(), kGatewayCAFile),
                                   o.GatewayCA, 0600);
    if (!st) return fail(core::wrapw(st.error(), "write the gateway CA: %w"));
  }
  AgentsState a;
  a.ClusterID = cluster.id;
  a.ClusterName = cluster.name;
  a.GatewayURL = o.GatewayURL;
  a.RuntimeImage = o.RuntimeImage;
  a.SandboxImage = o.SandboxImage;
  a.ManifestURL = o.ManifestURL;
  // Zero and negative counts become 1: both 0 and -2 give one sandbox, while 4 stays 4.
  a.Sandboxes = o.Sandboxes < 1 ? 1 : o.Sandboxes;
  a.AllowPrivate = o.AllowPrivate;
  return a;
}

core::Result<std::unique_ptr<agentbox::Box>> AgentBox(const Dir& dir, const std::string& name,
                                                      const AgentsState& st,
                                                      std::shared_ptr<const engine::Engine> engine,
                                                      std::ostream* out) {
  // A missing file and an unreadable one both give empty text. Of the three files read this way,
  // only the runtime token is required below.
  auto read = [&](const char* file) {
    auto text = core::readFileIfExists(core::joinPath(dir.String(), file));
    return text && *text ? **text : std::string();
  };
  agentbox::Secrets secrets;
  secrets.RuntimeToken = core::trimSpace(read(kRuntimeTokenFile));
  if (secrets.RuntimeToken.empty())
    return fail(core::userErrorf("{} has no runtime token; run `jelbo runner start --agents` again",
                                 dir.String()));
  // Made afresh for each box and not saved here, unlike the other two secrets, which come from
  // disk.
  secrets.WorkerToken = TRY(agentbox::newWorkerToken());
  secrets.ModelKey = core::trimSpace(read(kModelKeyFile));

  agentbox::Config cfg;
  cfg.GatewayCA = read(kGatewayCAFile);
  cfg.ToolchainDir = core::joinPath(dir.String(), "toolchains");
  std::error_code ec;
  if (!std::filesystem::exists(core::fsPath(cfg.ToolchainDir), ec))
    (void)sys::makeDirs(cfg.ToolchainDir, 0755);
  // The runtime writes its toolchain cache into that directory. A runner of an ordinary user
  // runs the runtime as that user; a root runner keeps the runtime's own unprivileged user and
  // hands the directory to it. On Windows the engine's machine maps the directory itself, and
  // the runtime keeps its own user.
  if (sys::isSuperuser()) {
    auto user = agentbox::parseUser(agentbox::kDefaultRuntimeUser);
    if (user) (void)sys::changeOwner(cfg.ToolchainDir, user->first, user->second);
  } else if (auto ids = sys::currentUserIds()) {
    cfg.RuntimeUser = fmt::format("{}:{}", ids->uid, ids->gid);
  }
  cfg.Name = name;
  cfg.RuntimeImage = st.RuntimeImage;
  cfg.SandboxImage = st.SandboxImage;
  cfg.ManifestURL = st.ManifestURL;
  cfg.GatewayURL = st.GatewayURL;
  cfg.AllowPrivateHosts = st.AllowPrivate;
  cfg.Sandboxes = st.Sandboxes;
  std::shared_ptr<agentbox::Host> host;
  // Without an engine the box keeps Docker as its kind and has no host side.
  engine::Kind kind = engine::Kind::Docker;
  if (engine) {
    host = agentbox::engineHost(engine);
    // Asked here because the engine pointer is moved into the box below. The context limits the
    // question to 20 seconds.
    kind = engine->kind(core::Context().withTimeout(std::chrono::seconds(20)));
  }
  auto box =
      std::make_unique<agentbox::Box>(std::move(engine), std::move(cfg), std::move(secrets), out);
  box->HostSide = std::move(host);
  box->EngineKind = kind;
  box->ListeningPorts = [] { return engine::listeningPorts(); };
  return box;
}

}  // namespace jelbo::runner
