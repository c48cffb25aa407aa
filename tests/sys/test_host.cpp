/*
 * Checks what the host queries report against something the test controls or can ask for itself:
 * written meminfo files, system calls, sockets it opens. Where the answer depends on the machine,
 * it settles for bounds or for an entry that must be present. The tests share no state and can run
 * in any order. keepHardwareAddress is called only with names it is expected to refuse.
 */
#include "sys/host.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sys/pid.hpp"

#ifndef _WIN32
#include <sched.h>
#include <unistd.h>
#endif

namespace jelbo::sys {
namespace {

TEST(Host, MemoryFromMeminfo) {
  auto dir =
      std::filesystem::temp_directory_path() / ("jelbo-meminfo-" + std::to_string(currentPid()));
  std::filesystem::create_directories(dir);
  // The first MemTotal line counts and kB become whole MB, rounded down: 16318916 / 1024 = 15936.4
  // gives 15936, and 1023 kB gives 0. A missing file, line or number gives 0 as well.
  struct Case {
    const char* content;  // nullptr: no file
    std::int64_t want;
  } cases[] = {
      {"MemFree:  100 kB\nMemTotal:       16318916 kB\nMemTotal: 1 kB\n", 15936},
      {"MemTotal: 1023 kB\n", 0},
      {"MemFree: 2048 kB\n", 0},
      {"MemTotal:\n", 0},
      {"MemTotal: lots kB\n", 0},
      {nullptr, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = (dir / ("meminfo" + std::to_string(i++))).string();
    // Each case has its own numbered path, so the nullptr case finds no file left by an earlier
    // one.
    if (c.content) std::ofstream(path) << c.content;
    EXPECT_EQ(meminfoMB(path), c.want) << (c.content ? c.content : "(no file)");
  }
  std::filesystem::remove_all(dir);
}

TEST(Host, DescribesThisMachine) {
  EXPECT_FALSE(hostName().empty());
  EXPECT_GT(totalMemoryMB(), 0);
  int cpus = usableCpus();
  EXPECT_GE(cpus, 1);
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  EXPECT_LE(cpus, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
#ifndef _WIN32
  char name[256] = {};
  // One byte is held back so that a truncated name still ends in a zero.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(hostName(), name);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(cpus, CPU_COUNT(&set));
#endif
}

TEST(Host, ListsTheInterfaces) {
  auto list = interfaces();
  // Loopback is always there, IPv4 with its /8.
  auto loop = std::find_if(list.begin(), list.end(), [](const NetInterface& i) {
    return i.addr.v4 && formatIp(i.addr) == "127.0.0.1";
  });
  // Must be an ASSERT: loop is dereferenced next.
  ASSERT_NE(loop, list.end());
  EXPECT_EQ(loop->prefixBits, 8);
  EXPECT_FALSE(loop->name.empty());
  for (const NetInterface& i : list) {
    EXPECT_GE(i.prefixBits, 0) << formatIp(i.addr);
    EXPECT_LE(i.prefixBits, i.addr.v4 ? 32 : 128) << formatIp(i.addr);
    if (i.addr.v4) {
      // IPv4 addresses use only their first four bytes.
      for (std::size_t b = 4; b < 16; ++b) EXPECT_EQ(i.addr.bytes[b], 0) << formatIp(i.addr);
    }
  }
}

// A socket listening on every address shows; one on loopback alone does not.
TEST(Host, ListsTheListeningPorts) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, read back below.
  ip::tcp::acceptor open(io, ip::tcp::endpoint(ip::address_v4::any(), 0));
  ip::tcp::acceptor local(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  int openPort = open.local_endpoint().port(), localPort = local.local_endpoint().port();
  auto ports = listeningTcpPorts();
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
  EXPECT_NE(std::find(ports.begin(), ports.end(), openPort), ports.end()) << openPort;
  EXPECT_EQ(std::find(ports.begin(), ports.end(), localPort), ports.end()) << localPort;
  open.close();
  ports = listeningTcpPorts();
  EXPECT_EQ(std::find(ports.begin(), ports.end(), openPort), ports.end()) << openPort;
}

TEST(Host, HardwareAddressPinning) {
#ifdef __linux__
  EXPECT_TRUE(hardwareAddressPinning());
  // Neither an empty name nor one past the kernel's limit reaches the kernel.
  for (const std::string& name : {std::string(), std::string(16, 'x')}) {
    auto st = keepHardwareAddress(name);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "no interface \"" + name + "\"");
  }
  // At 14 characters this name fits the limit of 15, so its length is no reason to refuse it.
  EXPECT_FALSE(keepHardwareAddress("jelbo-nonesuch"));
#else
  EXPECT_FALSE(hardwareAddressPinning());
  EXPECT_FALSE(keepHardwareAddress("eth0"));
#endif
}

}  // namespace
}  // namespace jelbo::sys
