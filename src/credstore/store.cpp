/*
 * Keeps one sign-in per server, split between config.json for profiles and either the keychain or
 * credentials.json for the token. The normalised server address is the key in all of them, and a
 * profile's storage field decides where Load and Delete look for its token. Save, Load and Delete
 * each hold the store's mutex while they read the files, change the in-memory maps and write them
 * back, so threads sharing a Store do not overwrite each other's changes.
 */
#include "credstore/store.hpp"

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "sys/files.hpp"
#include "sys/paths.hpp"

namespace jelbo::credstore {

using core::Error;
using core::fail;
using core::Json;
using core::Result;
using core::Status;

namespace {

// Encodes like the platform's other tools: two-blank indentation, no final newline, and the
// characters <, > and & escaped inside strings.
std::string encodeIndented(const Json& j) {
  // In JSON text these characters can occur only inside strings, so replacing them over the whole
  // dump leaves the structure intact.
  std::string raw = j.dump(2);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 are three bytes in UTF-8; the loop's own step passes the third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A missing file is an empty object; anything unreadable or not a JSON object is an error.
Result<Json> readJsonFile(const std::string& path) {
  auto data = core::readFileIfExists(path);
  if (!data) return fail(core::wrapw(data.error(), "read {}: %w", path));
  if (!data->has_value()) return Json::object();
  auto parsed = core::parseJson(**data);
  if (!parsed) return fail(core::wrapw(parsed.error(), "read {}: %w", path));
  if (!parsed->is_object())
    return fail(core::wrapw(Error("not a JSON object"), "read {}: %w", path));
  return std::move(*parsed);
}

Status writeJsonFile(const std::string& dir, const std::string& path, const Json& j) {
  if (auto st = sys::makeDirs(dir, 0700); !st)
    return fail(core::wrapw(st.error(), "create {}: %w", dir));
  std::string data;
  try {
    // The text is complete before any file is touched, so a value that cannot be encoded leaves
    // the old file as it was.
    data = encodeIndented(j);
  } catch (const std::exception& e) {
    return fail(core::wrapw(Error(core::jsonErrorText(e)), "encode {}: %w", path));
  }
  // writeFileAtomic already names the step ("write <path>" or "replace <path>").
  return sys::writeFileAtomic(path, data, 0600, ".tmp");
}

// A missing member and one of another type both read as "", which is why profileJson can leave out
// empty optional members and still get the same profile back.
std::string stringMember(const Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Profile profileFrom(const Json& j) {
  return Profile{stringMember(j, "server"), stringMember(j, "org_id"), stringMember(j, "token_id"),
                 stringMember(j, "web"), stringMember(j, "storage")};
}

Json profileJson(const Profile& p) {
  Json j = Json::object();
  j["server"] = p.server;
  if (!p.org_id.empty()) j["org_id"] = p.org_id;
  if (!p.token_id.empty()) j["token_id"] = p.token_id;
  if (!p.web.empty()) j["web"] = p.web;
  j["storage"] = p.storage;
  return j;
}

// The settings file in memory: the default server and the profiles by server, sorted.
struct Config {
  std::string defaultServer;
  std::map<std::string, Profile> profiles;

  static Config from(const Json& j) {
    Config c;
    c.defaultServer = stringMember(j, "default");
    if (auto it = j.find("profiles"); it != j.end() && it->is_object())
      for (auto& [key, value] : it->items())
        if (value.is_object()) c.profiles[key] = profileFrom(value);
    return c;
  }

  Json toJson() const {
    Json j = Json::object();
    if (!defaultServer.empty()) j["default"] = defaultServer;
    if (!profiles.empty()) {
      Json ps = Json::object();
      for (const auto& [key, p] : profiles) ps[key] = profileJson(p);
      j["profiles"] = ps;
    }
    return j;
  }
};

// The token file in memory: server to token, sorted.
using Tokens = std::map<std::string, std::string>;

Result<Tokens> readTokens(const std::string& path) {
  Json j = TRY(readJsonFile(path));
  Tokens t;
  for (auto& [key, value] : j.items())
    if (value.is_string()) t[key] = value.get<std::string>();
  return t;
}

Json tokensJson(const Tokens& t) {
  Json j = Json::object();
  for (const auto& [k, v] : t) j[k] = v;
  return j;
}

}  // namespace

Result<std::string> NormalizeServer(const std::string& address) {
  std::string text = core::trimSpace(address);
  if (text.empty()) return fail(core::userError("the server address is empty"));
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = core::parseUrl(text);
  if (!u || u->host.empty())
    return fail(core::userError(fmt::format("{} is not a server address", core::quote(text))));
  if (u->scheme != "http" && u->scheme != "https")
    return fail(
        core::userError(fmt::format("{} must start with http:// or https://", core::quote(text))));
  u->fragment.clear();
  u->hasFragment = false;
  auto trim = [](std::string& p) {
    while (!p.empty() && p.back() == '/') p.pop_back();
  };
  trim(u->path);
  // 7 is the length of "/api/v1". The slashes are trimmed before this so that "/api/v1/" matches,
  // and again after it because "/team//api/v1" leaves "/team/".
  if (u->path.ends_with("/api/v1")) u->path.resize(u->path.size() - 7);
  trim(u->path);
  return u->toString();
}

Result<std::string> ConfigDir(const core::Env& env) {
  if (auto v = env("JELBO_CONFIG_DIR"); v && !v->empty()) return *v;
  auto base = sys::userConfigDir(env);
  if (!base)
    return fail(core::wrapw(base.error(), "find the config directory: %w (set JELBO_CONFIG_DIR)"));
  return core::joinPath(*base, "jelbo");
}

Result<std::unique_ptr<Store>> New(const core::Env& env) {
  auto s = std::make_unique<Store>();
  s->Dir = TRY(ConfigDir(env));
  auto nk = env("JELBO_NO_KEYRING");
  // Any non-empty value counts, even "0". The flag only steers where Save puts a token; Load and
  // Delete still use the keychain for profiles stored there.
  s->NoKeyring = nk && !nk->empty();
  s->env_ = env;
  return s;
}

std::string Store::configPath() const {
  return core::joinPath(Dir, "config.json");
}
std::string Store::credentialsPath() const {
  return core::joinPath(Dir, "credentials.json");
}

// An injected keyring wins; otherwise the system one is created on first use and kept. Callers
// hold mu_, which guards osRing_, so this must not lock it again.
Keyring& Store::ring() {
  if (keyring) return *keyring;
  if (!osRing_) osRing_ = OSKeyring(env_);
  return *osRing_;
}

Result<std::string> Store::Save(const Profile& profile, const std::string& token) {
  std::lock_guard lock(mu_);
  std::string server = TRY(NormalizeServer(profile.server));
  // Read before the keychain is tried, so an unreadable token file fails the call before a secret
  // has been stored.
  Tokens tokens = TRY(readTokens(credentialsPath()));
  std::string storage = "file";
  // A keychain failure is not reported as an error: storage stays "file" and the token goes to
  // credentials.json.
  if (!NoKeyring && ring().Set(kKeyringService, server, token)) storage = "keychain";
  if (storage == "file") {
    tokens[server] = token;
    TRY(writeJsonFile(Dir, credentialsPath(), tokensJson(tokens)));
  } else if (tokens.erase(server) > 0) {
    // The keychain now holds the token, so an older copy in the file is removed; the file is
    // rewritten only if there was one.
    TRY(writeJsonFile(Dir, credentialsPath(), tokensJson(tokens)));
  }
  Config cfg = Config::from(TRY(readJsonFile(configPath())));
  Profile p = profile;
  p.server = server;
  p.storage = storage;
  cfg.profiles[server] = p;
  cfg.defaultServer = server;
  TRY(writeJsonFile(Dir, configPath(), cfg.toJson()));
  return storage;
}

std::pair<Result<std::string>, Profile> Store::Load(const std::string& server) {
  std::lock_guard lock(mu_);
  auto cfgJson = readJsonFile(configPath());
  if (!cfgJson) return {fail(cfgJson.error()), {}};
  Config cfg = Config::from(*cfgJson);
  std::string key = cfg.defaultServer;
  if (!server.empty()) {
    auto n = NormalizeServer(server);
    if (!n) return {fail(n.error()), {}};
    key = *n;
  }
  // The key is empty when no server was given and no default is set; that counts as not logged in,
  // like an unknown server.
  auto it = key.empty() ? cfg.profiles.end() : cfg.profiles.find(key);
  if (it == cfg.profiles.end()) return {fail(ErrNotLoggedIn), {}};
  const Profile& p = it->second;
  if (p.storage == "keychain") {
    auto secret = ring().Get(kKeyringService, key);
    if (!secret)
      return {fail(core::wrapw(
                  secret.error(),
                  "read the token from the keychain: %w (log in again with: jelbo login)")),
              p};
    return {*secret, p};
  }
  // Any storage value other than "keychain", an empty one included, reads the token file.
  auto tokens = readTokens(credentialsPath());
  if (!tokens) return {fail(tokens.error()), p};
  auto t = tokens->find(key);
  if (t == tokens->end()) return {fail(ErrNotLoggedIn), p};
  return {t->second, p};
}

Result<Removed> Store::Delete(const std::string& server) {
  std::lock_guard lock(mu_);
  Config cfg = Config::from(TRY(readJsonFile(configPath())));
  std::string key = cfg.defaultServer;
  if (!server.empty()) key = TRY(NormalizeServer(server));
  auto it = key.empty() ? cfg.profiles.end() : cfg.profiles.find(key);
  if (it == cfg.profiles.end()) return fail(ErrNotLoggedIn);
  // Copies the profile, because erasing the entry below invalidates the iterator.
  Removed removed{it->second, std::nullopt};
  if (removed.profile.storage == "keychain") {
    if (auto st = ring().Delete(kKeyringService, key);
        !st && !core::is(st.error(), ErrKeyringNotFound))
      removed.left = core::wrapw(st.error(), "remove the token from the keychain: %w");
  }
  // The profile is erased only after the token file has been dealt with. If that step fails,
  // config.json still lists the server and Delete can be repeated; a keychain entry already gone
  // is then tolerated.
  Tokens tokens = TRY(readTokens(credentialsPath()));
  if (tokens.erase(key) > 0) TRY(writeJsonFile(Dir, credentialsPath(), tokensJson(tokens)));
  cfg.profiles.erase(it);
  if (cfg.defaultServer == key)
    cfg.defaultServer = cfg.profiles.empty() ? "" : cfg.profiles.begin()->first;
  TRY(writeJsonFile(Dir, configPath(), cfg.toJson()));
  return removed;
}

}  // namespace jelbo::credstore
