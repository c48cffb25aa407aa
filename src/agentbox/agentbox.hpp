// The machine's agent box: the agent runtime and its sandbox containers on the local container
// engine, with the sandboxes on an internal network that has no route out of the machine.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/error.hpp"
#include "engine/engine.hpp"

namespace jelbo::agentbox {

inline const core::Sentinel ErrNotIsolated{"the sandboxes could not be isolated"};

inline constexpr std::string_view kLabelKey = "space.jelbo.agents";
inline constexpr std::string_view kRuntimeAlias = "jelbo-agent-runtime";
inline constexpr int kRuntimePort = 8081;
inline constexpr std::string_view kDefaultRuntimeUser = "10002:10002";

// What the machine does besides the engine to keep the sandboxes in: the firewall rules that
// keep an internal network's members away from the machine's own services, and the value the
// engine takes for the host in --add-host.
class Host {
 public:
  virtual ~Host() = default;
  // The address part of "--add-host <name>:<value>" that makes <name> the machine, for a
  // container attached to `network`.
  virtual core::Result<std::string> GatewayValue(const core::Context& ctx,
                                                 const std::string& network) = 0;
  // Adds the rules for `network` and gives the network's gateway address (the machine's address
  // on it).
  virtual core::Result<std::string> Guard(const core::Context& ctx, const std::string& network) = 0;
  // Removes the rules added by Guard, and those left for networks that no longer exist.
  virtual void Unguard(const core::Context& ctx) = 0;
};

// The host side of `engine`, through iptables.
std::shared_ptr<Host> engineHost(std::shared_ptr<const engine::Engine> engine);

struct Secrets {
  std::string RuntimeToken;  // the runtime only, through the environment
  std::string WorkerToken;   // the runtime and every sandbox, through the environment
  std::string ModelKey;      // the secrets volume only
};

struct Config {
  std::string Name;
  std::string RuntimeImage, SandboxImage;
  std::string GatewayURL;
  std::string GatewayCA;  // PEM text, or empty
  std::vector<std::string> AllowPrivateHosts;
  std::string ToolchainDir;  // empty: a tmpfs
  std::string ManifestURL;   // empty: the runtime's default
  std::string RuntimeUser;   // empty: 10002:10002
  int Sandboxes = 1;         // below 1 counts as 1
  std::string Memory;        // empty: 2g
  std::string CPUs;          // empty: 1
};

// The engine objects of one box.
struct Names {
  std::string slug;
  std::string label;  // "space.jelbo.agents=<slug>"
  std::string internal, egress, secrets, runtime;

  explicit Names(std::string s);
  std::string sandbox(int k) const;
  std::string toolchain(int k) const;
};

// The box's slug from a runner name: lower-case letters, digits and single dashes, at most 40
// characters, "machine" when nothing is left.
std::string Slug(std::string_view name);

// "uid:gid" as numbers; a user without a group gives its uid for both.
std::optional<std::pair<unsigned, unsigned>> parseUser(std::string_view user);

// 24 random bytes as 48 lower-case hexadecimal digits.
core::Result<std::string> newWorkerToken();

class Box {
 public:
  Box(std::shared_ptr<const engine::Engine> engine, Config cfg, Secrets secrets, std::ostream* out);

  // Removes leftovers, makes the networks and the volume, proves the isolation, writes the
  // secrets and starts the runtime and the sandboxes. A failure removes what was made.
  core::Status Start(const core::Context& ctx);
  // Starts the box's containers that stopped, every WatchEvery until ctx ends.
  void Watch(const core::Context& ctx);
  // Removes every container, network and volume with the box's label; runs to its end (within
  // two minutes) even when ctx has ended.
  void Cleanup(const core::Context& ctx);

  std::vector<std::string> RuntimeCreate(const std::string& hostGateway) const;
  std::vector<std::string> SandboxCreate(int k) const;
  // The probe script and its targets ("host:port"), run in a container on the internal network.
  static std::string probeScript();
  std::vector<std::string> probeTargets(const std::string& gateway) const;

  const Names& names() const { return names_; }
  const Config& config() const { return cfg_; }
  const Secrets& secrets() const { return secrets_; }
  int sandboxes() const { return cfg_.Sandboxes < 1 ? 1 : cfg_.Sandboxes; }
  std::string runtimeUser() const;
  // The tmpfs options that give a mount to `user` ("uid:gid").
  std::string tmpfsOwner(const std::string& user) const;

  // The machine's side; none: no firewall rules and "host-gateway" for --add-host.
  std::shared_ptr<Host> HostSide;
  // The TCP ports the machine listens on, probed at the internal network's gateway.
  std::function<std::vector<int>()> ListeningPorts;
  // podman refuses uid= and gid= on a tmpfs and takes "U" (owned by the container's user).
  engine::Kind EngineKind = engine::Kind::Docker;
  core::Duration WatchEvery = std::chrono::seconds(5);
  core::Duration ProbeLimit = std::chrono::seconds(90);

 private:
  core::Status prepare(const core::Context& ctx);
  core::Status verifyIsolation(const core::Context& ctx, const std::string& gateway);
  core::Status fillSecrets(const core::Context& ctx);
  core::Status startContainers(const core::Context& ctx);
  core::Result<std::string> run(const core::Context& ctx, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env = {},
                                const std::string& input = "");
  void say(const std::string& line);

  std::shared_ptr<const engine::Engine> engine_;
  Config cfg_;
  Secrets secrets_;
  std::ostream* out_;
  Names names_;
};

}  // namespace jelbo::agentbox
