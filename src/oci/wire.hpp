// The registry's documents and headers as this client reads them: manifests and indexes,
// referrer listings, error bodies, authentication challenges, token answers and the login files
// of container tools. Separate from the client so that they can be fuzzed and tested alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "oci/registry.hpp"

namespace jelbo::oci::wire {

// A manifest or an index, decoded from any of the four media types; other members are ignored.
struct ManifestDoc {
  std::string mediaType;
  std::string artifactType;
  std::optional<Descriptor> config;
  std::vector<Descriptor> layers;
  std::vector<Descriptor> manifests;
  std::optional<Descriptor> subject;
  bool hasManifests = false;  // a "manifests" list was present
  // An image manifest has no manifests list, or has a config.
  bool isIndex() const { return hasManifests && !config; }
};
core::Result<ManifestDoc> parseManifest(std::string_view bytes);

// The codes of a registry error body ({"errors":[{"code":..,"message":..}]}), and its first
// message; empty when the body is not one.
struct RegistryErrors {
  std::vector<std::string> codes;
  std::string message;
};
RegistryErrors parseErrors(std::string_view body);

// One challenge of a WWW-Authenticate header: its scheme in lower case and its parameters with
// lower-cased names.
struct Challenge {
  std::string scheme;
  std::map<std::string, std::string> params;
};
// Every challenge of the header, in order.
std::vector<Challenge> parseChallenges(std::string_view header);

// A token server's answer: "token" or "access_token", and its lifetime (zero when not given).
struct TokenAnswer {
  std::string token;
  std::int64_t expiresIn = 0;
  std::string refreshToken;
};
core::Result<TokenAnswer> parseTokenAnswer(std::string_view body);

// One login of an auth file.
struct AuthEntry {
  std::string username;
  std::string password;
  std::string identityToken;
};
// A docker config.json or a containers auth.json: its logins keyed as written, the default
// credential store and the helpers per registry.
struct AuthConfig {
  std::map<std::string, AuthEntry> auths;
  std::string credsStore;
  std::map<std::string, std::string> credHelpers;
};
core::Result<AuthConfig> parseAuthConfig(std::string_view text);

// A credential helper's answer to "get": {"ServerURL","Username","Secret"}.
core::Result<Credentials> parseHelperAnswer(std::string_view text);

// The host (and port) an auth file key names: "https://index.docker.io/v1/" -> "index.docker.io".
std::string authKeyHost(std::string_view key);

// The name rules of references: a repository path, a tag, a registry host[:port].
bool validRepositoryPath(std::string_view path);
bool validTagName(std::string_view tag);
bool validRegistryHost(std::string_view host);

// Standard base64 with the padding optional, as container tools' login files may leave it out.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace jelbo::oci::wire
