/*
 * Turns a callback URL and a list of requested hosts into a sorted, duplicate-free set of proxy
 * entries, points URLs at those entries, and carries the result as JSON. Build sends each host
 * through add, which normalizes it, runs check, and only then chooses the name tests use and the
 * host the proxy connects to. Rewrite parses a URL with the same helpers Build uses for the
 * callback, then looks for an entry on the same port that matches accepts. decodePolicy neither
 * sorts nor repeats the refusals, so it keeps entries as the JSON gives them.
 */
#include "sandbox/policy.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "core/strings.hpp"
#include "sandbox/addr.hpp"

namespace jelbo::sandbox {

namespace {

// The Kubernetes control plane and kubelet ports.
constexpr std::array<int, 5> kRefusedPorts = {2379, 2380, 6443, 10250, 10255};

// Cloud metadata services and in-cluster or managed Kubernetes API names.
constexpr std::array<std::string_view, 6> kRefusedNames = {"metadata",
                                                           "instance-data",
                                                           "kubernetes",
                                                           "kubernetes.default",
                                                           "metadata.google.internal",
                                                           "instance-data.ec2.internal"};
constexpr std::array<std::string_view, 3> kRefusedSuffixes = {".cluster.local",
                                                              ".eks.amazonaws.com", ".azmk8s.io"};

constexpr std::string_view kLocalhostName = "localhost.sandbox.jelbo";

// The sentinel goes in twice: its text starts the message, and the error itself is wrapped as the
// cause, which is how refusals keep their identity.
core::Error refused(std::string detail) {
  return core::Error::wrapping(std::string(ErrPolicyRefused.text) + ": " + detail,
                               {core::Error(ErrPolicyRefused)});
}

// The host, port and the span of "host[:port]" inside a URL's text.
struct UrlAuthority {
  std::string scheme;  // lower-cased
  std::string host;    // without brackets
  std::string port;    // digits or empty
  size_t begin = 0, end = 0;
};

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  // The casts to unsigned char matter: the character tests are undefined for negative values,
  // which a plain char may hold.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Finds the authority of an absolute URL; nothing when the text is not a URL with a host and a
// numeric (or empty) port.
std::optional<UrlAuthority> parseAuthority(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  UrlAuthority u;
  size_t pos = 0;
  // A URL that starts with "//" leaves the scheme empty and pos at 0, so the step over the two
  // slashes below serves both forms.
  if (!url.starts_with("//")) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || !validScheme(url.substr(0, colon))) return std::nullopt;
    u.scheme = core::toLower(url.substr(0, colon));
    pos = colon + 1;
    if (url.substr(pos, 2) != "//") return std::nullopt;
  }
  pos += 2;
  size_t authEnd = url.find_first_of("/?#", pos);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  std::string_view auth = url.substr(pos, authEnd - pos);
  // The last '@' ends the user info. pos moves along with auth, so that begin still points at the
  // host and Rewrite keeps the user info in its output.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    pos += at + 1;
    auth = auth.substr(at + 1);
  }
  u.begin = pos;
  u.end = authEnd;
  std::string_view portText;
  if (auth.starts_with('[')) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(auth.substr(1, close - 1));
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      portText = rest.substr(1);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    u.host = std::string(auth.substr(0, colon));
    portText = auth.substr(colon + 1);
  } else {
    u.host = std::string(auth);
  }
  // An empty port passes, as in "host:", and urlPort then falls back to the scheme's default.
  if (!std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  u.port = std::string(portText);
  if (u.host.empty()) return std::nullopt;
  return u;
}

// The URL's port: explicit, or by scheme; nothing when the explicit one is not a usable integer.
std::optional<int> urlPort(const UrlAuthority& u) {
  if (u.port.empty()) return u.scheme == "https" ? 443 : 80;
  // Nine digits fit in an int, so stoi cannot throw here. The 1 to 65535 range is left to add.
  if (u.port.size() > 9) return std::nullopt;
  return std::stoi(u.port);
}

// The trailing dot goes first, so that a closing bracket before it can be stripped too: "[::1]."
// becomes "::1". Only one dot is removed.
std::string normalizeHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return core::toLower(host);
}

// Expects a normalized host, since the comparison is exact. Each suffix starts with a dot, so
// "a.azmk8s.io" is refused and "myazmk8s.io" is not.
bool refusedName(std::string_view host) {
  for (auto n : kRefusedNames)
    if (host == n) return true;
  for (auto s : kRefusedSuffixes)
    if (host.ends_with(s)) return true;
  return false;
}

// Judges only the port and the text of the host. A name that resolves to a link-local address
// passes here and is stopped in Proxy::connect. Loopback passes as well, because add redirects it.
core::Status check(const std::string& host, int port) {
  if (std::find(kRefusedPorts.begin(), kRefusedPorts.end(), port) != kRefusedPorts.end())
    return core::fail(refused(fmt::format("port {} is a Kubernetes control plane port", port)));
  if (refusedName(host))
    return core::fail(refused(fmt::format("{} is a cloud metadata or Kubernetes API name", host)));
  if (auto ip = IpAddr::parse(host);
      ip && (ip->isLinkLocalUnicast() || ip->isLinkLocalMulticast() || ip->isMulticast()))
    return core::fail(refused(
        fmt::format("{} is a link-local address, where clouds keep their metadata service", host)));
  return {};
}

core::Status add(Policy& p, std::string_view rawHost, int port) {
  std::string host = normalizeHost(rawHost);
  if (host.empty() || port < 1 || port > 65535)
    return core::fail(
        refused(fmt::format("{} port {} is not an address", core::quote(host), port)));
  // Must run on the normalized host: "Metadata." is caught only once it has become "metadata".
  TRY(check(host, port));
  Entry e;
  e.port = port;
  if (auto ip = IpAddr::parse(host)) {
    e.name = addressName(host);
    e.host = (ip->isLoopback() || ip->isUnspecified()) ? std::string(HostGateway) : host;
  } else if (host == "localhost") {
    e.name = std::string(kLocalhostName);
    e.host = std::string(HostGateway);
  } else {
    e.name = host;
    e.host = host;
  }
  // A repeated name and port counts as success, and the entry added first stays.
  for (const Entry& x : p.entries)
    if (x.name == e.name && x.port == e.port) return {};
  p.entries.push_back(std::move(e));
  return {};
}

// Whether a URL's (lower-cased) host reaches the entry.
bool matches(const std::string& host, const Entry& e) {
  if (host == e.host) return true;
  if (auto ip = IpAddr::parse(host)) {
    if (ip->isLoopback() || ip->isUnspecified()) return e.host == HostGateway;
    return e.name == addressName(host);
  }
  return host == "localhost" && e.host == HostGateway;
}

}  // namespace

// Dots and colons both become hyphens so that the address fits in one DNS label. The text comes
// from the parsed address, not from the input.
std::string addressName(std::string_view host) {
  auto ip = IpAddr::parse(host);
  if (!ip) return {};
  std::string text = ip->str();
  std::replace(text.begin(), text.end(), '.', '-');
  std::replace(text.begin(), text.end(), ':', '-');
  return "ip-" + text + ".sandbox.jelbo";
}

// The set only detects repeats; the vector keeps the order of the entries.
std::vector<std::string> Policy::Names() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Entry& e : entries)
    if (seen.insert(e.name).second) out.push_back(e.name);
  return out;
}

// The ascending order is relied upon: Proxy::connect runs a binary search on this result.
std::vector<int> Policy::Ports() const {
  std::set<int> ports;
  for (const Entry& e : entries) ports.insert(e.port);
  return {ports.begin(), ports.end()};
}

std::string Policy::Rewrite(std::string_view url) const {
  auto u = parseAuthority(url);
  if (!u) return std::string(url);
  auto port = urlPort(*u);
  if (!port) return std::string(url);
  std::string host = core::toLower(u->host);
  for (const Entry& e : entries) {
    if (e.port != *port) continue;
    // Entries made from ordinary host names have equal name and host, so their URLs come back
    // untouched, with no port added.
    if (e.name == host) return std::string(url);
    if (!matches(host, e)) continue;
    std::string out(url.substr(0, u->begin));
    out += fmt::format("{}:{}", e.name, e.port);
    out += url.substr(u->end);
    return out;
  }
  return std::string(url);
}

// The first refusal ends the build, so a caller never receives a partial policy.
core::Result<Policy> Build(std::string_view callbackURL, const std::vector<HostPorts>& requested) {
  Policy p;
  if (!callbackURL.empty()) {
    auto u = parseAuthority(callbackURL);
    if (!u)
      return core::fail(
          refused(fmt::format("the callback address {} is not a URL", core::quote(callbackURL))));
    auto port = urlPort(*u);
    if (!port)
      return core::fail(refused(
          fmt::format("the callback address {} has no usable port", core::quote(callbackURL))));
    // On an empty policy add either fails or appends one entry, so front() below is the
    // callback's. This holds only before the sort. Addresses and HostGateway need no trust, since
    // Proxy::connect exempts them from the runner check.
    TRY(add(p, u->host, *port));
    // The operator's own address for the platform, which may well be this machine by name.
    if (const std::string& target = p.entries.front().host;
        !IpAddr::parse(target) && target != HostGateway)
      p.runner.trusted.push_back(target);
  }
  for (const HostPorts& r : requested) {
    if (r.Ports.empty()) {
      TRY(add(p, r.Host, 443));
      continue;
    }
    for (int port : r.Ports) TRY(add(p, r.Host, port));
  }
  // add has removed duplicates, so no two entries compare equal and the order does not depend on
  // that of the requests.
  std::stable_sort(p.entries.begin(), p.entries.end(), [](const Entry& a, const Entry& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.port < b.port;
  });
  return p;
}

// The ordered JSON type keeps members in insertion order, so equal policies give identical text.
// An empty runner is left out, and decodePolicy then leaves its lists empty.
std::string encodePolicy(const Policy& p) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const Entry& e : p.entries)
    entries.push_back({{"name", e.name}, {"host", e.host}, {"port", e.port}});
  nlohmann::ordered_json doc = {{"entries", std::move(entries)}};
  if (!p.runner.empty())
    doc["runnerHost"] = {{"addresses", p.runner.addresses},
                         {"networks", p.runner.networks},
                         {"trusted", p.runner.trusted}};
  return doc.dump();
}

// The JSON library reports malformed text and wrong member types by throwing; the catch at the end
// turns these into error results.
core::Result<Policy> decodePolicy(std::string_view json) {
  try {
    auto doc = nlohmann::json::parse(json);
    if (!doc.is_object()) return core::fail(core::Error("decode the policy: not an object"));
    Policy p;
    auto it = doc.find("entries");
    // Missing or null entries give an empty policy at once, without reading "runnerHost".
    if (it == doc.end() || it->is_null()) return p;
    for (const auto& j : it->get_ref<const nlohmann::json::array_t&>()) {
      Entry e;
      if (!j.is_object())
        return core::fail(core::Error("decode the policy: an entry is not an object"));
      // A missing or null member keeps the default from Entry: an empty string, or 0 for the port.
      if (auto f = j.find("name"); f != j.end() && !f->is_null()) e.name = f->get<std::string>();
      if (auto f = j.find("host"); f != j.end() && !f->is_null()) e.host = f->get<std::string>();
      if (auto f = j.find("port"); f != j.end() && !f->is_null()) {
        // Without this test a fractional number would be cut silently, 80.5 becoming 80.
        if (!f->is_number_integer())
          return core::fail(core::Error("decode the policy: a port is not an integer"));
        auto v = f->get<int64_t>();
        if (v < INT32_MIN || v > INT32_MAX)
          return core::fail(core::Error("decode the policy: a port is out of range"));
        e.port = static_cast<int>(v);
      }
      p.entries.push_back(std::move(e));
    }
    // Each list present replaces its field as a whole; a "runnerHost" that is not an object is
    // ignored.
    if (auto r = doc.find("runnerHost"); r != doc.end() && r->is_object()) {
      for (auto [key, list] :
           {std::pair{"addresses", &p.runner.addresses}, std::pair{"networks", &p.runner.networks},
            std::pair{"trusted", &p.runner.trusted}})
        if (auto f = r->find(key); f != r->end() && !f->is_null())
          *list = f->get<std::vector<std::string>>();
    }
    return p;
  } catch (const std::exception& e) {
    return core::fail(core::errorf("decode the policy: {}", e.what()));
  }
}

}  // namespace jelbo::sandbox
