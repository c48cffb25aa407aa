// The HTTP transport boundary: one request in, one response (or a transport error) out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace jelbo::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An https:// address whose server answered in plain HTTP: the handshake cannot start.
inline const core::Sentinel ErrPlainHTTPAnswer{"the server answered plain HTTP, not TLS"};

// The value of the first header named `name` (case-insensitive), or empty.
std::string headerValue(const Headers& headers, std::string_view name);

// TLS settings beyond the defaults (system CA bundle, full verification). The platform client
// never changes them; kubeconfig clusters may.
struct TlsOptions {
  std::string caPem;          // trust exactly these PEM certificates when set
  std::string clientCertPem;  // client certificate and key for mutual TLS
  std::string clientKeyPem;
  std::string serverName;           // name to send and verify instead of the URL's host
  bool insecureSkipVerify = false;  // only when a kubeconfig asks for it explicitly
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in this order
  std::string body;
  // When set, the body is streamed from this file instead of `body` (uploads of artifacts).
  std::string bodyFile;
  // When set, the body is read from this instead (uploads streamed from elsewhere, such as a range
  // of an archive): it fills at most `n` bytes and returns how many, 0 at the end. Exactly
  // `bodySize` bytes are announced and must be delivered.
  std::function<core::Result<std::size_t>(char* buf, std::size_t n)> bodyReader;
  std::uint64_t bodySize = 0;
  // When set, the body of a final answer with a 2xx status is handed to this piece by piece as it
  // arrives and Response::body stays empty; an error it returns ends the exchange with that error.
  // Other answers are kept in Response::body as usual (bounded by maxBody).
  std::function<core::Status(std::string_view piece)> onBody;
  // When set with onBody, called once with the status and headers of a streamed 2xx answer
  // before its first piece (a ranged request learns whether it got 206 or the whole body); an
  // error it returns ends the exchange with that error.
  std::function<core::Status(int status, const Headers& headers)> onBodyStart;
  // Limit for the whole exchange (connect, send, headers and body); zero means none.
  std::chrono::milliseconds timeout{30000};
  // Bytes of the answer body kept; the rest is silently not read.
  std::size_t maxBody = std::numeric_limits<std::size_t>::max();
  TlsOptions tls;
  // An explicit proxy URL; empty means the environment's HTTPS_PROXY/HTTP_PROXY/NO_PROXY.
  std::string proxy;
  // Cancelling this context aborts the request.
  core::Context ctx;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

// An HTTP date in any of the three forms a recipient must read ("Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"); nothing when it is none.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);

// How long an answer asks to be left alone: its Retry-After header, a number of seconds or an
// HTTP date. A date counts from the answer's own Date header when it has one (so the two clocks
// need not agree), else from `now`; a date already past gives zero. Nothing when the header is
// absent or unreadable.
std::optional<std::chrono::seconds> retryAfter(const Response& resp,
                                               std::chrono::system_clock::time_point now);

// An HTTP status as a status line shows it: "404 Not Found" (the code alone when it has no
// standard reason phrase).
std::string statusLine(int code);

// Sends requests. Implementations verify TLS always, follow redirects, and honour
// HTTPS_PROXY/HTTP_PROXY/NO_PROXY from the environment.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A transport failure (no connection, time limit, cancellation) is an error; any HTTP status
  // is a response.
  virtual core::Result<Response> send(const Request& req) = 0;
};

// The real client over libcurl; its global initialisation happens on first use.
std::shared_ptr<HttpClient> newHttpClient();

}  // namespace jelbo::net
