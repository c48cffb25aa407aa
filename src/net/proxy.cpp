#include "net/proxy.hpp"

#include <array>
#include <cstring>
#include <optional>

#include "core/strings.hpp"
#include "sys/netaddr.hpp"

namespace jelbo::net {

namespace {

// An IPv4 or IPv6 address as 16 bytes (IPv4 in its IPv4-mapped IPv6 form).
using Ip = std::array<unsigned char, 16>;

std::optional<Ip> parseIp(const std::string& text) {
  Ip ip{};
  if (auto v4 = sys::parseIpv4(text)) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, v4->bytes.data(), 4);
    return ip;
  }
  if (auto v6 = sys::parseIpv6(text)) {
    std::memcpy(ip.data(), v6->bytes.data(), 16);
    return ip;
  }
  return std::nullopt;
}

bool isMappedV4(const Ip& ip) {
  for (int i = 0; i < 10; i++)
    if (ip[i] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool isLoopback(const Ip& ip) {
  if (isMappedV4(ip)) return ip[12] == 127;
  for (int i = 0; i < 15; i++)
    if (ip[i] != 0) return false;
  return ip[15] == 1;
}

// "10.0.0.0/8" or "fd00::/8" as a prefix of the 16-byte form.
std::optional<std::pair<Ip, int>> parseCidr(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string addr = text.substr(0, slash), bits = text.substr(slash + 1);
  auto ip = parseIp(addr);
  // At most three characters, all digits, keeps std::stoi from throwing.
  if (!ip || bits.empty() || bits.size() > 3) return std::nullopt;
  for (char c : bits)
    if (c < '0' || c > '9') return std::nullopt;
  int n = std::stoi(bits);
  bool v4 = addr.find(':') == std::string::npos;
  if (n > (v4 ? 32 : 128)) return std::nullopt;
  return std::pair{*ip, v4 ? n + 96 : n};
}

bool inPrefix(const Ip& ip, const Ip& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; i++, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; false when there is no port part.
bool splitHostPort(const std::string& s, std::string& host, std::string& port) {
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return true;
  }
  auto colon = s.find(':');
  // A second colon means a bare IPv6 address such as "::1", which has no port part.
  if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

std::string firstSet(const core::Env& env, const char* upper, const char* lower) {
  std::string v = core::getenvOr(env, upper);
  return v.empty() ? core::getenvOr(env, lower) : v;
}

// Whether NO_PROXY exempts host:port (host lower-case, without brackets).
bool exempt(const std::string& noProxy, const std::string& host, const std::string& port) {
  auto hostIp = parseIp(host);
  for (const std::string& raw : core::split(noProxy, ',')) {
    std::string entry = core::toLower(core::trimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // A CIDR entry is decided here alone, whatever the port, and never falls through to name
    // matching.
    if (auto cidr = parseCidr(entry)) {
      if (hostIp && inPrefix(*hostIp, cidr->first, cidr->second)) return true;
      continue;
    }
    std::string entryHost, entryPort;
    if (splitHostPort(entry, entryHost, entryPort)) {
      if (entryHost.empty()) continue;
    } else {
      entryHost = entry;
      if (entryHost.size() > 2 && entryHost.front() == '[' && entryHost.back() == ']')
        entryHost = entryHost.substr(1, entryHost.size() - 2);
    }
    bool portOk = entryPort.empty() || entryPort == port;
    if (auto entryIp = parseIp(entryHost)) {
      if (hostIp && *hostIp == *entryIp && portOk) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com" and matches subdomains only, while plain
    // "example.com" also matches itself. The leading dot stops "notexample.com" from matching.
    if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
    bool matchesBareName = entryHost[0] != '.';
    if (matchesBareName) entryHost.insert(0, ".");
    bool nameOk = host.ends_with(entryHost) ||
                  (matchesBareName && host == std::string_view(entryHost).substr(1));
    if (nameOk && portOk) return true;
  }
  return false;
}

}  // namespace

ProxyEnv proxyEnvFrom(const core::Env& env) {
  ProxyEnv p;
  p.httpProxy = firstSet(env, "HTTP_PROXY", "http_proxy");
  // REQUEST_METHOD marks a CGI process, where a client's Proxy header arrives as HTTP_PROXY. Only
  // the lower-case variable counts then, even when it is empty.
  if (!core::getenvOr(env, "REQUEST_METHOD").empty())
    p.httpProxy = core::getenvOr(env, "http_proxy");
  p.httpsProxy = firstSet(env, "HTTPS_PROXY", "https_proxy");
  p.noProxy = firstSet(env, "NO_PROXY", "no_proxy");
  return p;
}

std::string proxyFor(const ProxyEnv& env, const core::Url& target) {
  const std::string* proxy = nullptr;
  if (target.scheme == "https") proxy = &env.httpsProxy;
  if (target.scheme == "http") proxy = &env.httpProxy;
  if (!proxy || proxy->empty()) return {};

  std::string host = core::toLower(target.host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string port = target.port;
  // The default port is filled in so that an entry such as "example.com:443" matches an https URL
  // without a port.
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";

  if (host == "localhost") return {};
  if (auto ip = parseIp(host); ip && isLoopback(*ip)) return {};
  if (exempt(env.noProxy, host, port)) return {};
  return normalizeProxyUrl(*proxy);
}

std::string normalizeProxyUrl(const std::string& proxy) {
  if (proxy.empty()) return proxy;
  auto sep = proxy.find("://");
  if (sep == std::string::npos) return "http://" + proxy;
  std::string scheme = core::toLower(proxy.substr(0, sep));
  if (scheme == "socks5") return "socks5h" + proxy.substr(sep);
  return proxy;
}

}  // namespace jelbo::net
