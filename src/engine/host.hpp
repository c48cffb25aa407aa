// The machine's side of an engine's internal networks: their addresses, the host-gateway
// value, and the host firewall rules that keep a network's members away from the services of
// the machine the engine runs on (its gateway address reaches them otherwise).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "engine/engine.hpp"

namespace jelbo::engine {

// The first IPv4 subnet and gateway of a network, from either engine's `network inspect`.
struct Addresses {
  std::string subnet;
  std::string gateway;  // empty for an internal network of rootless podman
  std::string bridge;   // podman only
};
core::Result<Addresses> networkAddresses(const core::Context& ctx, const Engine& engine,
                                         const std::string& network);

// The host-gateway value of --add-host: the value after "<name>:" that makes <name> this machine.
// With podman it is the gateway of `network`, which must be one the container is attached to
// (the host has that address only while the network's bridge is up).
core::Result<std::string> hostGateway(const core::Context& ctx, const Engine& engine,
                                      const std::string& network = "podman");

// Keeps the hardware address of `network`'s bridge (podman's default network, where the egress
// proxies are) at what it is now, so that it no longer follows its ports. A Linux bridge takes
// the lowest address of its ports unless one was set: as containers join and leave the network,
// its address changes under members that resolved the gateway before, and their traffic goes
// nowhere until their neighbour entry expires, for up to a minute. docker sets its bridges'
// addresses itself; a rootless engine has no bridge on this machine. Failures are ignored.
void keepBridgeAddress(const core::Context& ctx, const Engine& engine,
                       const std::string& network = "podman");

// The host firewall rules of one network.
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
// Removes the guard rules of this engine's networks that it no longer has (left by a process
// that ended before its cleanup); rules of another engine on the machine are never touched.
void sweepGuards(const core::Context& ctx, const Engine& engine);
// Whether an engine error says the network does not exist.
bool networkMissing(const core::Error& err);

// The TCP ports something listens on, on any address but loopback, as the system has them now.
std::vector<int> listeningPorts();
// The same from /proc/net/tcp-style files.
std::vector<int> listeningPorts(const std::vector<std::string>& files);

}  // namespace jelbo::engine
