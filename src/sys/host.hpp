// Facts about the machine this process runs on: its name, the processors and memory it may
// use, and the addresses of its network interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "sys/netaddr.hpp"

namespace jelbo::sys {

// The machine's host name; empty when it cannot be read.
std::string hostName();

// The logical processors this process may run on (its affinity), at least 1.
int usableCpus();

// The machine's physical memory in MiB; 0 when it cannot be read.
std::int64_t totalMemoryMB();
// The MemTotal line of a Linux meminfo file in MiB; 0 when the file cannot be read or has no
// such line that parses.
std::int64_t meminfoMB(const std::string& path);

// One address of a network interface and the length of its network's prefix.
struct NetInterface {
  std::string name;
  IpAddress addr;  // IPv4 addresses as IPv4
  int prefixBits = 0;
};
// The addresses of the machine's network interfaces (loopback included), as the system has
// them now; empty when they cannot be listed.
std::vector<NetInterface> interfaces();

// The TCP ports something listens on at an address other than loopback (so reachable from
// other machines, or from the containers of a local engine), in ascending order.
std::vector<int> listeningTcpPorts();
// The same from Linux /proc/net/tcp-style files; files that cannot be read are skipped.
std::vector<int> listeningPortsIn(const std::vector<std::string>& files);

// Whether keepHardwareAddress can act on this system (Linux, where container engines make
// their bridges on this machine; elsewhere the engine's bridges live in a virtual machine).
bool hardwareAddressPinning();
// Sets the hardware address of `ifname` to the one it has, which makes the kernel keep it
// from then on, unless an address was set already.
core::Status keepHardwareAddress(const std::string& ifname);

}  // namespace jelbo::sys
