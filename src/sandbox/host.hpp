// What the runner's machine looks like from its engines' containers: the part of a run's policy
// that keeps the egress proxy away from the machine itself.
#pragma once

#include <string_view>
#include <vector>

#include "sandbox/addr.hpp"
#include "sandbox/policy.hpp"

namespace jelbo::sandbox {

// Whether a network interface is a container engine's bridge: docker's (docker0, br-<id>) or
// podman's (podman<n>, cni-podman<n>).
bool engineBridge(std::string_view name);

// The addresses of this machine's network interfaces (loopback included) with their networks,
// as the system has them now; empty when they cannot be listed.
std::vector<Interface> interfaces();

// The machine of these interfaces: every address but loopback and link-local ones, and the
// networks of the engines' bridges.
RunnerHost runnerHostOf(const std::vector<Interface>& interfaces);

// Adds this machine, as its interfaces are now, to the policy's runner host.
void addRunnerHost(Policy& policy);

}  // namespace jelbo::sandbox
