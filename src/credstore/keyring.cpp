/*
 * Implements the Keyring interface over the sys keyring functions, passing each call the
 * environment copied in at construction. Failures go through storeError on their way out, so the
 * store only has to know its own not-found sentinel.
 */
#include "sys/keyring.hpp"
#include "credstore/store.hpp"

namespace jelbo::credstore {

namespace {

// The keychain's own not-found answer, as the store knows it.
core::Error storeError(const core::Error& err) {
  // Store::Delete tests for ErrKeyringNotFound to treat a missing entry as already removed;
  // without this translation it would report one as left behind. Other errors pass unchanged.
  return core::is(err, sys::ErrSecretNotFound) ? core::Error(ErrKeyringNotFound) : err;
}

class SystemKeyring : public Keyring {
 public:
  explicit SystemKeyring(core::Env env) : env_(std::move(env)) {}

  core::Status Set(const std::string& service, const std::string& account,
                   const std::string& secret) override {
    auto st = sys::keyringSet(env_, service, account, secret);
    if (!st) return core::fail(storeError(st.error()));
    return {};
  }

  core::Result<std::string> Get(const std::string& service, const std::string& account) override {
    auto secret = sys::keyringGet(env_, service, account);
    if (!secret) return core::fail(storeError(secret.error()));
    return secret;
  }

  core::Status Delete(const std::string& service, const std::string& account) override {
    auto st = sys::keyringDelete(env_, service, account);
    if (!st) return core::fail(storeError(st.error()));
    return {};
  }

 private:
  core::Env env_;
};

}  // namespace

std::shared_ptr<Keyring> OSKeyring(const core::Env& env) {
  return std::make_shared<SystemKeyring>(env);
}

}  // namespace jelbo::credstore
