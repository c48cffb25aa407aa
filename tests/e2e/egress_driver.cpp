// Test and benchmark helper around the egress role.
//   egress                         the egress role (policy from JELBO_EGRESS_POLICY)
//   serve greet|http ADDR PORT TAG  an upstream: "greet" says "TAG ready" first, reads to the end
//                                  and answers "got:<bytes>"; "http" answers one request with a
//                                  body of TAG and the request head
//   sink ADDR PORT                 accepts connections and discards what they send
//   source HOST PORT BYTES         sends BYTES zero bytes, ends its side, waits for the end
//   hold HOST PORT COUNT           opens COUNT connections, checks each relays, holds them until
//                                  its standard input ends, printing "held COUNT" once all are up
//   flood HOST PORT COUNT          opens COUNT connections that each send one byte, prints
//                                  "flooded COUNT", and once its standard input ends, "closed N":
//                                  how many of them the other side has closed by then
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/egress.hpp"

// Picks one of five roles by the first argument and the argument count, and stays in it until the
// process ends. listenAt and dialTo turn address strings into sockets and report failure as -1,
// which the roles pass on as exit status 1. The two servers accept forever with a detached thread
// per connection, so they are stopped from outside. The two clients work on a single thread and
// return 0 when done.
extern char** environ;

namespace {

// Takes numeric addresses and ports only, so no name lookup can delay or redirect the listener.
// Returns the listening socket, which the caller owns, or -1.
int listenAt(const char* addr, const char* port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  if (getaddrinfo(addr, port, &hints, &res) != 0) return -1;
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a restarted server bind its port again while old connections still linger in TIME_WAIT.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 4096) != 0) {
    perror("listen");
    freeaddrinfo(res);
    return -1;
  }
  freeaddrinfo(res);
  return fd;
}

// Names are resolved here, unlike in listenAt, but only the first address found is tried. The
// caller owns the socket returned.
int dialTo(const char* host, const char* port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, port, &hints, &res) != 0) return -1;
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // A send may take only part of the data, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the
    // whole process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool sendAll(int fd, const std::string& s) {
  return sendAll(fd, s.data(), s.size());
}

void serveOne(int fd, const std::string& mode, const std::string& tag) {
  std::string got;
  char buf[65536];
  if (mode == "greet") {
    sendAll(fd, tag + " ready\n");
    // The answer waits for the client to end its sending side. With TAG "up" and input "hi", the
    // client reads "up ready", a line break, then "got:hi".
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    sendAll(fd, "got:" + got);
  } else {
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    // The echoed head keeps its closing blank line, and bytes after it are dropped. TAG "up" and
    // the 18 bytes of "GET / HTTP/1.1" with its blank line give a body of 2 + 1 + 18 = 21 bytes.
    std::string body = tag + "\n" + got.substr(0, got.find("\r\n\r\n") + 4);
    sendAll(fd,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  ::close(fd);
}

int serve(const std::string& mode, const char* addr, const char* port, const std::string& tag) {
  int lfd = listenAt(addr, port);
  if (lfd < 0) return 1;
  while (true) {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) continue;
    // The thread gets its own copy of the descriptor, since c belongs to one turn of the loop, and
    // serveOne closes it.
    std::thread([c, mode, tag] { serveOne(c, mode, tag); }).detach();
  }
}

int sink(const char* addr, const char* port) {
  int lfd = listenAt(addr, port);
  if (lfd < 0) return 1;
  while (true) {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c] {
      static char buf[1 << 20];
      // On a TCP socket under Linux, MSG_TRUNC drops the received bytes without copying them, so
      // the sink costs little and the shared buffer's content does not matter.
      while (::recv(c, buf, sizeof buf, MSG_TRUNC) > 0) {
      }
      ::close(c);
    }).detach();
  }
}

int source(const char* host, const char* port, long long bytes) {
  int fd = dialTo(host, port);
  if (fd < 0) return 1;
  std::vector<char> buf(1 << 20, 0);
  while (bytes > 0) {
    // Sends at most 1 MiB at a time: 2500000 bytes go out as 1048576, 1048576 and 402848.
    size_t n = static_cast<size_t>(std::min<long long>(bytes, static_cast<long long>(buf.size())));
    if (!sendAll(fd, buf.data(), n)) return 1;
    bytes -= static_cast<long long>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Blocks until the peer closes or the connection fails, so the process does not exit while the
  // far side is still reading.
  char c;
  while (::recv(fd, &c, 1, 0) > 0) {
  }
  ::close(fd);
  return 0;
}

void raiseDescriptorLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

void awaitInputEnd() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

int hold(const char* host, const char* port, int count) {
  raiseDescriptorLimit();
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = dialTo(host, port);
    if (fd < 0) {
      std::cerr << "hold: connection " << i << " failed\n";
      return 1;
    }
    fds.push_back(fd);
  }
  // Each connection is relayed: the upstream greets every one of them.
  for (int fd : fds) {
    char buf[64];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) {
      std::cerr << "hold: a connection was not relayed\n";
      return 1;
    }
  }
  std::cout << "held " << count << std::endl;
  awaitInputEnd();
  for (int fd : fds) ::close(fd);
  return 0;
}

int flood(const char* host, const char* port, int count) {
  raiseDescriptorLimit();
  std::vector<pollfd> fds;
  for (int i = 0; i < count; ++i) {
    int fd = dialTo(host, port);
    if (fd < 0 || ::send(fd, "G", 1, MSG_NOSIGNAL) != 1) {
      std::cerr << "flood: connection " << i << " failed\n";
      return 1;
    }
    fds.push_back({fd, POLLIN | POLLRDHUP, 0});
  }
  std::cout << "flooded " << count << std::endl;
  awaitInputEnd();
  int closed = ::poll(fds.data(), fds.size(), 0);
  std::cout << "closed " << std::max(closed, 0) << std::endl;
  for (const pollfd& p : fds) ::close(p.fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "egress") {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (eq != nullptr)
        env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
    }
    return jelbo::sandbox::egressMain(env, std::cerr);
  }
  if (args.size() == 5 && args[0] == "serve")
    return serve(args[1], args[2].c_str(), args[3].c_str(), args[4]);
  if (args.size() == 3 && args[0] == "sink") return sink(args[1].c_str(), args[2].c_str());
  if (args.size() == 4 && args[0] == "source")
    return source(args[1].c_str(), args[2].c_str(), std::atoll(args[3].c_str()));
  if (args.size() == 4 && args[0] == "hold")
    return hold(args[1].c_str(), args[2].c_str(), std::atoi(args[3].c_str()));
  if (args.size() == 4 && args[0] == "flood")
    return flood(args[1].c_str(), args[2].c_str(), std::atoi(args[3].c_str()));
  std::cerr << "usage: jelbo-egress-driver egress | serve greet|http ADDR PORT TAG | sink ADDR "
               "PORT | source HOST PORT BYTES | hold|flood HOST PORT COUNT\n";
  return 2;
}
