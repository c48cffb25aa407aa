/*
 * Starts a non-blocking TCP connect to every readable target, then waits for them together in one
 * poll loop under a shared deadline. An attempt ends as reached, as failed with its descriptor set
 * to -1, or still pending when time runs out. Nothing is sent over a connection: the completed
 * connect is the whole test.
 */
#include "sandbox/reach.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <ostream>

namespace jelbo::sandbox {

namespace {

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Splits at the last colon, since an IPv6 host has colons of its own: "[fe80::1%eth0]:443" gives
// host fe80::1, the scope index of eth0 and port 443. Hosts must be numeric, so no name lookup
// happens here.
std::optional<Target> parseTarget(const std::string& t) {
  auto colon = t.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  int port = 0;
  std::string_view p(t.data() + colon + 1, t.size() - colon - 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // The number must use up all the text: "80x" is refused, and so are "0" and "65536".
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port < 1 || port > 65535)
    return std::nullopt;
  std::string host = t.substr(0, colon);
  Target out;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes no zone, so it is cut off once its interface index is known; index 0 means
    // there is no such interface.
    if (auto pct = host.find('%'); pct != std::string::npos) {
      a->sin6_scope_id = ::if_nametoindex(host.substr(pct + 1).c_str());
      if (a->sin6_scope_id == 0) return std::nullopt;
      host.resize(pct);
    }
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return std::nullopt;
    out.len = sizeof(sockaddr_in6);
    return out;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out.addr);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
  out.len = sizeof(sockaddr_in);
  return out;
}

}  // namespace

int reachMain(const std::vector<std::string>& targets, std::ostream& out, std::ostream& err,
              std::chrono::milliseconds limit) {
  struct Attempt {
    std::string target;
    int fd = -1;
    bool reached = false;
  };
  std::vector<Attempt> attempts;
  for (const std::string& t : targets) {
    auto parsed = parseTarget(t);
    if (!parsed) {
      err << "reach: cannot read the target " << t << "\n";
      continue;
    }
    int fd = ::socket(parsed->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;  // no such address family here: nothing to reach
    Attempt a{t, fd};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&parsed->addr), parsed->len) == 0) {
      a.reached = true;
    } else if (errno != EINPROGRESS) {
      ::close(fd);
      a.fd = -1;
    }
    attempts.push_back(std::move(a));
  }
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::vector<pollfd> fds;
    // pending[i] belongs to fds[i]. The pointers stay valid because attempts no longer grows.
    std::vector<Attempt*> pending;
    for (auto& a : attempts)
      if (a.fd >= 0 && !a.reached) {
        fds.push_back({a.fd, POLLOUT, 0});
        pending.push_back(&a);
      }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (fds.empty() || left.count() <= 0) break;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    // The time left is worked out again after a signal, so interruptions do not extend the limit.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // A finished connect wakes poll whether it worked or not; SO_ERROR tells which.
      int so = 0;
      socklen_t len = sizeof so;
      ::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &so, &len);
      if (so == 0) {
        pending[i]->reached = true;
      } else {
        ::close(pending[i]->fd);
        pending[i]->fd = -1;
      }
    }
  }
  for (auto& a : attempts) {
    if (a.reached) out << "REACHABLE " << a.target << "\n";
    if (a.fd >= 0) ::close(a.fd);
  }
  // Printed even when nothing was reached, which sets a finished probe apart from one that ended
  // early.
  out << "PROBED\n";
  out.flush();
  return 0;
}

}  // namespace jelbo::sandbox
