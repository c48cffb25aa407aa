#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testagent/await.hpp"

namespace jelbo::testagent {
namespace {

using namespace std::chrono_literals;

// A loopback port nobody listens on (yet): bound, not listening, so no one else takes it.
struct Port {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int number = 0;
  Port() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    number = ntohs(a.sin_port);
  }
  ~Port() { ::close(fd); }
  void listen() { ::listen(fd, 4); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(number) + "/cb"; }
};

TEST(AwaitCallback, WaitsForTheAddressToAcceptAndGivesUpInTime) {
  {
    // The proxy comes up a moment after the agent starts: the wait ends once it listens.
    Port port;
    std::thread later([&] {
      std::this_thread::sleep_for(300ms);
      port.listen();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(awaitCallback(core::Context(), port.url(), 10s));
    later.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  {
    // Nothing ever listens: the wait ends when its time is up.
    Port port;
    EXPECT_FALSE(awaitCallback(core::Context(), port.url(), 200ms));
  }
  {
    // An ended run does not wait.
    Port port;
    core::Context ctx = core::Context::detached();
    ctx.cancel();
    EXPECT_FALSE(awaitCallback(ctx, port.url(), 10s));
  }
  // Nothing to wait for.
  for (const char* url : {"", "not a url", "/relative/only"})
    EXPECT_FALSE(awaitCallback(core::Context(), url, 10s)) << url;
}

}  // namespace
}  // namespace jelbo::testagent
