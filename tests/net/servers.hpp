// Real peers on 127.0.0.1 for the HTTP client's tests: an HTTP(S) server and a forward proxy.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jelbo::net::testpeers {

// The few socket calls below that differ on Windows. Sockets are kept as int there too: socket
// handles are small numbers.
#ifdef _WIN32
inline int closeSocket(int fd) {
  return ::closesocket(static_cast<SOCKET>(fd));
}
inline int pollSockets(pollfd* p, unsigned n, int ms) {
  return ::WSAPoll(p, n, ms);
}
inline constexpr int kNoSignal = 0;
#else
inline int closeSocket(int fd) {
  return ::close(fd);
}
inline int pollSockets(pollfd* p, unsigned n, int ms) {
  return ::poll(p, n, ms);
}
inline constexpr int kNoSignal = MSG_NOSIGNAL;
#endif
inline pollfd readable(int fd) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  return p;
}

// Runs an httplib server (plain or TLS) on 127.0.0.1 at a free port until destroyed.
class ServerRunner {
 public:
  explicit ServerRunner(std::unique_ptr<httplib::Server> server, const char* bindTo = "127.0.0.1")
      : server_(std::move(server)) {
    port_ = server_->bind_to_any_port(bindTo);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServerRunner() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  httplib::Server& server() { return *server_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// A forward proxy: CONNECT opens a tunnel to 127.0.0.1 at the requested port, whatever the host
// name; a request with an absolute URI is answered by the proxy itself with "proxied <request
// line>". Every request head (request line and headers) is recorded.
// A TCP listener on 127.0.0.1 at a free port; each connection is served on a thread of its own
// and closed afterwards. Destroying it stops accepting and waits for the connections' threads.
class Listener {
 public:
  explicit Listener(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    listen_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one),
                 sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Listener() {
    stop_ = true;
    acceptor_.join();
    closeSocket(listen_);
    std::lock_guard lock(mu_);
    for (auto& t : workers_) t.join();
  }
  int port() const { return port_; }
  // Set once destruction has begun: connection loops should end.
  bool stopping() const { return stop_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p = readable(listen_);
      if (pollSockets(&p, 1, 20) <= 0) continue;
      int fd = static_cast<int>(::accept(listen_, nullptr, nullptr));
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] {
        serve_(fd);
        closeSocket(fd);
      });
    }
  }

  std::function<void(int)> serve_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

class TestProxy {
 public:
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  std::vector<std::string> requestLines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> lines;
    for (const auto& head : heads_) lines.push_back(head.substr(0, head.find("\r\n")));
    return lines;
  }
  std::vector<std::string> requestHeads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  static bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      auto w = ::send(fd, data, static_cast<int>(n), kNoSignal);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void handle(int fd) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 &&
           !listener_.stopping()) {
      pollfd p = readable(fd);
      if (pollSockets(&p, 1, 20) <= 0) continue;
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    head = head.substr(0, head.find("\r\n\r\n") + 4);
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    if (line.starts_with("CONNECT ")) {
      std::string target = line.substr(8, line.find(' ', 8) - 8);
      int port = std::stoi(target.substr(target.rfind(':') + 1));
      int up = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::string answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        sendAll(fd, answer.data(), answer.size());
      } else {
        std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
        sendAll(fd, answer.data(), answer.size());
        relay(fd, up);
      }
      closeSocket(up);
    } else {
      std::string body = "proxied " + line;
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
          "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      sendAll(fd, answer.data(), answer.size());
    }
  }

  void relay(int a, int b) {
    char buf[16384];
    while (!listener_.stopping()) {
      pollfd p[2] = {readable(a), readable(b)};
      int r = pollSockets(p, 2, 20);
      if (r < 0) return;
      for (int i = 0; i < 2; i++) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!sendAll(static_cast<int>(p[1 - i].fd), buf, static_cast<size_t>(n))) return;
      }
    }
  }

  std::mutex mu_;
  std::vector<std::string> heads_;
  Listener listener_{[this](int fd) { handle(fd); }};  // last: its threads use the members above
};

// An HTTP/1.1 server that keeps connections open and counts them. Each request is answered by
// its path: "/ok" with a short body; "/204-junk" with a 204 followed by stray bytes, as careless
// servers send; "/drop" with a normal answer after which the connection is closed without a word;
// "/big" with 256 KiB; anything else with 404. Request bodies are read by Content-Length.
class KeepAliveServer {
 public:
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }
  int connections() const { return connections_; }

 private:
  // Reads until `have` holds `n` bytes; false when the peer went away or the server stops.
  bool fill(int fd, std::string& have, std::size_t n) {
    char buf[16384];
    while (have.size() < n && !listener_.stopping()) {
      pollfd p = readable(fd);
      if (pollSockets(&p, 1, 20) <= 0) continue;
      auto got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return false;
      have.append(buf, static_cast<std::size_t>(got));
    }
    return have.size() >= n;
  }

  void serve(int fd) {
    std::string in;
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos)
        if (!fill(fd, in, in.size() + 1)) return;
      std::string head = in.substr(0, end);
      std::size_t length = 0;
      if (auto at = head.find("\r\nContent-Length: "); at != std::string::npos)
        length = std::stoul(head.substr(at + 18));
      if (!fill(fd, in, end + 4 + length)) return;
      in.erase(0, end + 4 + length);
      std::string path = head.substr(head.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      bool headOnly = head.starts_with("HEAD ");
      auto ok = [&](const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               (headOnly ? std::string() : body);
      };
      std::string answer = path == "/ok"     ? ok("ok")
                           : path == "/drop" ? ok("dropped")
                           : path == "/big"  ? ok(std::string(256 * 1024, 'x'))
                           : path == "/204-junk"
                               ? "HTTP/1.1 204 No Content\r\n\r\nJUNK"
                               : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      if (::send(fd, answer.data(), static_cast<int>(answer.size()), kNoSignal) !=
          static_cast<int>(answer.size()))
        return;
      if (path == "/drop") return;
    }
  }

  std::atomic<int> connections_{0};
  Listener listener_{[this](int fd) {
    connections_++;
    serve(fd);
  }};
};

}  // namespace jelbo::net::testpeers
