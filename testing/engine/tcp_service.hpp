// A TCP service for tests that drive real containers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jelbo::testing {

// A TCP service on every interface: each connection is handed to `handle` in a thread of its
// own. Containers reach this machine only through addresses other than loopback. A dual-stack
// service listens on every IPv6 address as well, as most daemons do.
class TcpService {
 public:
  explicit TcpService(std::function<void(int)> handle, bool dualStack = false)
      : handle_(std::move(handle)) {
    if (dualStack) {
      fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int zero = 0, one = 1;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    ::listen(fd_, 64);
    accepter_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        if (stopping_) {
          ::close(c);
          return;
        }
        conns_.push_back(c);
        threads_.emplace_back([this, c] { handle_(c); });
      }
    });
  }
  ~TcpService() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepter_.join();
    for (auto& t : threads_) t.join();
    for (int c : conns_) ::close(c);
  }
  int port() const { return port_; }

  // Copies both ways between `a` and a new connection to 127.0.0.1:port.
  static void relay(int a, int port) {
    int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(b, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(b);
      return;
    }
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
      if (::poll(p, 2, 60000) <= 0) break;
      for (int i = 0; i < 2; ++i) {
        if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          open[i] = false;
          p[i].fd = -1;
          ::shutdown(i == 0 ? b : a, SHUT_WR);
          continue;
        }
        if (::write(i == 0 ? b : a, buf, static_cast<size_t>(n)) != n) open[0] = open[1] = false;
      }
    }
    ::close(b);
  }
  // Answers a small HTTP response with `body` at once (a bare connection check sends nothing),
  // then reads what the client sent until it closes.
  static void answer(int c, const std::string& body) {
    std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(c, resp.data(), resp.size());
    ::shutdown(c, SHUT_WR);
    pollfd p{c, POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, 5000) > 0 && ::read(c, buf, sizeof buf) > 0) {
    }
  }

 private:
  std::function<void(int)> handle_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace jelbo::testing
