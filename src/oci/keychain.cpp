// The user's registry logins: the containers auth files and docker's config.json, with their
// credential stores and helpers.
#include <cstdlib>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/strings.hpp"
#include "oci/registry.hpp"
#include "oci/wire.hpp"
#include "sys/process.hpp"

namespace jelbo::oci {

namespace {

// Every name the public registry's logins are stored under.
bool isDockerHub(std::string_view host) {
  return host == "docker.io" || host == "index.docker.io" || host == "registry-1.docker.io";
}

bool sameRegistry(std::string_view keyHost, std::string_view registry) {
  if (keyHost == registry) return true;
  return isDockerHub(keyHost) && isDockerHub(registry);
}

// What a helper is asked for: the address docker's own login stores for the public registry,
// the host elsewhere.
std::string helperServer(std::string_view registry) {
  if (isDockerHub(registry)) return "https://index.docker.io/v1/";
  return std::string(registry);
}

// Runs "docker-credential-<name> get" with the server on standard input; the secret comes back
// on standard output and never touches a command line.
core::Result<Credentials> runHelper(const core::Env& env, const std::string& name,
                                    std::string_view registry) {
  const std::string program = "docker-credential-" + name;
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return core::fail(core::errorf("credential helper {}: not a helper name", core::quote(name)));
  auto path = sys::lookPath(program, core::getenvOr(env, "PATH"));
  if (!path) return core::fail(core::wrapw(path.error(), "credential helper {}: %w", program));
  auto run = sys::runCapture({*path, "get"}, helperServer(registry));
  if (!run) return core::fail(core::wrapw(run.error(), "credential helper {}: %w", program));
  if (!run->status.success()) {
    // Helpers say so on standard output when they hold nothing for the server.
    if (run->out.find("credentials not found") != std::string::npos) return Credentials{};
    return core::fail(core::errorf("credential helper {}: {}", program, run->status.text()));
  }
  auto creds = wire::parseHelperAnswer(run->out);
  if (!creds)
    return core::fail(
        core::wrapw(creds.error(), "credential helper {}: read its answer: %w", program));
  return creds;
}

// The login for `registry` in one file: a helper for the registry, else the file's entry (an
// exact host key before a key with a path), else the default credential store.
core::Result<std::optional<Credentials>> fromFile(const core::Env& env, const std::string& path,
                                                  std::string_view registry) {
  auto text = core::readFileIfExists(path);
  if (!text) return core::fail(text.error());
  if (!*text) return std::nullopt;
  auto cfg = wire::parseAuthConfig(**text);
  if (!cfg) return core::fail(core::wrapw(cfg.error(), "read {}: %w", path));
  for (const auto& [key, helper] : cfg->credHelpers)
    if (sameRegistry(wire::authKeyHost(key), registry)) {
      Credentials c = TRY(runHelper(env, helper, registry));
      if (!c.empty()) return c;
    }
  const wire::AuthEntry* found = nullptr;
  for (const auto& [key, entry] : cfg->auths) {
    if (!sameRegistry(wire::authKeyHost(key), registry)) continue;
    bool exact = key == registry || key.find('/') == std::string::npos;
    if (!found || exact) found = &entry;
    if (exact) break;
  }
  if (found &&
      (!found->username.empty() || !found->password.empty() || !found->identityToken.empty())) {
    Credentials c;
    c.username = found->username;
    c.password = found->password;
    c.identityToken = found->identityToken;
    return c;
  }
  if (!cfg->credsStore.empty()) {
    Credentials c = TRY(runHelper(env, cfg->credsStore, registry));
    if (!c.empty()) return c;
  }
  return std::nullopt;
}

}  // namespace

core::Result<Credentials> resolveCredentials(const Keychain& kc, std::string_view registryIn) {
  const core::Env env = kc.getenv ? core::Env(kc.getenv) : core::processEnv();
  const std::string registry = core::toLower(registryIn);
  std::string home = kc.home.empty() ? core::getenvOr(env, "HOME") : kc.home;

  // The containers tools' order first (an explicit file, the runtime one, the user's), then
  // docker's config.json, which they read as a fallback too.
  std::vector<std::string> files;
  if (!kc.authFile.empty()) {
    files.push_back(kc.authFile);
  } else if (auto f = core::getenvOr(env, "REGISTRY_AUTH_FILE"); !f.empty()) {
    files.push_back(f);
  } else {
    if (auto run = core::getenvOr(env, "XDG_RUNTIME_DIR"); !run.empty())
      files.push_back(run + "/containers/auth.json");
    if (!home.empty()) files.push_back(home + "/.config/containers/auth.json");
  }
  if (!kc.dockerConfig.empty()) {
    files.push_back(kc.dockerConfig);
  } else if (auto d = core::getenvOr(env, "DOCKER_CONFIG"); !d.empty()) {
    files.push_back(d + "/config.json");
  } else if (!home.empty()) {
    files.push_back(home + "/.docker/config.json");
  }
  for (const auto& f : files) {
    auto c = fromFile(env, f, registry);
    if (!c) return core::fail(core::wrapw(c.error(), "the login for {}: %w", registry));
    if (*c) return **c;
  }
  return Credentials{};
}

}  // namespace jelbo::oci
