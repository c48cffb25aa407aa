#include "testagent/await.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/url.hpp"

namespace jelbo::testagent {
namespace {

using namespace std::chrono_literals;

// One connection attempt to each address of host:port, each given at most `slice`.
bool connectsOnce(const std::string& host, const std::string& port,
                  std::chrono::milliseconds slice) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // Until the proxy runs, the engine's name server may not know its name yet.
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    bool ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ok = ::poll(&p, 1, static_cast<int>(slice.count())) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0;
    }
    ::close(fd);
    if (ok) return true;
  }
  return false;
}

}  // namespace

bool awaitCallback(const core::Context& ctx, const std::string& url,
                   std::chrono::milliseconds within) {
  auto parsed = core::parseUrl(url);
  if (!parsed || parsed->host.empty()) return false;
  std::string host = parsed->host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string port = parsed->port;
  if (port.empty()) port = parsed->scheme == "https" ? "443" : "80";
  auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    if (connectsOnce(host, port, 250ms)) return true;
    if (std::chrono::steady_clock::now() >= deadline || !ctx.sleepFor(25ms)) return false;
  }
}

}  // namespace jelbo::testagent
