// Per-server sign-ins: tokens in the keychain (or a private file) and profiles in config.json.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/env.hpp"
#include "core/error.hpp"

namespace jelbo::credstore {

inline const core::Sentinel ErrNotLoggedIn{"not logged in"};
// The keychain's answer for a missing entry.
inline const core::Sentinel ErrKeyringNotFound{"secret not found in keyring"};

inline constexpr const char* kKeyringService = "jelbo-cli";

// The keychain: service, account and secret.
class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual core::Status Set(const std::string& service, const std::string& account,
                           const std::string& secret) = 0;
  virtual core::Result<std::string> Get(const std::string& service, const std::string& account) = 0;
  virtual core::Status Delete(const std::string& service, const std::string& account) = 0;
};

// The desktop's Secret Service through `secret-tool`, the secret passed on its standard input.
// Without a session bus or the tool every call fails at once, which selects the file.
std::shared_ptr<Keyring> OSKeyring(const core::Env& env);

struct Profile {
  std::string server;
  std::string org_id;
  std::string token_id;
  std::string web;
  std::string storage;  // "keychain" or "file"
};

// What Delete removed, and what it could not.
struct Removed {
  Profile profile;
  // The keychain entry that could not be removed ("remove the token from the keychain: ..."); the
  // sign-in is forgotten all the same.
  std::optional<core::Error> left;
};

struct Loaded {
  std::string token;
  Profile profile;
};

class Store {
 public:
  std::string Dir;
  std::shared_ptr<Keyring> keyring;  // absent: OSKeyring
  bool NoKeyring = false;

  // Keeps the token and profile and makes the server the default; returns the storage used.
  core::Result<std::string> Save(const Profile& profile, const std::string& token);
  // The token and profile of `server`, or of the default profile when it is empty. A keychain
  // failure returns the error together with the profile.
  std::pair<core::Result<std::string>, Profile> Load(const std::string& server);
  // Forgets the token and profile of `server` (or the default) and returns the removed profile.
  // A keychain that cannot remove its entry does not keep the sign-in: the file entry and the
  // profile are removed anyway and the keychain's failure is returned in `left`.
  core::Result<Removed> Delete(const std::string& server);

  std::string configPath() const;
  std::string credentialsPath() const;

 private:
  Keyring& ring();
  std::mutex mu_;
  std::shared_ptr<Keyring> osRing_;
  core::Env env_ = core::processEnv();
  friend core::Result<std::unique_ptr<Store>> New(const core::Env& env);
};

// The configuration directory: JELBO_CONFIG_DIR, else the user's configuration directory
// joined with "jelbo".
core::Result<std::string> ConfigDir(const core::Env& env);

// A store over ConfigDir; creates nothing on disk.
core::Result<std::unique_ptr<Store>> New(const core::Env& env);

// The canonical form of a server address (user-message errors).
core::Result<std::string> NormalizeServer(const std::string& address);

}  // namespace jelbo::credstore
