#ifdef _WIN32

// clang-format off
#include "sys/win.hpp"
#include <iphlpapi.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <thread>

#include "sys/host.hpp"

namespace jelbo::sys {

std::string hostName() {
  // The DNS host name is what other machines (and the platform's list) call this one.
  DWORD n = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);
  if (n == 0) return {};
  std::wstring name(n, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &n)) return {};
  name.resize(n);
  return win::narrow(name);
}

int usableCpus() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0)
    return std::popcount(static_cast<std::uint64_t>(process));
  DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (n > 0) return static_cast<int>(n);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::int64_t totalMemoryMB() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return 0;
  return static_cast<std::int64_t>(status.ullTotalPhys / (1024 * 1024));
}

std::vector<NetInterface> interfaces() {
  std::vector<NetInterface> out;
  constexpr ULONG flags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list grows between the call that sizes it and the one that fills it when an interface
  // comes up in between: ask again a few times.
  std::vector<unsigned char> buf(16 * 1024);
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    ULONG size = static_cast<ULONG>(buf.size());
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) buf.resize(size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    std::string name = a->FriendlyName != nullptr ? win::narrow(a->FriendlyName) : "";
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      NetInterface i;
      i.name = name;
      if (sa->sa_family == AF_INET) {
        i.addr.v4 = true;
        std::memcpy(i.addr.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      } else if (sa->sa_family == AF_INET6) {
        std::memcpy(i.addr.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
      } else {
        continue;
      }
      const int width = i.addr.v4 ? 32 : 128;
      i.prefixBits = u->OnLinkPrefixLength <= width ? u->OnLinkPrefixLength : width;
      out.push_back(std::move(i));
    }
  }
  return out;
}

namespace {

// The listening sockets of one address family (the table with owners: the only kind the system
// gives for IPv6), asked for again while it grows.
std::vector<unsigned char> tcpTable(ULONG family) {
  std::vector<unsigned char> buf(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD rc =
        ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) break;
    buf.resize(size);
  }
  return {};
}

}  // namespace

std::vector<int> listeningTcpPorts() {
  std::set<int> ports;
  if (auto buf = tcpTable(AF_INET); !buf.empty()) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      // dwLocalAddr is in network order: its first byte in memory is the first of the address.
      if (reinterpret_cast<const std::uint8_t*>(&row.dwLocalAddr)[0] == 127) continue;
      if (int port = ::ntohs(static_cast<u_short>(row.dwLocalPort)); port > 0) ports.insert(port);
    }
  }
  if (auto buf = tcpTable(AF_INET6); !buf.empty()) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
    static constexpr std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      if (std::memcmp(row.ucLocalAddr, loopback, 16) == 0) continue;
      if (int port = ::ntohs(static_cast<u_short>(row.dwLocalPort)); port > 0) ports.insert(port);
    }
  }
  return {ports.begin(), ports.end()};
}

bool hardwareAddressPinning() {
  return false;
}

core::Status keepHardwareAddress(const std::string& ifname) {
  return core::fail(core::errorf("keep the hardware address of {}: not on this system", ifname));
}

}  // namespace jelbo::sys

#endif  // _WIN32
