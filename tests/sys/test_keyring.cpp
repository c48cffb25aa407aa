#include "sys/keyring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "sys/pid.hpp"

namespace jelbo::sys {
namespace {

namespace fs = std::filesystem;

// A service name of this test run alone, so that a real keychain keeps nothing of another's.
std::string testService() {
  return "jelbo-test-" + std::to_string(currentPid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

#ifndef _WIN32
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in for `secret-tool` on a PATH of its own: it keeps each secret in a file named after
// the service and account, and notes its arguments and what it was handed.
class FakeSecretTool {
 public:
  // `failure`: what every call prints on its standard error before it fails; none when empty.
  explicit FakeSecretTool(const std::string& failure = "")
      : dir_(fs::temp_directory_path() / ("jelbo-keyring-" + testService())) {
    fs::create_directories(dir_ / "store");
    std::ofstream(dir_ / "secret-tool") << R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$*" >> "$here/argv"
FAIL=')" + failure + R"('
[ -n "$FAIL" ] && { echo "$FAIL" >&2; exit 1; }
cmd=$1; shift
[ "$cmd" = store ] && shift
key=$(printf '%s|%s' "$2" "$4" | od -An -tx1 | tr -d ' \n')
case $cmd in
  store) cat > "$here/store/$key" ;;
  lookup) [ -f "$here/store/$key" ] || exit 1; cat "$here/store/$key"; echo ;;
  clear) rm -f "$here/store/$key" ;;
esac
)";
    fs::permissions(dir_ / "secret-tool", fs::perms::owner_all);
  }
  ~FakeSecretTool() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  core::Env env(std::map<std::string, std::string> more = {}) const {
    more.emplace("PATH", dir_.string());
    more.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    return core::mapEnv(std::move(more));
  }
  std::string argv() const { return slurp(dir_ / "argv"); }
  bool ran() const { return fs::exists(dir_ / "argv"); }

 private:
  fs::path dir_;
};
#endif

// Set, get, replace, delete and a get after the delete, with a secret of non-ASCII and other
// bytes a text-minded keychain might change.
void roundTrip(const core::Env& env) {
  const std::string service = testService();
  const std::string account = "https://jelbo.example.com:8443/team";
  const std::string first =
      "jlb_t\xc3\xb6k\xe2\x82\xac"
      "n\x01\x7f\x80\xfe\xff \t\"'$(x)";
  const std::string second = "second-secret";

  ASSERT_TRUE(keyringSet(env, service, account, first));
  auto got = keyringGet(env, service, account);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, first);

  ASSERT_TRUE(keyringSet(env, service, account, second));
  EXPECT_EQ(keyringGet(env, service, account).value_or("?"), second);
  // Another account of the same service is another entry.
  auto other = keyringGet(env, service, account + "/other");
  ASSERT_FALSE(other);
  EXPECT_TRUE(core::is(other.error(), ErrSecretNotFound)) << other.error().text();

  ASSERT_TRUE(keyringDelete(env, service, account));
  auto gone = keyringGet(env, service, account);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(core::is(gone.error(), ErrSecretNotFound));
  EXPECT_EQ(gone.error().text(), "secret not found in keyring");
  auto again = keyringDelete(env, service, account);
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::is(again.error(), ErrSecretNotFound));
}

#ifndef _WIN32
TEST(Keyring, RoundTripThroughSecretTool) {
  FakeSecretTool tool;
  roundTrip(tool.env());
  // The secrets were handed over on standard input, never as arguments.
  std::string argv = tool.argv();
  EXPECT_NE(argv.find("store --label="), std::string::npos) << argv;
  EXPECT_EQ(argv.find("t\xc3\xb6k"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("second-secret"), std::string::npos) << argv;
}

TEST(Keyring, SecretToolFailures) {
  {
    // No session bus: nothing is started.
    FakeSecretTool tool;
    auto env = core::mapEnv({{"PATH", "/nonexistent"}});
    auto st = keyringSet(tool.env({{"DBUS_SESSION_BUS_ADDRESS", ""}}), "s", "a", "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "no Secret Service is available");
    EXPECT_FALSE(tool.ran());
    auto got = keyringGet(env, "s", "a");
    ASSERT_FALSE(got);
    EXPECT_FALSE(core::is(got.error(), ErrSecretNotFound));
  }
  {
    // A tool that answers with an error: its message, and no not-found.
    FakeSecretTool tool("Cannot autolaunch D-Bus");
    auto env = tool.env();
    auto st = keyringSet(env, "s", "a", "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "secret-tool store: Cannot autolaunch D-Bus");
    auto got = keyringGet(env, "s", "a");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "secret-tool lookup: Cannot autolaunch D-Bus");
    EXPECT_FALSE(core::is(got.error(), ErrSecretNotFound));
    auto del = keyringDelete(env, "s", "a");
    ASSERT_FALSE(del);
    EXPECT_FALSE(core::is(del.error(), ErrSecretNotFound));
  }
}
#else
TEST(Keyring, RoundTripThroughTheCredentialManager) {
  roundTrip(core::mapEnv({}));
}

TEST(Keyring, CredentialManagerRefusals) {
  // A service with ":" could share a credential name with another service and account.
  auto st = keyringSet(core::mapEnv({}), "jelbo:cli", "a", "x");
  ASSERT_FALSE(st);
  EXPECT_FALSE(core::is(st.error(), ErrSecretNotFound));
  // Too long for a credential: refused, so the caller keeps the secret elsewhere.
  const std::string service = testService();
  ASSERT_FALSE(keyringSet(core::mapEnv({}), service, "a", std::string(4096, 'x')));
  EXPECT_TRUE(core::is(keyringGet(core::mapEnv({}), service, "a").error(), ErrSecretNotFound));
}
#endif

}  // namespace
}  // namespace jelbo::sys
