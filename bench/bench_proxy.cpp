// Relay throughput of the egress proxy. Without arguments it runs as a Google Benchmark program
// (a loopback source -> proxy -> sink in one process). `bench_proxy relay PORT HOST:UPSTREAM`
// serves one policy port and connects every connection to HOST:UPSTREAM instead of the policy's
// own port, so bench/proxy.sh can compare it with other relays on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "sandbox/proxy.hpp"

namespace {

using jelbo::sandbox::Fd;
using jelbo::sandbox::Proxy;

Proxy relayTo(int port, std::string upstream) {
  Proxy p;
  // The dialer below ignores the entry's address; it must only not be one of this machine's,
  // or the proxy takes the relay for a connection to itself and refuses it.
  p.Policy.entries = {{"upstream.bench", "192.0.2.1", port}};
  p.Dial = [upstream](const jelbo::core::Context& ctx, std::string_view, std::string_view) {
    return jelbo::sandbox::dialTcp(ctx, upstream);
  };
  return p;
}

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
    return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int freePort() {
  int port = 0;
  int fd = listenLoopback(port);
  ::close(fd);
  return port;
}

void BM_RelayThroughput(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  int sinkPort = 0;
  int sink = listenLoopback(sinkPort);
  std::thread sinkThread([sink] {
    static char buf[1 << 20];
    while (true) {
      int c = ::accept(sink, nullptr, nullptr);
      if (c < 0) return;
      while (::recv(c, buf, sizeof buf, MSG_TRUNC) > 0) {
      }
      ::close(c);
    }
  });
  int port = freePort();
  Proxy proxy = relayTo(port, "127.0.0.1:" + std::to_string(sinkPort));
  auto ctx = jelbo::core::Context::detached();
  std::promise<void> ready;
  std::thread server([&] { (void)proxy.Listen(ctx, [&] { ready.set_value(); }); });
  ready.get_future().wait();

  std::vector<char> chunk(1 << 20, 'x');
  for (auto _ : state) {
    auto conn = jelbo::sandbox::dialTcp(ctx, "127.0.0.1:" + std::to_string(port));
    if (!conn) {
      state.SkipWithError(conn.error().text().c_str());
      break;
    }
    for (size_t sent = 0; sent < total;) {
      ssize_t n = ::send(conn->get(), chunk.data(), std::min(chunk.size(), total - sent), 0);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(conn->get(), SHUT_WR);
    char c;
    while (::recv(conn->get(), &c, 1, 0) > 0) {
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  ctx.cancel();
  server.join();
  ::shutdown(sink, SHUT_RDWR);
  ::close(sink);
  sinkThread.join();
}
BENCHMARK(BM_RelayThroughput)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

int relayMain(int port, const std::string& upstream) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  Proxy proxy = relayTo(port, upstream);
  auto ctx = jelbo::core::Context::detached();
  std::thread server([&] {
    auto st = proxy.Listen(ctx, [] { std::cout << "ready" << std::endl; });
    if (!st) std::cerr << st.error().text() << "\n";
  });
  int sig = 0;
  sigwait(&stop, &sig);
  ctx.cancel();
  server.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "relay") == 0)
    return relayMain(std::atoi(argv[2]), argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
