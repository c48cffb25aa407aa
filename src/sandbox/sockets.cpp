/*
 * Turns system calls into the owned descriptors, error values and log lines that the rest of the
 * library uses. Failures of a call become a core::Error through one shared formatter, so messages
 * read alike. Name lookup yields address text, and dialing takes an "address:port" string and
 * yields an Fd that closes itself on every failed path. Apart from the lock inside a logger, no
 * state is shared between calls.
 */
#include "sandbox/sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <ostream>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "sandbox/addr.hpp"
#include "sandbox/proxy.hpp"

namespace jelbo::sandbox {

// "Connection refused" becomes "connection refused", while a reason that starts with two capitals
// is kept, as it probably opens with an acronym. The returned pointer is used rather than buf,
// which strerror_r may leave unfilled.
core::Error sysError(std::string_view op, int errnum) {
  char buf[256];
  std::string reason = strerror_r(errnum, buf, sizeof buf);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z'))
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return core::errorf("{}: {}", op, reason);
}

bool setNonBlocking(int fd, bool on) {
  // The current flags are read first so that only O_NONBLOCK changes.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

Fd::~Fd() {
  reset();
}

// Closes the held descriptor before taking the new one, so the argument must not be the descriptor
// already held.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

std::string nowText() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  // tm_year counts from 1900 and tm_mon from 0. Milliseconds are cut, not rounded: 45,999,999 ns
  // prints as 045.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
}

}  // namespace

LogFunc textLogger(std::ostream& out) {
  // A std::function must be copyable and a mutex is not; through the shared pointer all copies of
  // the logger use one lock.
  auto mu = std::make_shared<std::mutex>();
  return
      [&out, mu](std::string_view level, std::string_view msg, const std::vector<LogAttr>& attrs) {
        std::string line =
            fmt::format("time={} level={} msg={}", nowText(), level, core::logValue(msg));
        for (const LogAttr& a : attrs)
          line += fmt::format(" {}={}", a.key, core::logValue(a.value));
        line += '\n';
        // The line is built before locking, so threads wait only for the write itself and lines
        // never interleave.
        std::lock_guard lock(*mu);
        out << line << std::flush;
      };
}

core::Result<std::vector<std::string>> systemResolve(const core::Context& ctx,
                                                     std::string_view name) {
  // The context is checked only here; getaddrinfo blocks and does not notice it ending.
  if (auto err = ctx.err()) return core::fail(*err);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string host(name);
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string reason;
    if (rc == EAI_NONAME || rc == EAI_NODATA)
      reason = "no such host";
    else if (rc == EAI_SYSTEM)
      reason = sysError("getaddrinfo", errno).text();
    else
      reason = core::toLower(gai_strerror(rc));
    return core::fail(core::errorf("lookup {}: {}", host, reason));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    else if (ai->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                sizeof buf);
    else
      continue;
    // Parsing and printing again gives one spelling per address, so the comparison below finds
    // duplicates. The resolver's order is kept.
    auto ip = IpAddr::parse(buf);
    if (!ip) continue;
    std::string text = ip->str();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  freeaddrinfo(res);
  return out;
}

core::Result<Fd> dialTcp(const core::Context& ctx, std::string_view address,
                         std::chrono::milliseconds timeout) {
  std::string op = fmt::format("dial tcp {}", address);
  std::string host, port;
  // "[::1]:443" has its "]:" at index 4, giving host "::1" and port "443".
  if (address.starts_with('[')) {
    auto close = address.find("]:");
    if (close == std::string_view::npos)
      return core::fail(core::errorf("{}: missing port in address", op));
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
      return core::fail(core::errorf("{}: missing port in address", op));
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return core::fail(core::errorf("{}: {}", op, core::toLower(gai_strerror(rc))));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
  // One deadline covers all addresses, and starts after the lookup: with 10 s, a first address
  // refused after 3 s leaves 7 s for the rest.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Holds the latest failure, which is what the caller sees when no address connects.
  core::Error last = core::errorf("{}: no address", op);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      last = sysError(op + ": socket", errno);
      continue;
    }
    // A non-blocking connect normally reports EINPROGRESS; an immediate success also goes through
    // the poll below.
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = sysError(op + ": connect", errno);
      continue;
    }
    // Wait in short slices so that an ended context stops the attempt promptly.
    bool connected = false;
    while (true) {
      if (ctx.done()) return core::fail(core::errorf("{}: operation was canceled", op));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        last = core::errorf("{}: i/o timeout", op);
        break;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      // With 250 ms left this waits at most 100 ms, then the context and deadline are checked
      // again.
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (n < 0 && errno != EINTR) {
        last = sysError(op + ": poll", errno);
        break;
      }
      if (n <= 0) continue;
      // A writable socket only means that the attempt has ended; SO_ERROR tells whether it
      // succeeded.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        last = sysError(op + ": connect", soErr);
        break;
      }
      connected = true;
      break;
    }
    if (!connected) continue;
    // Non-blocking mode served only the timed connect; callers receive a blocking socket.
    setNonBlocking(fd.get(), false);
    return fd;
  }
  return core::fail(last);
}

}  // namespace jelbo::sandbox
