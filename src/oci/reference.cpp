// Image references: registry host, repository path, tag and digest, with the public registry's
// defaults for short names.
#include <cctype>

#include "core/digest.hpp"
#include "core/strings.hpp"
#include "oci/registry.hpp"
#include "oci/wire.hpp"

namespace jelbo::oci {

namespace {

constexpr std::string_view kDefaultRegistry = "docker.io";

bool isLowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// One path component: lower-case letters and digits, separated by ".", "_", "__" or dashes.
bool validComponent(std::string_view c) {
  // Testing both ends first rules out a leading or trailing separator, so each run of separators
  // found below lies between two letters or digits.
  if (c.empty() || !isLowerAlnum(c.front()) || !isLowerAlnum(c.back())) return false;
  for (std::size_t i = 0; i < c.size();) {
    if (isLowerAlnum(c[i])) {
      ++i;
      continue;
    }
    // The whole run up to the next letter or digit is judged as one separator, so "a--b" passes
    // while "a..b", "a.-b" and "a___b" fail. A capital letter also lands in such a run and is
    // refused with it.
    std::size_t start = i;
    while (i < c.size() && !isLowerAlnum(c[i])) ++i;
    std::string_view sep = c.substr(start, i - start);
    bool dashes = sep.find_first_not_of('-') == std::string_view::npos;
    if (!(sep == "." || sep == "_" || sep == "__" || dashes)) return false;
  }
  return true;
}

// A component has to begin with a letter or digit, so "." and ".." are refused and cannot end up
// in a path built from the repository name.
bool validPath(std::string_view path) {
  for (const auto& c : core::split(path, '/'))
    if (!validComponent(c)) return false;
  return true;
}

// host[:port] or [ipv6][:port]; host labels of letters, digits, dashes and dots.
bool validRegistry(std::string_view r) {
  std::string_view host = r, port;
  // The brackets keep an IPv6 address's own colons apart from the one before the port:
  // "[::1]:5000" gives host "::1" and port "5000".
  if (!r.empty() && r.front() == '[') {
    auto close = r.find(']');
    if (close == std::string_view::npos) return false;
    host = r.substr(1, close - 1);
    std::string_view rest = r.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (char c : host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  } else {
    // Splits at the first colon. An IPv6 address without brackets leaves more colons in the port,
    // and the digit check at the end refuses it.
    if (auto colon = r.find(':'); colon != std::string_view::npos) {
      host = r.substr(0, colon);
      port = r.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() || host.front() == '-' || host.front() == '.') return false;
    for (char c : host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  // A host without a port arrives here with an empty one and passes both checks; a colon with
  // nothing after it was refused above.
  if (port.size() > 5) return false;
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool validTag(std::string_view t) {
  if (t.empty() || t.size() > 128) return false;
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  // Dots and dashes are accepted only after the first character: "v1.2-rc" passes, ".v1" does not.
  if (!word(t.front())) return false;
  for (char c : t)
    if (!word(c) && c != '.' && c != '-') return false;
  return true;
}

}  // namespace

namespace wire {
bool validRepositoryPath(std::string_view path) {
  return validPath(path);
}
bool validTagName(std::string_view tag) {
  return validTag(tag);
}
bool validRegistryHost(std::string_view host) {
  return validRegistry(host);
}
}  // namespace wire

namespace {

core::Error invalid(std::string_view text, std::string_view why) {
  return core::errorf("invalid reference {}: {}", core::quote(text), why);
}

}  // namespace

std::string Reference::repositoryName() const {
  return registry + "/" + repository;
}

std::string Reference::identifier() const {
  if (!tag.empty()) return tag;
  if (!digest.empty()) return digest;
  return "latest";
}

// Unlike identifier(), adds no "latest", so a bare name prints without a tag. The tag goes before
// the digest, the order parseReference takes apart.
std::string Reference::str() const {
  std::string out = repositoryName();
  if (!tag.empty()) out += ":" + tag;
  if (!digest.empty()) out += "@" + digest;
  return out;
}

Reference Reference::withTag(std::string t) const {
  Reference r = *this;
  r.tag = std::move(t);
  // A kept digest would still name the old content, and str() would print it beside the new tag.
  r.digest.clear();
  return r;
}

Reference Reference::withDigest(std::string d) const {
  Reference r = *this;
  r.tag.clear();
  r.digest = std::move(d);
  return r;
}

// Works from the right: cuts off "@digest", then ":tag", and only then asks whether the first
// element is a registry. "localhost:5000/app:v1" gives tag "v1", registry "localhost:5000" and
// repository "app".
core::Result<Reference> parseReference(std::string_view text, const ParseOptions& opts) {
  Reference ref;
  ref.plainHttp = opts.plainHttp;
  std::string_view name = text;
  if (auto at = name.find('@'); at != std::string_view::npos) {
    auto d = core::parseDigest(name.substr(at + 1));
    if (!d)
      return core::fail(core::wrap(d.error(), fmt::format("reference {}", core::quote(text))));
    ref.digest = d->str();
    name = name.substr(0, at);
  }
  auto slash = name.rfind('/');
  auto colon = name.rfind(':');
  // Only a colon after the last slash starts a tag, which leaves the port in "localhost:5000/app"
  // alone. Without a slash, "host:5000" is the repository "host" with tag "5000".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    ref.tag = std::string(name.substr(colon + 1));
    if (!validTag(ref.tag)) return core::fail(invalid(text, "bad tag"));
    name = name.substr(0, colon);
  }
  if (name.empty()) return core::fail(invalid(text, "no repository"));
  std::string_view first = name.substr(0, name.find('/'));
  std::string path;
  // The first element is a registry only if more follows it and it looks like a host:
  // "example.com/app" names one, while "team/app" is a path on the default registry.
  if (first.size() < name.size() &&
      (first.find_first_of(".:[") != std::string_view::npos || first == "localhost")) {
    ref.registry = std::string(first);
    path = std::string(name.substr(first.size() + 1));
    if (!validRegistry(ref.registry)) return core::fail(invalid(text, "bad registry host"));
  } else {
    ref.registry = std::string(kDefaultRegistry);
    path = std::string(name);
  }
  // Has to come before the "library/" step, so that "index.docker.io/alpine" and "alpine" both end
  // as docker.io with "library/alpine".
  if (ref.registry == "index.docker.io") ref.registry = std::string(kDefaultRegistry);
  if (ref.registry == kDefaultRegistry && path.find('/') == std::string::npos)
    path = "library/" + path;
  if (!validPath(path)) return core::fail(invalid(text, "bad repository name"));
  // Counts the registry, the slash and the path, including a "library/" prefix added above.
  if (ref.registry.size() + 1 + path.size() > 255) return core::fail(invalid(text, "too long"));
  ref.repository = std::move(path);
  return ref;
}

core::Result<Reference> parseRepository(std::string_view text, const ParseOptions& opts) {
  Reference ref = TRY(parseReference(text, opts));
  if (!ref.tag.empty() || !ref.digest.empty())
    return core::fail(invalid(text, "a repository has no tag or digest"));
  return ref;
}

}  // namespace jelbo::oci
