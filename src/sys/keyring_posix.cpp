/*
 * Reaches the Secret Service by running secret-tool once for each store, lookup or clear. The
 * three public functions build the arguments and judge the captured result, while secretTool finds
 * the program and runs it with a time limit. The same service and account attributes must be
 * passed to all three commands, since they are what an entry is found by.
 */
#ifndef _WIN32

#include <chrono>
#include <vector>

#include "core/strings.hpp"
#include "sys/keyring.hpp"
#include "sys/process.hpp"

namespace jelbo::sys {

namespace {

// Without a session bus no Secret Service can answer: no process is started then.
core::Result<Captured> secretTool(const core::Env& env, const std::vector<std::string>& args,
                                  const std::string& input) {
  // An empty address counts as no session bus, and a missing program below gives the same error,
  // so callers see one kind of unavailability.
  if (core::getenvOr(env, "DBUS_SESSION_BUS_ADDRESS").empty())
    return core::fail(core::Error("no Secret Service is available"));
  auto tool = lookPath("secret-tool", core::getenvOr(env, "PATH"));
  if (!tool) return core::fail(core::Error("no Secret Service is available"));
  std::vector<std::string> argv{*tool};
  argv.insert(argv.end(), args.begin(), args.end());
  // The limit keeps a keychain that doesn't answer, for instance one waiting for an unlock prompt,
  // from blocking the caller without end.
  auto ctx = core::Context().withTimeout(std::chrono::seconds(10));
  return runCapture(argv, input, std::nullopt, ctx);
}

// Prefers the tool's own error text and falls back to the exit status when it printed nothing but
// white space.
core::Error failure(const char* op, const Captured& r) {
  std::string why = core::trimSpace(r.err);
  if (why.empty()) why = r.status.text();
  return core::errorf("secret-tool {}: {}", op, why);
}

}  // namespace

core::Status keyringSet(const core::Env& env, const std::string& service,
                        const std::string& account, const std::string& secret) {
  // The secret travels on standard input only, never on the command line.
  auto r = TRY(secretTool(
      env, {"store", "--label=" + service + " " + account, "service", service, "account", account},
      secret));
  if (!r.status.success()) return core::fail(failure("store", r));
  return {};
}

core::Result<std::string> keyringGet(const core::Env& env, const std::string& service,
                                     const std::string& account) {
  auto r = TRY(secretTool(env, {"lookup", "service", service, "account", account}, ""));
  // A lookup that finds nothing prints nothing, so silence on both outputs means not found, while
  // text on standard error makes it a real failure. Empty output is never returned as a secret,
  // even with a successful exit.
  if (!r.status.success() || r.out.empty()) {
    if (r.err.empty()) return core::fail(ErrSecretNotFound);
    return core::fail(failure("lookup", r));
  }
  std::string secret = r.out;
  // At most one newline is removed: "abc\n\n" comes back as "abc\n".
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  return secret;
}

core::Status keyringDelete(const core::Env& env, const std::string& service,
                           const std::string& account) {
  // `clear` succeeds whether or not an entry existed; ask first to report not-found properly.
  TRY(keyringGet(env, service, account));
  auto r = TRY(secretTool(env, {"clear", "service", service, "account", account}, ""));
  if (!r.status.success()) return core::fail(failure("clear", r));
  return {};
}

}  // namespace jelbo::sys

#endif  // _WIN32
