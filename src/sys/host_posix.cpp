/*
 * Answers questions about the machine through POSIX calls, and on Linux also through /proc and
 * /sys. The functions don't depend on each other and can be called in any order. A failed host
 * name, CPU or interface query gives an empty or fallback value, while keepHardwareAddress, which
 * changes system state, returns an error.
 */
#ifndef _WIN32

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "core/files.hpp"
#include "core/strings.hpp"
#include "sys/host.hpp"

#ifdef __linux__
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#endif

namespace jelbo::sys {

namespace {

// An interface can come without an address, and Linux also lists link-layer entries; both give
// nullopt, so the caller can skip them. For IPv4 the last 12 bytes stay zero, which keeps
// comparison of whole addresses meaningful.
std::optional<IpAddress> addressIn(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IpAddress a;
  if (sa->sa_family == AF_INET) {
    a.v4 = true;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  return a;
}

}  // namespace

std::string hostName() {
  char buf[256] = {};
  // The call is offered one byte less than the buffer, so the zero in the last byte ends the
  // string even when a long name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

int usableCpus() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs the scheduler may use for the caller: pinned to 2 of 16, the answer is 2. On
  // failure the hardware count below stands in.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  // hardware_concurrency may return 0 when the count is unknown, so the result is held to at least
  // 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::int64_t totalMemoryMB() {
#ifdef __linux__
  return meminfoMB("/proc/meminfo");
#else
  long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  // Widening before the multiplication keeps the product from overflowing a 32-bit long.
  return static_cast<std::int64_t>(pages) * size / (1024 * 1024);
#endif
}

std::vector<NetInterface> interfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    auto a = addressIn(i->ifa_addr);
    if (!a) continue;
    int bits = a->v4 ? 32 : 128;
    if (auto mask = addressIn(i->ifa_netmask); mask && mask->v4 == a->v4) {
      bits = 0;
      for (int b = 0; b < (a->v4 ? 4 : 16); ++b) bits += std::popcount(mask->bytes[b]);
    }
    out.push_back({i->ifa_name ? i->ifa_name : "", *a, bits});
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<int> listeningTcpPorts() {
#ifdef __linux__
  return listeningPortsIn({"/proc/net/tcp", "/proc/net/tcp6"});
#else
  return {};
#endif
}

bool hardwareAddressPinning() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

core::Status keepHardwareAddress(const std::string& ifname) {
#ifdef __linux__
  // Between reading the address and setting it, another setting would be undone.
  static std::mutex mu;
  std::lock_guard lock(mu);
  // The name must leave room for a terminator in ifr_name: the copy below brings none and relies
  // on the zeroed request.
  if (ifname.empty() || ifname.size() >= IFNAMSIZ)
    return core::fail(core::errorf("no interface {}", core::quote(ifname)));
  auto type = core::readFile("/sys/class/net/" + ifname + "/addr_assign_type");
  if (!type) return core::fail(type.error());
  if (core::trimSpace(*type) == "3") return {};  // NET_ADDR_SET: the kernel keeps it already
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::fail(core::sysError("socket", ifname, errno));
  ifreq req{};
  std::memcpy(req.ifr_name, ifname.data(), ifname.size());
  core::Status st;
  // The address read into the request is handed back unchanged; setting it is what makes the
  // kernel mark it as explicitly set.
  if (::ioctl(fd, SIOCGIFHWADDR, &req) != 0)
    st = core::fail(core::sysError("read the hardware address of", ifname, errno));
  else if (::ioctl(fd, SIOCSIFHWADDR, &req) != 0)
    st = core::fail(core::sysError("set the hardware address of", ifname, errno));
  ::close(fd);
  return st;
#else
  return core::fail(
      core::errorf("keep the hardware address of {}: not on this system", core::quote(ifname)));
#endif
}

}  // namespace jelbo::sys

#endif  // _WIN32
