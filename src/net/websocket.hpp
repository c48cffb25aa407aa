// A WebSocket client: dial with extra headers and offered subprotocols, then read and write
// whole messages. TLS (wss) trusts the same CA bundle as the HTTP client.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "net/http.hpp"

namespace jelbo::net {

// The connection has ended: closed by either side, broken, or torn down after a cancellation.
inline const core::Sentinel ErrWebSocketClosed{"the connection is closed"};
// An incoming message was larger than the read limit; the connection is ended.
inline const core::Sentinel ErrWebSocketTooBig{"message larger than the read limit"};

// The server answered the opening handshake with something other than an upgrade. Errors of
// that kind carry it as a payload.
struct HandshakeRefused {
  int status = 0;
  std::string message;  // the `message` member of a JSON error body, when there was one
};

struct WebSocketOptions {
  Headers headers;                        // added to the opening handshake
  std::vector<std::string> subprotocols;  // offered, most preferred first
  std::size_t readLimit = 1 << 20;        // a larger incoming message ends the connection
  // Limit for connecting, the TLS handshake and the opening handshake together.
  std::chrono::milliseconds dialTimeout{30000};
  // Certificates to trust instead of the system's (tests, private CAs), and a name to verify
  // instead of the host's.
  std::string caPem;
  std::string serverName;
  // An explicit proxy URL (http:// only); empty means the one HTTPS_PROXY (wss) or HTTP_PROXY
  // (ws) names, unless NO_PROXY exempts the host, by the same rules as the HTTP client.
  std::string proxy;
  // Where those variables are read; empty: the process environment.
  core::Env env;
};

// An open connection. One reader at a time; writes may come from any number of threads and go
// out whole, one after the other.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next data message, text or binary, whole. When `ctx` ends first the connection is torn
  // down and the context's error returned.
  virtual core::Result<std::string> read(const core::Context& ctx) = 0;
  // Sends one binary message; the same cancellation rule as read.
  virtual core::Status write(const core::Context& ctx, std::string_view message) = 0;
  // Says goodbye with a close frame (waiting briefly for the answer) and drops the connection.
  // Reads and writes still waiting end with ErrWebSocketClosed.
  virtual void close() = 0;
  // The subprotocol the server chose, or empty.
  virtual std::string subprotocol() const = 0;
};

// Opens a connection to a ws:// or wss:// URL, through a tunnel (HTTP CONNECT) when a proxy
// applies. Failures read "connect to HOST:PORT: ...", "connect to proxy HOST:PORT: ...", "proxy
// HOST:PORT refused the tunnel to HOST:PORT: HTTP <status> ...", "TLS handshake with HOST:PORT:
// ...", or, when the server declines the upgrade, "the server answered HTTP <status>" followed
// by its message (with a HandshakeRefused payload).
core::Result<std::unique_ptr<WebSocket>> dialWebSocket(const core::Context& ctx,
                                                       std::string_view url,
                                                       const WebSocketOptions& options);

}  // namespace jelbo::net
