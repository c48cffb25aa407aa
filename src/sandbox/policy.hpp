// The egress policy of a sandboxed run: which names a test may reach, on which ports, and where
// the proxy really connects for each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace jelbo::sandbox {

inline const core::Sentinel ErrPolicyRefused{"the tests policy cannot allow that"};
inline const core::Sentinel ErrUnreachableAddress{
    "the name resolves to an address a test may never reach"};

// The name under which a container reaches the machine its engine runs on; the proxy container
// gets it mapped with `--add-host <name>:host-gateway`.
inline constexpr std::string_view HostGateway = "host.docker.internal";

// One allowed name and port. JSON members: "name", "host", "port".
struct Entry {
  std::string name;  // what tests use: the proxy's alias, matched against TLS and HTTP names
  std::string host;  // where the proxy connects: a host name or an address
  int port = 0;      // listened on and connected to

  bool operator==(const Entry&) const = default;
};

// The machine the runner works on, as the worker sees it. The proxy refuses a name whose
// address lies there: a test that answers for a name it may reach (its own DNS) must not be led
// to the machine or to the engine's other containers. An entry that names the address itself,
// or the machine as localhost, and the callback's host still reach it. JSON members
// "addresses", "networks" and "trusted".
struct RunnerHost {
  std::vector<std::string> addresses;  // every address of the machine, bridge gateways included
  std::vector<std::string> networks;   // the engines' container networks ("172.17.0.0/16")
  std::vector<std::string> trusted;    // hosts that may lead there all the same

  bool empty() const { return addresses.empty() && networks.empty() && trusted.empty(); }
};

// The policy handed to the proxy as JSON: {"entries": [...], "runnerHost": {...}}. Entries are
// unique by name and port and sorted by name, then port.
struct Policy {
  std::vector<Entry> entries;
  RunnerHost runner;

  // The distinct entry names in entry order (the proxy's network aliases).
  std::vector<std::string> Names() const;
  // The distinct ports, ascending.
  std::vector<int> Ports() const;
  // `url` pointed at the proxy's name for its host and port, or `url` unchanged when no entry
  // applies or it already uses a proxy name.
  std::string Rewrite(std::string_view url) const;
};

// One requested egress host of a job; no ports means 443.
struct HostPorts {
  std::string Host;
  std::vector<int> Ports;
};

// The policy for a run: the callback address first (when not empty), then every requested host
// and port; the callback's host, when a name, is trusted to lead to the runner's machine.
// Refusals wrap ErrPolicyRefused.
core::Result<Policy> Build(std::string_view callbackURL, const std::vector<HostPorts>& requested);

// The policy as the proxy reads it from its environment.
std::string encodePolicy(const Policy& p);
// Reads a policy; unknown members are ignored.
core::Result<Policy> decodePolicy(std::string_view json);

// The generated proxy name of an address literal ("ip-10-0-0-5.sandbox.jelbo"), or empty when
// `host` is not one.
std::string addressName(std::string_view host);

}  // namespace jelbo::sandbox
