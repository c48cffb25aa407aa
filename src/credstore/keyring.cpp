/*
 * Keeps secrets in the desktop's Secret Service by running one `secret-tool` process per
 * operation. Each operation passes through run, which refuses when the service looked unavailable
 * at construction, and then judges the captured exit status and output. An entry is addressed by
 * its service and account attributes, which must be the same in Set, Get and Delete.
 */
#include <chrono>

#include "core/strings.hpp"
#include "credstore/store.hpp"
#include "sys/process.hpp"

namespace jelbo::credstore {

namespace {

using core::fail;

// The Secret Service reached through `secret-tool`. The secret travels on standard input only.
class SecretToolKeyring : public Keyring {
 public:
  explicit SecretToolKeyring(const core::Env& env) {
    // Without a session bus no Secret Service can answer; skip the process entirely.
    available_ = !core::getenvOr(env, "DBUS_SESSION_BUS_ADDRESS").empty() &&
                 sys::lookPath("secret-tool", core::getenvOr(env, "PATH")).has_value();
  }

  core::Status Set(const std::string& service, const std::string& account,
                   const std::string& secret) override {
    auto r = TRY(run({"secret-tool", "store", "--label=" + service + " " + account, "service",
                      service, "account", account},
                     secret));
    if (!r.status.success()) return fail(failure("store", r));
    return {};
  }

  core::Result<std::string> Get(const std::string& service, const std::string& account) override {
    auto r = TRY(run({"secret-tool", "lookup", "service", service, "account", account}, ""));
    // A lookup that yields nothing and prints no error means there is no such entry. With error
    // text it is a real failure, and callers can tell the two apart by ErrKeyringNotFound.
    if (!r.status.success() || r.out.empty()) {
      if (r.err.empty()) return fail(ErrKeyringNotFound);
      return fail(failure("lookup", r));
    }
    std::string secret = r.out;
    // At most one newline is dropped; other trailing blanks are part of the secret.
    if (!secret.empty() && secret.back() == '\n') secret.pop_back();
    return secret;
  }

  core::Status Delete(const std::string& service, const std::string& account) override {
    // `clear` succeeds whether or not an entry existed; ask first to report not-found properly.
    TRY(Get(service, account));
    auto r = TRY(run({"secret-tool", "clear", "service", service, "account", account}, ""));
    if (!r.status.success()) return fail(failure("clear", r));
    return {};
  }

 private:
  core::Result<sys::Captured> run(const std::vector<std::string>& argv, const std::string& input) {
    if (!available_) return fail(core::Error("no Secret Service is available"));
    // The time limit keeps a service that does not answer from blocking the caller, which may hold
    // a lock.
    auto ctx = core::Context().withTimeout(std::chrono::seconds(10));
    return sys::runCapture(argv, input, std::nullopt, ctx);
  }

  // Prefers the tool's own error text and falls back to the exit status when it printed none.
  static core::Error failure(const char* op, const sys::Captured& r) {
    std::string why = core::trimSpace(r.err);
    if (why.empty()) why = r.status.text();
    return core::errorf("secret-tool {}: {}", op, why);
  }

  bool available_ = false;
};

}  // namespace

// Succeeds even without a usable service; the error then comes from the first operation.
std::shared_ptr<Keyring> OSKeyring(const core::Env& env) {
  return std::make_shared<SecretToolKeyring>(env);
}

}  // namespace jelbo::credstore
