// The steps of running one job in a container, exposed for the worker's tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "engine/host.hpp"
#include "sandbox/policy.hpp"
#include "worker/exec.hpp"

namespace jelbo::worker {

std::string containerName(const std::string& runId);
std::string workerLabel(const std::string& workerId);
std::string runLabel(const std::string& runId);

// Makes <dir>/runs/<runId> with the agent and its directories; gives its path.
core::Result<std::string> stage(const std::string& dir, const std::string& runId,
                                const std::string& self);
// `mode`: permission bits, as 0755.
core::Status copyFile(const std::string& src, const std::string& dst, unsigned mode);

// Makes `image` present, with registry credentials (a config.json) when given.
core::Status pull(const core::Context& ctx, const engine::Engine& engine, const std::string& image,
                  const std::string& credentials, const std::string& stagingDir);

// The `create` arguments for the contract variables and the job's own, and the engine process's
// environment that carries the values not on the command line.
struct ContainerEnv {
  std::vector<std::string> args;
  std::vector<std::string> env;
  // NAME=VALUE of the secrets named like the engine's own settings: they can travel neither on
  // the command line nor in the engine's environment, so they go in an environment file.
  std::vector<std::string> file;
};
ContainerEnv containerEnv(const Job& job, const std::string& callbackURL,
                          const sandbox::Policy* policy);

// Writes the file entries to <stagingDir>/env (mode 0600) and gives the `--env-file` arguments;
// none when there are no entries. A value with a line break cannot be written there.
core::Result<std::vector<std::string>> writeEnvFile(const ContainerEnv& ce,
                                                    const std::string& stagingDir);

// Whether a run without the sandbox can reach this machine's addresses among `urls` (the
// callback address and the test's target) through the engine's gateway rather than on the
// host's own network: at least one names this machine's loopback, and every such one is at a
// port that something listens on beyond loopback (`listening`).
bool reachableThroughGateway(const std::vector<std::string>& urls,
                             const std::vector<int>& listening);
// `url` with a loopback host replaced by the host-gateway name.
std::string throughGateway(const std::string& url);

// The run's end read from the inspect template "{{.State.ExitCode}} {{.State.OOMKilled}}".
DoneIn exitReport(std::string_view inspectOutput);

// The file that counts a process's out-of-memory kills, from its /proc/<pid>/cgroup: the
// memory controller's memory.oom_control, else the unified hierarchy's memory.events; empty
// when neither is named.
std::string memoryEventsFile(std::string_view procCgroup);
// The "oom_kill" count of either file's text (0 when it has none).
long oomKills(std::string_view counters);

// An error's text made fit for a heartbeat note.
std::string trimNote(const core::Error& err);

// The link-local IPv6 address of `ifname` from /proc/net/if_inet6 text, empty when none.
std::string linkLocalAddress(const std::string& ifInet6, const std::string& ifname);
// A tar archive with the directory jelbo/ and the executable jelbo/agent holding `agent`.
std::string ustarWithAgent(const std::string& agent);
// From a container on `network` (made of the agent `self`), tries the network's gateway on
// every port this machine listens on, over IPv4 and, where the bridge has one, its link-local
// IPv6 address; gives the targets that answered.
core::Result<std::vector<std::string>> proveIsolation(const core::Context& ctx, const Config& cfg,
                                                      const engine::Engine& engine,
                                                      const std::string& self,
                                                      const std::string& network);

// A network name for one probe, different for every probe of every process.
std::string probeNetworkName();

// How long the egress proxy has to come up; the test container's agent waits as long for it.
inline constexpr std::chrono::seconds kProxyReadyWithin{20};

// The sandbox of one run: an internal network, the working volume and the egress proxy.
struct RunSandbox {
  const engine::Engine* engine = nullptr;
  const Config* cfg = nullptr;
  std::string run;
  std::string network;
  std::string proxy;
  std::string volume;
  sandbox::Policy policy;
  // The network's guard and (with podman) the proxy's joining the network, which go on once the
  // network is made (while the test container is made); the test container starts only once
  // they have.
  struct Attached {
    std::optional<engine::HostGuard>
        guard;  // set once the rules are in, also when a later step failed
    core::Status status;
  };
  std::shared_future<Attached> attached;
  // The making of the proxy (with docker, also its start), which the cleanup waits for.
  std::shared_future<core::Status> proxyMade;
  // The proxy's address on the internal network, once it runs: every policy name maps to it
  // in the test container's hosts file (podman's network has no name server).
  std::string proxyAddress;
  // The run's test container once made: the cleanup removes it together with the proxy.
  std::string testContainer;
  // The proxy's readiness (and, with docker, its start), which goes on while the test container
  // is made and started; the run fails when it does.
  std::shared_future<core::Status> ready;

  // The test container's arguments after the fixed `create` arguments.
  std::vector<std::string> testCreateArgs(const Job& job) const;
  // The proxy's whole `create` argument list (hostGateway: the --add-host value after the name).
  std::vector<std::string> proxyCreateArgs(const std::string& workerId,
                                           const std::string& hostGateway,
                                           const std::string& image) const;
  core::Status awaitProxy(const core::Context& ctx) const;
  void cleanup() const;
};

struct Prepared {
  std::optional<RunSandbox> sandbox;  // set from the network on, also when a later step failed
  core::Status status;
};
// Makes the sandbox; needs neither the test's image nor the staged agent (the proxy runs from
// an image made of `agent`), so it can run while the test's image is pulled.
Prepared prepareSandbox(const core::Context& ctx, const engine::Engine& engine, const Config& cfg,
                        const Job& job, const std::string& workerId, const std::string& agent);

// The image holding only `agent` at /jelbo/agent, made once.
core::Result<std::string> agentImage(const core::Context& ctx, const engine::Engine& engine,
                                     const std::string& agentPath);

}  // namespace jelbo::worker
