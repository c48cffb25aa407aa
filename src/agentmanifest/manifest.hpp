// The signed agent manifest: the document, its strict parsing, signature checks and queries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "net/http.hpp"

namespace jelbo::agentmanifest {

inline const core::Sentinel ErrInvalid{"the agent manifest is not valid"};
inline const core::Sentinel ErrMalformed{"the agent manifest is not valid"};
inline const core::Sentinel ErrBadSignature{"the agent manifest's signature does not verify"};
inline const core::Sentinel ErrNotInManifest{"not in the agent manifest"};
inline const core::Sentinel ErrBadKey{"not a usable agent manifest key"};
inline const core::Sentinel ErrHashMismatch{"a file does not match the hash in the agent manifest"};
inline const core::Sentinel ErrOlder{"the agent manifest is older than one already seen"};
inline const core::Sentinel ErrNoManifest{"no signed agent manifest is available"};

struct Artifact {
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
  std::string dest;
  int strip = 0;
  std::string kind;
};

struct Package {
  std::vector<Artifact> artifacts;
  std::map<std::string, std::string> bin;
  std::vector<std::string> path;
  std::map<std::string, std::string> env;
  // 64 lower-case hex digits of the canonical encoding.
  std::string Hash() const;
};

struct Version {
  std::string released;
  std::map<std::string, Package> platforms;
  std::string Hash() const;
};

struct Agent {
  std::string recommended;
  std::map<std::string, Version> versions;
};

struct Manifest {
  std::int64_t schema = 0;
  std::int64_t sequence = 0;
  std::string generated;
  std::map<std::string, Agent> agents;

  core::Result<Package> Lookup(std::string_view agent, std::string_view version,
                               std::string_view platform) const;
  std::string Recommended(std::string_view agent) const;
  std::vector<std::string> VersionsOf(std::string_view agent) const;
  std::string VersionHash(std::string_view agent, std::string_view version) const;
};

// An ECDSA P-256 public key (opaque; shared so lists copy cheaply).
struct Key {
  std::shared_ptr<void> pkey;  // EVP_PKEY, freed by its deleter
};
using Keys = std::vector<Key>;

core::Result<Manifest> Parse(std::string_view doc);
core::Result<Manifest> Verify(std::string_view doc, std::string_view sig, const Keys& keys);
core::Result<Keys> ParseKeys(std::string_view pem);
core::Result<Keys> Trusted();

bool ValidVersion(std::string_view v);
bool SafeRel(std::string_view p);
// The canonical compact JSON of a package (what package.json of the cache holds).
std::string EncodePackage(const Package& p);

// Hands out the current signed manifest: fetched, verified, kept on disk, cached for a time.
class Source {
 public:
  std::string URL;
  std::string Dir;
  Keys keys;  // the trusted keys
  std::shared_ptr<net::HttpClient> HTTP;
  std::chrono::nanoseconds TTL{0};
  std::function<core::SysTime()> Now;

  core::Result<Manifest> Get(const core::Context& ctx);
  // The raw document and signature of the current manifest (empty before the first success).
  std::pair<std::string, std::string> Verified();

 private:
  // Called with mu_ held. refresh returns the first failure, if any; accept tells whether the
  // pair became current and otherwise remembers why not in `first` unless it is set.
  std::optional<core::Error> refresh(const core::Context& ctx);
  bool accept(const std::string& name, const std::string& doc, const std::string& sig,
              std::optional<core::Error>& first);
  void keep() const;

  std::mutex mu_;
  std::optional<Manifest> current_;
  std::string doc_, sig_;
  core::SysTime acceptedAt_{};
};

}  // namespace jelbo::agentmanifest
