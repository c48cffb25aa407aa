// The steps of running one job in a container, exposed for the worker's tests.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "sandbox/policy.hpp"
#include "worker/exec.hpp"

namespace jelbo::worker {

// How much of an engine's standard error a message quotes.
inline constexpr std::size_t kStderrTail = 2000;

// Whether the engine itself depends on the variable (such values are passed on the command line
// and kept in the engine's environment).
bool engineVariable(std::string_view name);
// Standard error trimmed and cut to its last kStderrTail bytes.
std::string stderrTail(std::string_view err);

// Engines differ where the command lines above do not agree.
enum class EngineKind { Docker, Podman };
// Asks the engine once per command and remembers the answer.
EngineKind engineKind(const core::Context& ctx, const Engine& engine);

// The label of the sandbox probe's network; swept at start with the worker's own.
inline constexpr const char* kProbeLabel = "space.jelbo.worker=probe";

std::string containerName(const std::string& runId);
std::string workerLabel(const std::string& workerId);
std::string runLabel(const std::string& runId);

// Makes <dir>/runs/<runId> with the agent and its directories; gives its path.
core::Result<std::string> stage(const std::string& dir, const std::string& runId,
                                const std::string& self);
core::Status copyFile(const std::string& src, const std::string& dst, mode_t mode);

// Makes `image` present, with registry credentials (a config.json) when given.
core::Status pull(const core::Context& ctx, const Engine& engine, const std::string& image,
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

// The host firewall rules that keep an internal network's members away from the services of
// the machine the engine runs on (its gateway address reaches them otherwise).
struct HostGuard {
  std::string kind;  // the engine's: "docker" or "podman"
  std::string network;
  std::string subnet;
  std::string gateway;
  // podman's bridge of the network: its members' traffic with each other is let through, since
  // a docker daemon on the same machine drops forwarded traffic by default.
  std::string bridge;
  // Whether the network's own name server on the gateway (podman's) stays reachable. A run's
  // network has none: its members resolve only the names written into their hosts file.
  bool dns = true;

  // The iptables argument lists that add the rules, in order; removal deletes the same rules.
  std::vector<std::vector<std::string>> addRules() const;
  std::vector<std::vector<std::string>> deleteRules() const;
};
// Reads the network's first IPv4 subnet and gateway from the engine and adds the rules.
core::Result<HostGuard> guardHost(const core::Context& ctx, const Engine& engine,
                                  const std::string& network, bool dns = true);
void unguardHost(const HostGuard& guard);
// The comment on every guard rule: this tag, the engine's kind, ":" and the network's name.
inline constexpr std::string_view kGuardTag = "jelbo-guard:";
std::string guardComment(std::string_view kind, std::string_view network);
std::string kindName(EngineKind kind);
// The host-gateway value of --add-host: the value after "<name>:" that makes <name> this machine.
// With podman it is the gateway of `network`, which must be one the container is attached to
// (the host has that address only while the network's bridge is up).
core::Result<std::string> hostGateway(const core::Context& ctx, const Engine& engine,
                                      const std::string& network = "podman");
// Removes the guard rules of this engine's networks that it no longer has (left by a process
// that ended before its cleanup); rules of another engine on the machine are never touched.
void sweepGuards(const core::Context& ctx, const Engine& engine);
// Whether an engine error says the network does not exist.
bool networkMissing(const core::Error& err);

// The ports something listens on, on any address but loopback, from /proc/net/tcp-style files.
std::vector<int> listeningPorts(const std::vector<std::string>& files);
// The link-local IPv6 address of `interface` from /proc/net/if_inet6 text, empty when none.
std::string linkLocalAddress(const std::string& ifInet6, const std::string& interface);
// A tar archive with the directory jelbo/ and the executable jelbo/agent holding `agent`.
std::string ustarWithAgent(const std::string& agent);
// From a container on `network` (made of the agent `self`), tries the network's gateway on
// every port this machine listens on, over IPv4 and, where the bridge has one, its link-local
// IPv6 address; gives the targets that answered.
core::Result<std::vector<std::string>> proveIsolation(const core::Context& ctx, const Config& cfg,
                                                      const Engine& engine, const std::string& self,
                                                      const std::string& network);

// A network name for one probe, different for every probe of every process.
std::string probeNetworkName();

// Whether this machine's kernel has IPv6 (containers can only turn it off where it exists).
bool ipv6Present();

// How long the egress proxy has to come up; the test container's agent waits as long for it.
inline constexpr std::chrono::seconds kProxyReadyWithin{20};

// The sandbox of one run: an internal network, the working volume and the egress proxy.
struct Box {
  const Engine* engine = nullptr;
  const Config* cfg = nullptr;
  std::string run;
  std::string network;
  std::string proxy;
  std::string volume;
  sandbox::Policy policy;
  std::optional<HostGuard> guard;
  // The proxy's address on the internal network, once it runs: every policy name maps to it
  // in the test container's hosts file (podman's network has no name server).
  std::string proxyAddress;
  // The run's test container once made: the cleanup removes it together with the proxy.
  std::string testContainer;
  // Set when the proxy starts while the test container is made: the proxy's start and
  // readiness, which the test container's start waits for.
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
  std::optional<Box> box;  // set from the network on, also when a later step failed
  core::Status status;
};
// Makes the sandbox; needs neither the test's image nor the staged agent (the proxy runs from
// an image made of `agent`), so it can run while the test's image is pulled.
Prepared prepareBox(const core::Context& ctx, const Engine& engine, const Config& cfg,
                    const Job& job, const std::string& workerId, const std::string& agent);

// The image holding only `agent` at /jelbo/agent, made once.
core::Result<std::string> agentImage(const core::Context& ctx, const Engine& engine,
                                     const std::string& agentPath);

}  // namespace jelbo::worker
