// Choosing the proxy for a request from HTTPS_PROXY, HTTP_PROXY and NO_PROXY, the way most
// command-line tools read them.
#pragma once

#include <string>

#include "core/env.hpp"
#include "core/url.hpp"

namespace jelbo::net {

struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
};

// Reads the three settings; the upper-case name wins when both are set and non-empty. In a CGI
// process (REQUEST_METHOD set) HTTP_PROXY is ignored, since a client's "Proxy:" header arrives
// there under that name.
ProxyEnv proxyEnvFrom(const core::Env& env);

// The proxy URL for a request to `target`, or empty for a direct connection. Requests to
// localhost and loopback addresses, and to hosts NO_PROXY lists, go direct. NO_PROXY entries are
// "*", IP addresses, CIDR ranges, and domain names (matching the name and its subdomains; a
// leading "." or "*." matches subdomains only), each optionally with ":port".
std::string proxyFor(const ProxyEnv& env, const core::Url& target);

// A proxy setting in the form the transport takes: "http://" is assumed when no scheme is given
// and "socks5" resolves names at the proxy.
std::string normalizeProxyUrl(const std::string& proxy);

}  // namespace jelbo::net
