// The egress proxy: listens on every port of a policy, finds which allowed name each connection
// is for, checks where that name resolves, and relays bytes both ways.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "sandbox/addr.hpp"
#include "sandbox/policy.hpp"

namespace jelbo::sandbox {

// An owned file descriptor (a connected socket), closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// One key and value of a log record.
struct LogAttr {
  std::string key;
  std::string value;
};

// Receives log records ("WARN", "egress refused", {{"host", ...}, {"port", "443"}}). Called from
// several threads at once.
using LogFunc = std::function<void(std::string_view level, std::string_view msg,
                                   const std::vector<LogAttr>& attrs)>;

// A logger writing one text record per line to `out` (time, level, msg, then key=value pairs,
// values quoted when needed). `out` must outlive it.
LogFunc textLogger(std::ostream& out);

// The addresses of a name (IP literals as text).
using ResolveFunc =
    std::function<core::Result<std::vector<std::string>>(const core::Context&, std::string_view)>;
// A connection to "address:port" ("[v6]:port" for IPv6) over `network` ("tcp").
using DialFunc = std::function<core::Result<Fd>(const core::Context&, std::string_view network,
                                                std::string_view address)>;

// The system resolver, any address family.
core::Result<std::vector<std::string>> systemResolve(const core::Context& ctx,
                                                     std::string_view name);
// A TCP connection with a time-out for the connect.
core::Result<Fd> dialTcp(const core::Context& ctx, std::string_view address,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct Proxy {
  sandbox::Policy Policy;
  LogFunc Log;          // refusals; standard error when empty
  ResolveFunc Resolve;  // systemResolve when empty
  DialFunc Dial;        // dialTcp with a 10-second connect time-out when empty
  // Connections on a shared port that have not named their host yet each hold up to 16 KiB:
  // at most this many wait at once, in all and from one client address. A new connection
  // beyond a bound takes the place of the oldest one waiting (the client's own for the second
  // bound), which is closed: a client that opens connections and says nothing drops its own,
  // while connections that name their host at once are served.
  size_t MaxWaiting = 1024;
  size_t MaxWaitingPerClient = 256;
  // Connections held at once, in every phase; beyond, a new one is closed at once. 0: 4096, or
  // fewer when the descriptor limit allows fewer (a relayed connection takes six), so that
  // relaying never falls back to buffers of its own for want of pipes.
  size_t MaxConnections = 0;
  // The proxy's own network interfaces; this machine's, read at each connect, when empty.
  std::function<std::vector<Interface>()> Interfaces;

  // Listens on every policy port, calls `ready` (when given) once all are listening, and serves
  // until `ctx` ends. Fails only when a port cannot be listened on: "listen on <port>: <cause>".
  core::Status Listen(const core::Context& ctx, const std::function<void()>& ready = {}) const;

  // Connects to where an entry points: its address, or each address its host resolves to, after
  // refusing link-local, multicast and unspecified addresses, the proxy's own addresses on its
  // ports, and, for a name, the runner's machine and its engine's container networks (those of
  // the policy and those the proxy is on itself): all ErrUnreachableAddress.
  core::Result<Fd> connect(const core::Context& ctx, const Entry& entry) const;
};

}  // namespace jelbo::sandbox
