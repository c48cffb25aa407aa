#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <set>

#include <fcntl.h>
#include <ifaddrs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "hello.hpp"
#include "netutil.hpp"
#include "sandbox/addr.hpp"
#include "sandbox/proxy.hpp"
#include "sandbox/sockets.hpp"

namespace jelbo::sandbox {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// One log call, copied because the message arrives as a view. The map makes comparisons
// independent of the order of the attributes.
struct Record {
  std::string msg;
  std::map<std::string, std::string> attrs;
};

// Says who it is, collects what the client sends until the client ends its side, answers
// "got:<bytes>" and closes: shows both directions and both half-closes.
std::function<void(int)> greeter(std::string label, std::vector<std::string>* seen,
                                 std::mutex* mu) {
  // Holds `seen` and `mu` as pointers, so both must outlive the server's threads. Tests declare
  // them before the LocalServer, whose destructor joins those threads.
  return [=](int fd) {
    sendAll(fd, label + " ready\n");
    std::string got = readAll(fd);
    {
      std::lock_guard lock(*mu);
      // Stored before the answer goes out, so a client that has read the whole answer finds its
      // entry here.
      seen->push_back(got);
    }
    sendAll(fd, "got:" + got);
  };
}

// A proxy on fresh ports whose upstream names resolve to made-up addresses that the injected
// dialer routes to servers on 127.0.0.1.
class ProxyTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // Maps connections for `name` (resolved to `addr`) on `port` to a local server's port.
  void route(const std::string& name, const std::string& addr, int port, int localPort) {
    addrs_[name] = {addr};
    routes_[addr + ":" + std::to_string(port)] = localPort;
  }

  // Returns once Listen reports that it is ready, so clients may connect at once. It installs the
  // fakes as well, which is why tests that only call connect start the proxy with an empty policy.
  void start(std::vector<Entry> entries) {
    proxy_.Policy.entries = std::move(entries);
    // This machine's own addresses, each alone: the networks around them are the test
    // machine's, whatever they are, not an engine's.
    if (!proxy_.Interfaces)
      proxy_.Interfaces = [] {
        auto list = interfaces();
        for (Interface& i : list) i.bits = i.addr.v4 ? 32 : 128;
        return list;
      };
    // Called from the proxy's threads; the lock guards logs_ against waitLog, and the notify wakes
    // it.
    proxy_.Log = [this](std::string_view, std::string_view msg, const std::vector<LogAttr>& a) {
      Record r{std::string(msg), {}};
      for (const auto& kv : a) r.attrs[kv.key] = kv.value;
      std::lock_guard lock(mu_);
      logs_.push_back(std::move(r));
      cv_.notify_all();
    };
    // A name that is not in addrs_ fails like an unknown host, while one with an empty list
    // resolves to nothing; ConnectTriesAddressesInOrder expects different errors for the two.
    proxy_.Resolve = [this](const core::Context&,
                            std::string_view name) -> core::Result<std::vector<std::string>> {
      auto it = addrs_.find(std::string(name));
      if (it == addrs_.end()) return core::fail(core::errorf("lookup {}: no such host", name));
      return it->second;
    };
    // Counts each attempt, also one that is refused, so a count of 0 proves that the proxy turned
    // a name down before dialing. An address without a route acts like a closed port.
    proxy_.Dial = [this](const core::Context& ctx, std::string_view network,
                         std::string_view address) -> core::Result<Fd> {
      dials_++;
      EXPECT_EQ(network, "tcp");
      if (onDial_) onDial_(ctx, address);
      auto it = routes_.find(std::string(address));
      if (it == routes_.end())
        return core::fail(core::errorf("dial tcp {}: connect: connection refused", address));
      return dialTcp(ctx, "127.0.0.1:" + std::to_string(it->second));
    };
    std::promise<void> ready;
    auto readyFuture = ready.get_future();
    server_ = std::thread(
        [this, &ready] { result_ = proxy_.Listen(ctx_, [&ready] { ready.set_value(); }); });
    ASSERT_EQ(readyFuture.wait_for(5s), std::future_status::ready);
  }

  void stop() {
    // Cancelled before the join, because Listen keeps serving until the context ends. Without a
    // started thread there is nothing to join, so a test that never called start can pass through
    // here.
    ctx_.cancel();
    if (server_.joinable()) server_.join();
  }

  // Waits for the n-th log record.
  Record waitLog(size_t n = 1) {
    // `n` counts from 1 over the whole test, as logs_ is never emptied. If the record does not
    // come within 10 seconds the result is a placeholder, so the caller's comparison fails with
    // its values instead of reading past the end.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return logs_.size() >= n; });
    return logs_.size() >= n ? logs_[n - 1] : Record{"<no record>", {}};
  }

  Proxy proxy_;
  core::Context ctx_ = core::Context::detached();
  std::thread server_;
  core::Status result_;
  std::map<std::string, std::vector<std::string>> addrs_;
  std::map<std::string, int> routes_;
  std::atomic<int> dials_{0};
  // Runs at the start of every dial, on the dialing thread.
  std::function<void(const core::Context&, std::string_view address)> onDial_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> logs_;
};

// A port with one entry leaves nothing to choose, so there is no need for the proxy to wait for
// the client's first bytes.
TEST_F(ProxyTest, SingleEntryRelaysBothWaysWithoutReadingFirst) {
  std::mutex mu;
  std::vector<std::string> seen;
  LocalServer up(greeter("up", &seen, &mu));
  int port = freePort();
  route("svc.test", "10.213.0.1", port, up.port());
  start({{"svc.test", "svc.test", port}});

  int fd = connectLocal(port);
  ASSERT_GE(fd, 0);
  // The upstream speaks first: the proxy must connect before the client sends anything.
  EXPECT_EQ(readN(fd, 9), "up ready\n");
  ASSERT_TRUE(sendAll(fd, "whatever the client says"));
  ::shutdown(fd, SHUT_WR);
  // This answer only comes after the client has ended its side, so the proxy must pass that end on
  // and still keep the way back open.
  EXPECT_EQ(readAll(fd), "got:whatever the client says");
  ::close(fd);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"whatever the client says"});
}

TEST_F(ProxyTest, LargeTransfersArriveIntact) {
  LocalServer echo([](int fd) {
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!sendAll(fd, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    ::shutdown(fd, SHUT_WR);
  });
  int port = freePort();
  route("echo.test", "10.213.0.1", port, echo.port());
  start({{"echo.test", "echo.test", port}});

  // 24 MiB, far more than socket buffers usually hold, so that both directions have to move at the
  // same time. The fixed seed gives the same bytes in each run.
  std::string data(24 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  int fd = connectLocal(port);
  ASSERT_GE(fd, 0);
  // Needs a thread of its own: the server echoes while it reads, and if nobody read here, full
  // buffers would stop both sides.
  std::thread writer([&] {
    sendAll(fd, data);
    ::shutdown(fd, SHUT_WR);
  });
  std::string back = readAll(fd);
  writer.join();
  ::close(fd);
  // Not EXPECT_EQ, which would print both strings when they differ.
  EXPECT_TRUE(back == data) << "got " << back.size() << " of " << data.size() << " bytes";
}

TEST_F(ProxyTest, SharedTlsPortGoesByServerName) {
  std::mutex mu;
  std::vector<std::string> seenA, seenB;
  LocalServer a(greeter("a", &seenA, &mu)), b(greeter("b", &seenB, &mu));
  int port = freePort();
  route("a.test", "10.213.0.1", port, a.port());
  route("b.test", "10.213.0.2", port, b.port());
  start({{"a.test", "a.test", port}, {"b.test", "b.test", port}});

  // The capitals check that names match without regard to case; the text behind the hello must
  // reach the upstream as well.
  std::string hello = clientHello("B.Test") + "after the hello";
  int fd = connectLocal(port);
  ASSERT_GE(fd, 0);
  // The hello arrives in two pieces, as a slow client would send it.
  ASSERT_TRUE(sendAll(fd, hello.substr(0, 20)));
  // Lets the first piece arrive alone. Its 20 bytes are 5 of record header, 4 of handshake header,
  // 2 of version and 9 of the random, so the server name is still to come.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(sendAll(fd, hello.substr(20)));
  ::shutdown(fd, SHUT_WR);
  // The bytes the proxy read to find the name must be passed on too, or the upstream would get a
  // hello without its start.
  EXPECT_EQ(readAll(fd), "b ready\ngot:" + hello);
  ::close(fd);
  std::lock_guard lock(mu);
  EXPECT_TRUE(seenA.empty());
  EXPECT_EQ(seenB, std::vector<std::string>{hello});
}

TEST_F(ProxyTest, SharedHttpPortGoesByHostHeader) {
  std::mutex mu;
  std::vector<std::string> seenA, seenB;
  LocalServer a(greeter("a", &seenA, &mu)), b(greeter("b", &seenB, &mu));
  int port = freePort();
  route("a.test", "10.213.0.1", port, a.port());
  route("b.test", "10.213.0.2", port, b.port());
  start({{"a.test", "a.test", port}, {"b.test", "b.test", port}});

  // Host is not the first header and carries a port, so the name has to be searched for and cut
  // before the colon: b.test:8080 would give b.test.
  std::string request =
      "GET /path?q=1 HTTP/1.1\r\nUser-Agent: t\r\nHost: b.test:" + std::to_string(port) +
      "\r\n\r\nbody";
  int fd = connectLocal(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, request));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(readAll(fd), "b ready\ngot:" + request);
  ::close(fd);
}

TEST_F(ProxyTest, SharedPortRefusals) {
  LocalServer a([](int) {}), b([](int) {});
  int port = freePort();
  route("a.test", "10.213.0.1", port, a.port());
  route("b.test", "10.213.0.2", port, b.port());
  start({{"a.test", "a.test", port}, {"b.test", "b.test", port}});
  const std::string p = std::to_string(port);

  struct Case {
    std::string label, send, msg;
    std::map<std::string, std::string> attrs;
  };
  const std::vector<Case> cases = {
      {"hello without a name",
       clientHello(""),
       "egress refused: the connection names no host",
       {{"port", p}}},
      {"name not listed",
       clientHello("c.test"),
       "egress refused: a host the policy does not list",
       {{"host", "c.test"}, {"port", p}}},
      {"request without host",
       "GET / HTTP/1.1\r\n\r\n",
       "egress refused: the connection names no host",
       {{"port", p}}},
      {"client leaves at once", "", "egress refused: the connection names no host", {{"port", p}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    int fd = connectLocal(port);
    ASSERT_GE(fd, 0);
    sendAll(fd, cases[i].send);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(readAll(fd), "");  // closed without an answer
    ::close(fd);
    Record r = waitLog(i + 1);
    EXPECT_EQ(r.msg, cases[i].msg);
    EXPECT_EQ(r.attrs, cases[i].attrs);
  }
  // Refused on the name alone: neither server may have been reached or tried.
  EXPECT_EQ(dials_, 0);
  EXPECT_EQ(a.accepted() + b.accepted(), 0);
}

TEST_F(ProxyTest, SilentClientOnSharedPortIsRefusedAfterFiveSeconds) {
  int port = freePort();
  start({{"a.test", "a.test", port}, {"b.test", "b.test", port}});
  int fd = connectLocal(port);
  ASSERT_GE(fd, 0);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(readAll(fd), "");
  auto took = std::chrono::steady_clock::now() - began;
  ::close(fd);
  EXPECT_GE(took, 4500ms);
  // The upper bound stays below the client's own 10-second time-out, which would end readAll with
  // an empty string as well.
  EXPECT_LT(took, 8s);
  EXPECT_EQ(waitLog().msg, "egress refused: the connection names no host");
}

// Connections that open and say nothing cannot pile up: beyond the bound of one client the
// client's oldest waiting connection is closed for the new one, so a connection that names
// its host at once is still served during the flood.
TEST_F(ProxyTest, ClientFloodingSilentConnectionsDropsItsOwnOldest) {
  std::vector<std::string> seen;
  std::mutex seenMu;
  LocalServer a([](int) {}), b(greeter("b", &seen, &seenMu));
  int port = freePort();
  route("a.test", "10.213.0.1", port, a.port());
  route("b.test", "10.213.0.2", port, b.port());
  // With 20 silent connections and room for 8, the 12 oldest must go.
  proxy_.MaxWaitingPerClient = 8;
  start({{"a.test", "a.test", port}, {"b.test", "b.test", port}});

  std::vector<int> flood;
  for (int i = 0; i < 20; ++i) {
    int fd = connectLocal(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "G"));  // the start of a request that never names its host
    flood.push_back(fd);
  }
  std::set<int> open(flood.begin(), flood.end());
  // How many of the flood the proxy has closed, once `want` are or after a few seconds.
  auto closedOnceThere = [&, closed = 0](int want) mutable {
    for (auto until = std::chrono::steady_clock::now() + 3s;
         closed < want && std::chrono::steady_clock::now() < until;) {
      // The count goes up only for a socket found closed, and being above zero it then makes the
      // condition true, so each socket is counted once and leaves the set.
      std::erase_if(open, [&](int f) { return closedWithin(f, 0) && ++closed; });
      std::this_thread::sleep_for(10ms);
    }
    return closed;
  };
  EXPECT_EQ(closedOnceThere(12), 12);  // for the later ones of the flood

  int fd = connectLocal(port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: b.test\r\n\r\n";
  ASSERT_TRUE(sendAll(fd, request));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(readAll(fd), "b ready\ngot:" + request);
  ::close(fd);
  // The request itself waited for a moment until its host was read, which pushed out the oldest of
  // the 8.
  EXPECT_EQ(closedOnceThere(13), 13);  // one more for the request
  std::this_thread::sleep_for(100ms);
  // The other 7 still wait.
  EXPECT_EQ(std::ranges::count_if(open, [](int f) { return !closedWithin(f, 0); }), 7);

  Record r = waitLog();
  EXPECT_EQ(r.msg, "egress refused: too many connections have not named their host yet");
  EXPECT_EQ(r.attrs,
            (std::map<std::string, std::string>{
                {"client", "127.0.0.1"}, {"port", std::to_string(port)}, {"dropped", "1"}}));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(logs_.size(), 1u);  // a flood is told once a second, not once a connection
  }
  // Closes all 20, since the proxy's closing its end does not release the client's descriptor.
  for (int f : flood) ::close(f);
}

// The proxy holds a bounded number of connections: beyond it a new one is closed at once,
// while those held are served, and a place that frees up is taken again.
TEST_F(ProxyTest, ConnectionsBeyondTheBoundAreRefused) {
  std::mutex mu;
  std::vector<std::string> seen;
  LocalServer up(greeter("up", &seen, &mu));
  int port = freePort();
  route("svc.test", "10.213.0.1", port, up.port());
  proxy_.MaxConnections = 3;
  start({{"svc.test", "svc.test", port}});

  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    int fd = connectLocal(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readN(fd, 9), "up ready\n");
    held.push_back(fd);
  }
  int extra = connectLocal(port);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(readAll(extra), "");
  ::close(extra);
  Record r = waitLog();
  EXPECT_EQ(r.msg, "egress refused: too many connections at once");
  EXPECT_EQ(r.attrs,
            (std::map<std::string, std::string>{
                {"client", "127.0.0.1"}, {"port", std::to_string(port)}, {"refused", "1"}}));

  ::shutdown(held[0], SHUT_WR);
  EXPECT_EQ(readAll(held[0]), "got:");
  ::close(held[0]);
  int again = -1;
  for (int i = 0; i < 100 && again < 0; ++i) {  // the proxy closes its side a moment later
    int fd = connectLocal(port);
    // A refused connection ends before the nine bytes, so readN comes back short and the loop
    // tries again after 20 ms.
    if (fd >= 0 && readN(fd, 9) == "up ready\n")
      again = fd;
    else if (fd >= 0)
      ::close(fd);
    if (again < 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(again, 0);
  for (int fd : {held[1], held[2], again}) ::close(fd);
}

// Beyond the bound of all waiting connections, the oldest of anyone's makes room; beyond a
// client's own bound, that client's oldest.
TEST_F(ProxyTest, OldestWaitingConnectionMakesRoom) {
  int port = freePort();
  proxy_.MaxWaiting = 3;
  proxy_.MaxWaitingPerClient = 2;
  start({{"a.test", "a.test", port}, {"b.test", "b.test", port}});
  struct Step {
    const char* from;
    std::string label;
  };
  const Step steps[] = {{"127.0.0.1", "a1"},
                        {"127.0.0.1", "a2"},
                        {"127.0.0.2", "b1"},
                        {"127.0.0.2", "b2"},   // all three wait: a1 makes room
                        {"127.0.0.2", "b3"}};  // b has two: b1 makes room
  std::map<std::string, int> fds;
  for (const Step& s : steps) {
    int fd = connectLocal(port, s.from);
    ASSERT_GE(fd, 0) << s.label;
    fds[s.label] = fd;
    std::this_thread::sleep_for(50ms);  // accepted in this order
  }
  // A connection that should be closed gets up to 2 seconds to show it, one that should stay is
  // watched for 200 ms. This has to end before the five seconds after which the proxy drops a
  // silent client anyway.
  const std::map<std::string, bool> wantClosed = {
      {"a1", true}, {"a2", false}, {"b1", true}, {"b2", false}, {"b3", false}};
  for (const auto& [label, want] : wantClosed)
    EXPECT_EQ(closedWithin(fds[label], want ? 2000 : 200), want) << label;
  for (auto& [label, fd] : fds) ::close(fd);
}

TEST_F(ProxyTest, NameResolvingToMetadataAddressIsRefused) {
  int port = freePort();
  // One forbidden address among the answers is enough to refuse the name, even when it is not the
  // first.
  addrs_["meta.test"] = {"10.0.0.1", "169.254.169.254"};
  start({{"meta.test", "meta.test", port}});
  int fd = connectLocal(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readAll(fd), "");
  ::close(fd);
  Record r = waitLog();
  EXPECT_EQ(r.msg, "egress refused");
  EXPECT_EQ(r.attrs["host"], "meta.test");
  EXPECT_EQ(r.attrs["error"],
            "the name resolves to an address a test may never reach: meta.test is "
            "169.254.169.254");
  EXPECT_EQ(dials_, 0);
}

TEST_F(ProxyTest, ConnectTriesAddressesInOrder) {
  LocalServer up([](int fd) { sendAll(fd, "hi"); });
  // Only part of the address text: the policy is empty, so the proxy does not listen on 443 here,
  // and the dialer goes to the server's own port.
  int port = 443;
  route("multi.test", "10.213.0.9", port, up.port());
  // Replaces the single address that route stored. The first two have no route and are refused, so
  // the third connects after 3 dials.
  addrs_["multi.test"] = {"10.213.0.8", "fd00::8", "10.213.0.9"};
  addrs_["dead.test"] = {"10.213.0.8", "fd00::8"};
  addrs_["empty.test"] = {};
  start({});

  auto ok = proxy_.connect(ctx_, {"multi.test", "multi.test", port});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(readAll(ok->get()), "hi");
  EXPECT_EQ(dials_, 3);

  const std::vector<std::pair<Entry, std::string>> failures = {
      {{"dead.test", "dead.test", port},
       "connect to dead.test: dial tcp [fd00::8]:443: connect: connection refused"},
      {{"empty.test", "empty.test", port}, "resolve empty.test: no address"},
      {{"none.test", "none.test", port},
       "resolve none.test: lookup none.test: no such host\nno address"},
      {{"ip-10-213-0-7.sandbox.jelbo", "10.213.0.7", port},
       "connect to 10.213.0.7: dial tcp 10.213.0.7:443: connect: connection refused"},
      {{"ip-169-254-1-1.sandbox.jelbo", "169.254.1.1", port},
       "the name resolves to an address a test may never reach: 169.254.1.1 is 169.254.1.1"},
  };
  for (const auto& [entry, want] : failures) {
    auto r = proxy_.connect(ctx_, entry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), want);
  }
}

// An IPv4 address of one of this machine's interfaces other than loopback, or empty.
std::string interfaceAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* i = list; i != nullptr && out.empty(); i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before the family.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    // The first byte is 127 for the whole loopback range, not just for 127.0.0.1.
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    out = buf;
  }
  freeifaddrs(list);
  return out;
}

// A name a test may reach, whose answer the test may control, never leads to the runner's
// machine or its engine's containers; the address itself, localhost and the callback's host do.
TEST_F(ProxyTest, NameResolvingToTheRunnersMachineIsRefused) {
  LocalServer up([](int fd) { sendAll(fd, "hi"); });
  const int port = 8443;
  proxy_.Policy.runner = {{"192.0.2.2", "172.17.0.1"}, {"172.17.0.0/16"}, {"platform.lan"}};
  proxy_.Interfaces = [] {
    return std::vector<Interface>{{"lo", *IpAddr::parse("127.0.0.1"), 8},
                                  {"eth0", *IpAddr::parse("10.89.0.5"), 24},
                                  {"eth0", *IpAddr::parse("fe80::5"), 64}};
  };
  for (const char* a : {"10.213.0.9", "172.17.0.1", "192.0.2.2", "10.88.0.1"})
    routes_[std::string(a) + ":" + std::to_string(port)] = up.port();
  addrs_ = {{"gw.test", {"172.17.0.1"}},
            {"box.test", {"192.0.2.2"}},
            {"peer.test", {"172.17.0.9"}},
            {"near.test", {"10.89.0.7"}},
            {"mixed.test", {"10.213.0.9", "::ffff:172.17.0.1"}},
            {"lan.test", {"10.213.0.9"}},
            {"other.test", {"10.88.0.1"}},
            {std::string(HostGateway), {"172.17.0.1"}},
            {"platform.lan", {"192.0.2.2"}}};
  start({});

  const std::string why = "the name resolves to an address a test may never reach: ";
  const std::string hint = " (only an egress host that names the address itself may reach it)";
  const std::vector<std::pair<Entry, std::string>> refused = {
      {{"gw.test", "gw.test", port}, "gw.test is 172.17.0.1, an address of the runner's machine"},
      {{"box.test", "box.test", port}, "box.test is 192.0.2.2, an address of the runner's machine"},
      {{"peer.test", "peer.test", port},
       "peer.test is 172.17.0.9, in 172.17.0.0/16, a container network of the runner's engine"},
      {{"near.test", "near.test", port},
       "near.test is 10.89.0.7, in 10.89.0.0/24, a container network of the runner's engine"},
      {{"mixed.test", "mixed.test", port},
       "mixed.test is ::ffff:172.17.0.1, an address of the runner's machine"},
  };
  for (const auto& [entry, want] : refused) {
    auto r = proxy_.connect(ctx_, entry);
    ASSERT_FALSE(r) << entry.host;
    EXPECT_TRUE(core::is(r.error(), ErrUnreachableAddress));
    EXPECT_EQ(r.error().text(), why + want + hint);
  }
  EXPECT_EQ(dials_, 0);

  // Addresses refused above can be reached when the entry gives the address itself, stands for the
  // gateway, or names the trusted platform.lan.
  const std::vector<Entry> allowed = {
      {"lan.test", "lan.test", port},      // another private network
      {"other.test", "other.test", port},  // an engine network the machine does not have
      {"ip-172-17-0-1.sandbox.jelbo", "172.17.0.1", port},
      {"localhost.sandbox.jelbo", std::string(HostGateway), port},
      {"platform.lan", "platform.lan", port},
  };
  for (const Entry& e : allowed) {
    auto c = proxy_.connect(ctx_, e);
    ASSERT_TRUE(c) << e.name << ": " << c.error().text();
    EXPECT_EQ(readAll(c->get()), "hi");
  }
}

TEST_F(ProxyTest, NameResolvingToTheProxyItselfIsRefused) {
  std::mutex mu;
  std::vector<std::string> seen;
  LocalServer up(greeter("up", &seen, &mu));
  int self = freePort(), other = freePort();
  // The dialer really connects to the proxy's own port, as the system would.
  route("self.test", "127.0.0.1", self, self);
  route("svc.test", "10.213.0.1", other, up.port());
  start({{"self.test", "self.test", self}, {"svc.test", "svc.test", other}});

  int fd = connectLocal(self);
  ASSERT_GE(fd, 0);
  setTimeouts(fd, 3);
  EXPECT_EQ(readAll(fd), "");
  ::close(fd);
  Record r = waitLog();
  EXPECT_EQ(r.msg, "egress refused");
  EXPECT_EQ(r.attrs["host"], "self.test");
  EXPECT_EQ(r.attrs["port"], std::to_string(self));
  EXPECT_EQ(r.attrs["error"],
            fmt::format("the name resolves to an address a test may never reach: self.test is "
                        "127.0.0.1, where the proxy itself listens on port {}",
                        self));
  EXPECT_EQ(dials_, 0);

  // The proxy still answers other names.
  fd = connectLocal(other);
  ASSERT_GE(fd, 0);
  setTimeouts(fd, 3);
  EXPECT_EQ(readN(fd, 9), "up ready\n");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(readAll(fd), "got:");
  ::close(fd);

  // It listens on every address, so any local address on a listened port is the proxy itself,
  // whether a name resolves to it or an entry names it directly.
  const int dialed = dials_;
  std::vector<std::string> local = {"127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"};
  if (std::string a = interfaceAddress(); !a.empty()) local.push_back(a);
  for (const std::string& addr : local) {
    SCOPED_TRACE(addr);
    addrs_["self.test"] = {"10.213.0.9", addr};
    // The first entry reaches the address by a name whose first answer is an ordinary one, the
    // second names the address directly; both use ports the proxy listens on.
    for (const Entry& e : {Entry{"self.test", "self.test", self}, Entry{"x.test", addr, other}}) {
      auto c = proxy_.connect(ctx_, e);
      ASSERT_FALSE(c);
      EXPECT_TRUE(core::is(c.error(), ErrUnreachableAddress)) << c.error().text();
      EXPECT_NE(c.error().text().find("where the proxy itself listens"), std::string::npos)
          << c.error().text();
    }
  }
  EXPECT_EQ(dials_, dialed);

  // Loopback on a port the proxy does not listen on is an ordinary upstream.
  routes_["127.0.0.1:" + std::to_string(up.port())] = up.port();
  // The address is allowed here because the port is the server's: it takes address and port
  // together to mean the proxy.
  auto c = proxy_.connect(ctx_, {"loop.test", "127.0.0.1", up.port()});
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(readN(c->get(), 9), "up ready\n");
}

// Names whose connects hang (black-holed addresses) must not hold up any other name, however
// many connections wait for them.
TEST_F(ProxyTest, SlowDestinationsDoNotHoldUpOthers) {
  std::mutex mu;
  std::vector<std::string> seen;
  LocalServer up(greeter("up", &seen, &mu));
  std::vector<Entry> entries;
  std::vector<int> slowPorts;
  for (int i = 0; i < 4; ++i) {
    std::string name = fmt::format("slow{}.test", i);
    // Each slow name has its own port and an address under 10.213.1., the prefix by which the hook
    // below tells slow dials from others.
    slowPorts.push_back(freePort());
    route(name, fmt::format("10.213.1.{}", i), slowPorts.back(), up.port());
    entries.push_back({name, name, slowPorts.back()});
  }
  int fastPort = freePort();
  route("fast.test", "10.213.0.2", fastPort, up.port());
  entries.push_back({"fast.test", "fast.test", fastPort});

  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  int hanging = 0, mostHanging = 0;
  // Holds a slow dial until the gate opens and records the most that hung at once. It is set
  // before start, because dialing threads read it from then on.
  onDial_ = [&](const core::Context& ctx, std::string_view address) {
    if (!address.starts_with("10.213.1.")) return;
    std::unique_lock lock(gate);
    mostHanging = std::max(mostHanging, ++hanging);
    opened.wait_for(lock, 30s, [&] { return open || ctx.done(); });
    --hanging;
  };
  start(entries);

  // More waiting connections than the proxy has threads for dialing.
  constexpr int kPerName = 24;
  // Four names with 24 connections each make 96 that wait.
  std::vector<int> slow;
  for (int port : slowPorts)
    for (int i = 0; i < kPerName; ++i) {
      slow.push_back(connectLocal(port));
      ASSERT_GE(slow.back(), 0);
    }
  // Let the proxy take them up before the fast one arrives.
  std::this_thread::sleep_for(500ms);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    int fd = connectLocal(fastPort);
    ASSERT_GE(fd, 0);
    setTimeouts(fd, 3);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(readN(fd, 9), "up ready\n");
    // The limit is far below the 30 seconds a slow dial may hang, so a fast connection queued
    // behind one would miss it.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    ::close(fd);
  }

  {
    std::lock_guard lock(gate);
    // Set under the lock, so a dial that is about to wait cannot miss the change.
    open = true;
    // The hanging dials are bounded, not one thread per waiting connection.
    EXPECT_LT(mostHanging, static_cast<int>(slow.size()));
  }
  opened.notify_all();
  // Every waiting connection is still served once its name answers.
  for (int s : slow) {
    EXPECT_EQ(readN(s, 9), "up ready\n");
    ::close(s);
  }
}

TEST_F(ProxyTest, ListenFailsOnBusyPortAndClosesTheOthers) {
  int busy = freePort(), other = freePort();
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(busy));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  // The lower port goes to the first entry, so whether that is the busy one changes with the
  // numbers drawn; either way no port may stay open.
  proxy_.Policy.entries = {{"a.test", "a.test", std::min(busy, other)},
                           {"b.test", "b.test", std::max(busy, other)}};
  bool readyCalled = false;
  auto st = proxy_.Listen(ctx_, [&] { readyCalled = true; });
  ::close(holder);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), fmt::format("listen on {}: bind: address already in use", busy));
  EXPECT_FALSE(readyCalled);
  EXPECT_LT(connectLocal(other), 0);  // nothing left listening
}

// A child process, killed and reaped when it goes out of scope.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    // Points into argv, which is this constructor's own copy, so the pointers hold until the spawn
    // is done. The list must end with a null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // A failed spawn may leave pid_ undefined, so it is set back to the value that means no child.
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    // The test matters: kill with -1 would signal each process that this one may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// The standard output and error of a shell command.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

bool haveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

bool waitListening(int port) {
  // Up to 100 tries 50 ms apart, about 5 seconds. Each successful try is a real connection that
  // the server sees come and go.
  for (int i = 0; i < 100; ++i) {
    int fd = connectLocal(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST_F(ProxyTest, RealTlsClientReachesTheUpstreamItNames) {
  if (!haveTool("openssl")) GTEST_SKIP() << "needs openssl";
  // mkdtemp writes the name over the X characters, so this has to be a writable array.
  char dirTemplate[] = "/tmp/jelbo-egress-XXXXXX";
  std::string dir = ::mkdtemp(dirTemplate);
  std::vector<std::unique_ptr<Child>> servers;
  int port = freePort();
  for (std::string who : {"a", "b"}) {
    std::string key = dir + "/" + who + ".key", cert = dir + "/" + who + ".pem";
    // The common name tells the upstreams apart: the client prints the certificate it was given.
    shell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=upstream-" +
        who + " -keyout " + key + " -out " + cert);
    int upPort = freePort();
    servers.push_back(std::make_unique<Child>(std::vector<std::string>{
        "openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(upPort),
        "-cert", cert, "-key", key}));
    ASSERT_TRUE(waitListening(upPort));
    route(who + ".test", who == "a" ? "10.213.0.1" : "10.213.0.2", port, upPort);
  }
  start({{"a.test", "a.test", port}, {"b.test", "b.test", port}});

  auto client = [&](const std::string& name) {
    // echo gives the client an input that ends, so it leaves after the handshake; timeout stops it
    // after 10 seconds if it does not.
    return shell("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                 " -servername " + name);
  };
  EXPECT_NE(client("B.test").find("CN = upstream-b"), std::string::npos);
  EXPECT_NE(client("a.test").find("CN = upstream-a"), std::string::npos);
  EXPECT_EQ(client("c.test").find("CN = upstream"), std::string::npos);
  EXPECT_EQ(waitLog().msg, "egress refused: a host the policy does not list");
  // Stops the servers before their keys and certificates are removed.
  servers.clear();
  std::filesystem::remove_all(dir);
}

TEST_F(ProxyTest, RealHttpClientReachesTheUpstreamItsHostNames) {
  if (!haveTool("curl")) GTEST_SKIP() << "needs curl";
  auto http = [](std::string body) {
    return [body](int fd) {
      std::string req;
      char buf[4096];
      // The headers may come in several pieces, so it reads until the blank line; a client that
      // leaves earlier gets no answer.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        req.append(buf, static_cast<size_t>(n));
      }
      // Adds the request line to the body, so the client's output shows that it arrived unchanged.
      std::string text = body + "\n" + req.substr(0, req.find("\r\n"));
      sendAll(fd,
              fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                          text.size(), text));
    };
  };
  LocalServer a(http("upstream-a")), b(http("upstream-b"));
  int port = freePort();
  route("a.test", "10.213.0.1", port, a.port());
  route("b.test", "10.213.0.2", port, b.port());
  start({{"a.test", "a.test", port}, {"b.test", "b.test", port}});
  // Starts with a space because it is appended to the command. It addresses the proxy by number,
  // so only the Host header says which upstream is meant.
  std::string url = fmt::format(" http://127.0.0.1:{}/some/path?q=1", port);
  EXPECT_EQ(shell(fmt::format("curl -s --max-time 10 -H 'Host: b.test:{}'", port) + url),
            "upstream-b\nGET /some/path?q=1 HTTP/1.1");
  EXPECT_EQ(shell("curl -s --max-time 10 -H 'Host: a.test'" + url),
            "upstream-a\nGET /some/path?q=1 HTTP/1.1");
}

}  // namespace
}  // namespace jelbo::sandbox
