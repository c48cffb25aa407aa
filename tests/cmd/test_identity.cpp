/*
 * Runs whoami, can-i, status, login and logout against a platform double and checks their exact
 * output, the requests the double recorded and the files left in a temporary configuration
 * directory. The platform, the directory and the fake keyring belong to the fixture and live
 * through a whole test, so what one run stores the next run finds. Tests first script the
 * platform's answers, then run commands, and clear the recorded requests where later checks count
 * them. Where a stored sign-in is needed that login would not produce, the test writes it through
 * credstore with the same keyring.
 */
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "core/files.hpp"
#include "credstore/store.hpp"
#include "harness.hpp"

namespace jelbo::cmd::testing {
namespace {

using jelbo::testing::DevicePoll;
using jelbo::testing::kDefaultToken;

class Identity : public CommandTest {};

TEST_F(Identity, RequestsCarryTheAgreedHeaders) {
  platform.setMe({{"name", "Ada"}, {"email", "ada@example.com"}, {"orgRole", "admin"}});
  ASSERT_EQ(run({"whoami"}, signedIn()).code, 0);
  ASSERT_EQ(run({"can-i", "deployment:exec"}, signedIn()).code, 0);
  // The same command again on purpose: its idempotency key has to differ from the previous one, so
  // a key derived from the request's content would fail.
  ASSERT_EQ(run({"can-i", "deployment:exec"}, signedIn()).code, 0);
  auto reqs = platform.requests();
  // An ASSERT because the lines below index the list; the requests stand in the order of the three
  // runs.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/v1/me");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + std::string(kDefaultToken));
  EXPECT_FALSE(reqs[0].hasHeader("Idempotency-Key"));
  std::regex hex32("[0-9a-f]{32}");
  // regex_match has to cover the whole value, so the key is exactly 32 lowercase hexadecimal
  // digits.
  EXPECT_TRUE(std::regex_match(reqs[1].header("Idempotency-Key"), hex32));
  EXPECT_NE(reqs[1].header("Idempotency-Key"), reqs[2].header("Idempotency-Key"));
  // Without --scope the field is still sent, as null, rather than left out.
  EXPECT_EQ(reqs[1].json(),
            (jelbo::testing::Json{{"permission", "deployment:exec"}, {"scope", nullptr}}));
}

TEST_F(Identity, NoTokenSendsNoAuthorization) {
  auto o = run({"whoami"}, {{"JELBO_API_URL", platform.url()}});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("error: whoami: jelbo API error: ")) << o.err;
  ASSERT_EQ(platform.requests().size(), 1u);
  // The header has to be absent altogether; a "Bearer " with nothing behind it would fail here.
  EXPECT_FALSE(platform.requests()[0].hasHeader("Authorization"));
}

TEST_F(Identity, ApiErrorsReadAsOneLine) {
  platform.failPathWith("GET", "/api/v1/me", 404, "not_found", "no such user");
  auto o = run({"whoami"}, signedIn());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: whoami: jelbo API error: no such user (not_found, HTTP 404)\n");
  // The body is not the API's JSON, so the message falls back to the bare status and none of the
  // HTML reaches the terminal.
  platform.failPath("GET", "/api/v1/me", 500, "<html>oops</html>");
  EXPECT_EQ(run({"whoami"}, signedIn()).err, "error: whoami: jelbo API error: HTTP 500\n");
  // An address without its scheme is named as such before anything is sent.
  EXPECT_EQ(run({"whoami", "--api", "127.0.0.1:1", "--token", "t"}).err,
            "error: whoami: build request: the address 127.0.0.1:1 has no scheme: write it as "
            "https://127.0.0.1:1 (or http:// for a server without TLS)\n");
}

// Every way of not being signed in ends its one line with what to do about it, fitted to where
// the address and the token came from.
TEST_F(Identity, SignInProblemsNameTheNextStep) {
  {
    // Stores a sign-in whose token the server refuses. The block closes the store before the first
    // command opens the same directory.
    auto store = credstore::New(core::mapEnv({{"JELBO_CONFIG_DIR", config.path()}})).value();
    // Replaces the store's own keyring with the fixture's, so the token lands where the commands
    // will look and not in the keychain of whoever runs the tests.
    store->keyring = keyring;
    store->Save({platform.url(), "", "", "", ""}, "revoked-token").value();
  }
  std::string server = platform.url();
  std::string refused =
      "error: whoami: jelbo API error: missing or invalid token (unauthorized, "
      "HTTP 401); ";
  // The sign-in stored above is found by default. A case that points JELBO_CONFIG_DIR at a missing
  // directory hides it, while one that sets JELBO_TOKEN or passes --token overrides its token and
  // keeps its server. The advice differs accordingly: "sign in again" appears just for the stored
  // token. An address given with /api/v1/ comes back without it.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{"whoami", "--api", ""},
       {{"JELBO_CONFIG_DIR", "/nonexistent"}},
       "error: whoami: the API URL is not set (--api or JELBO_API_URL); run `jelbo login` to sign "
       "in\n"},
      {{"whoami"},
       {{"JELBO_CONFIG_DIR", "/nonexistent"}, {"JELBO_API_URL", server + "/api/v1/"}},
       refused + "run `jelbo login --server " + server + "` to sign in\n"},
      {{"whoami"}, {}, refused + "run `jelbo login --server " + server + "` to sign in again\n"},
      {{"whoami"},
       {{"JELBO_TOKEN", "stale"}},
       refused +
           "JELBO_TOKEN holds a token the server does not accept: set a valid one, or "
           "unset it and run `jelbo login --server " +
           server + "`\n"},
      {{"whoami", "--token", "typo"},
       {},
       refused + "pass a valid --token, or leave it out and run `jelbo login --server " + server +
           "`\n"},
      {{"test", "runs"},
       {{"JELBO_CONFIG_DIR", "/nonexistent"}, {"JELBO_API_URL", server}},
       "error: not logged in: run `jelbo login`, or pass --token / JELBO_TOKEN\n"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args, c.env);
    EXPECT_EQ(o.code, 1) << c.err;
    EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
    // starts_with would accept further lines after the expected one, so the newlines are counted
    // too.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
}

TEST_F(Identity, StatusPrintsHealthEvenWhenWhoamiFails) {
  platform.failPath("GET", "/api/v1/me", 502, "");
  auto o = run({"status"}, signedIn());
  EXPECT_EQ(o.code, 1);
  // The health line is already on standard output when the whoami request fails, and that failure
  // still decides the exit code.
  EXPECT_EQ(o.out, "api: ok\n");
  EXPECT_EQ(o.err, "error: whoami: jelbo API error: HTTP 502\n");
}

TEST_F(Identity, CanI) {
  platform.setPermission("deployment:exec", false, "you are a viewer");
  auto denied = run({"can-i", "deployment:exec"}, signedIn());
  EXPECT_EQ(denied.code, 1);
  // The bare answer goes to standard output, where a script can read it; the reason and the error
  // go to standard error.
  EXPECT_EQ(denied.out, "no\n");
  EXPECT_EQ(denied.err, "you are a viewer\nerror: not allowed\n");

  auto noOn = run({"can-i", "deployment:exec", "--scope", "team"}, signedIn());
  EXPECT_EQ(noOn.err,
            "error: --on (the id of the scope target) is required unless --scope is org\n");

  // Forgets the earlier requests, so indexes 0 and 1 below are the two runs that follow.
  platform.clearRequests();
  platform.setPermission("x", true);
  EXPECT_EQ(run({"can-i", "x", "--on", "abc"}, signedIn()).out, "yes\n");
  EXPECT_EQ(run({"can-i", "x", "--scope", "team", "--on", "t1"}, signedIn()).out, "yes\n");
  auto reqs = platform.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // --on without --scope does not make a scope: the request still carries null.
  EXPECT_TRUE(reqs[0].json()["scope"].is_null());
  // The command knows no name for the target, so the id t1 is sent as its label as well.
  EXPECT_EQ(reqs[1].json()["scope"],
            (jelbo::testing::Json{{"kind", "team"}, {"id", "t1"}, {"label", "t1"}}));
}

class Login : public CommandTest {};

TEST_F(Login, FullSignInStoresTheTokenAndProfile) {
  // Approval comes with the third poll, which is why three sleeps are expected further down.
  platform.approveDeviceAfterPolls(3);
  platform.setMe({{"name", "Ada Lovelace"},
                  {"email", "ada@example.com"},
                  {"orgRole", "admin"},
                  {"orgId", "org-7"}});
  // The address carries the API path on purpose: the output and the stored profile must show the
  // bare server. JELBO_NO_KEYRING sends the token to a file, and --code keeps the browser closed.
  auto o = run({"login", "--server", platform.url() + "/api/v1/", "--code"},
               {{"JELBO_NO_KEYRING", "1"}});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(opened.empty());
  auto st = platform.state();
  ASSERT_EQ(st.device.codes.size(), 1u);
  // Refers into st, so it must not be used once st is assigned again further down.
  const auto& code = st.device.codes[0];
  EXPECT_EQ(code.clientName, "test-host");
  // One wait for each poll, recorded by the fixture.
  EXPECT_EQ(sleeps.size(), 3u);
  EXPECT_NE(o.out.find("To sign in, open this address in any browser and approve it:\n\n  " +
                       platform.url() + "/device?code=" + code.userCode + "\n\nor go to " +
                       platform.url() + "/device and enter the code.\n\nCode: " + code.userCode +
                       "   (expires in 10 minutes)\nWaiting for approval...\n"),
            std::string::npos)
      << o.out;
  EXPECT_TRUE(o.out.ends_with(
      "\nLogged in to " + platform.url() +
      " as Ada Lovelace <ada@example.com>.\nThe token is kept in a private file in " +
      config.path() +
      " (no keychain was available). Revoke it any time in Settings, API tokens.\n"))
      << o.out;
  std::string server = platform.url();
  st = platform.state();
  // Compared byte for byte, so the key order, the two-space indent and the missing final newline
  // all count. The profile names where the token is kept but does not contain it.
  EXPECT_EQ(core::readFile(config.file("config.json")).value(),
            "{\n  \"default\": \"" + server + "\",\n  \"profiles\": {\n    \"" + server +
                "\": {\n      \"server\": \"" + server +
                "\",\n      \"org_id\": \"org-7\",\n      \"token_id\": \"" +
                st.device.codes[0].tokenId + "\",\n      \"storage\": \"file\"\n    }\n  }\n}");
  EXPECT_EQ(core::readFile(config.file("credentials.json")).value(),
            "{\n  \"" + server + "\": \"" + st.device.codes[0].token + "\"\n}");
  // The struct keyword is needed because stat is also the name of the function called on the next
  // line.
  struct stat sb {};
  ASSERT_EQ(stat(config.file("credentials.json").c_str(), &sb), 0);
  // The mask drops the file type bits from st_mode; what remains must be read and write for the
  // owner and nothing for anyone else.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // The stored sign-in now serves other commands with no flags at all.
  EXPECT_EQ(run({"whoami"}).out, "Ada Lovelace <ada@example.com>\nrole: admin\n");
}

TEST_F(Login, BrowserAndKeychain) {
  browserWorks = true;
  platform.approveDeviceAfterPolls(1);
  // The approval page is on another host than the server, which makes login store that host as
  // "web" in the profile, as checked at the end. In the full sign-in above, where the page is on
  // the server itself, the profile has no such entry.
  platform.setVerificationUri("https://app.example.com/approve");
  auto o = run({"login", "--server", platform.url(), "--name", "laptop"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with("https://app.example.com/approve?code=")) << opened[0];
  EXPECT_TRUE(o.out.starts_with(
      "Opening your browser to approve this sign-in.\nIf it does not open, go to:\n\n  " +
      opened[0] + "\n\n"))
      << o.out;
  EXPECT_NE(o.out.find("The token is kept in the system keychain."), std::string::npos) << o.out;
  EXPECT_EQ(platform.state().device.codes[0].clientName, "laptop");
  // The token went into the fake keyring as a single entry.
  EXPECT_EQ(keyring->secrets.size(), 1u);
  EXPECT_NE(core::readFile(config.file("config.json"))
                .value()
                .find("\"web\": \"https://app.example.com\""),
            std::string::npos);
}

TEST_F(Login, Failures) {
  auto none = run({"login"});
  EXPECT_EQ(
      none.err,
      "error: say which server to log in to: jelbo login --server https://jelbo.example.com\n");
  auto ftp = run({"login", "--server", "ftp://x"});
  EXPECT_EQ(ftp.err, "error: login: \"ftp://x\" must start with http:// or https://\n");
  // Both mistakes are caught before anything is sent.
  EXPECT_TRUE(platform.requests().empty());

  platform.denyDevice();
  // The refusal arrives as a successful HTTP response whose status text is "denied", so login has
  // to look at the answer and not just at the code 200.
  platform.scriptDevicePolls({{200, "denied"}});
  auto denied = run({"login", "--server", platform.url(), "--code"});
  EXPECT_EQ(denied.err, "error: login: the sign-in was refused in the browser\n");
  // The read succeeds but finds no file: a refused sign-in leaves no profile behind.
  EXPECT_FALSE(core::readFileIfExists(config.file("config.json")).value().has_value());
}

TEST_F(Login, LogoutRevokesAndForgets) {
  // Having nothing to log out of is reported as plain output. The last line of the test repeats
  // this after a real logout, so logging out twice does no harm.
  EXPECT_EQ(run({"logout"}).out, "Not logged in.\n");
  platform.approveDeviceAfterPolls(1);
  ASSERT_EQ(run({"login", "--server", platform.url(), "--code"}).code, 0);
  auto tokenId = platform.state().device.codes[0].tokenId;
  auto o = run({"logout"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Logged out of " + platform.url() + ". The token was revoked.\n");
  ASSERT_EQ(platform.requestsTo("POST", "/api/v1/api-tokens/*/revoke").size(), 1u);
  EXPECT_EQ(platform.state().revokedTokenIds, std::vector<std::string>{tokenId});
  // The file stays and holds an empty object; it is not deleted.
  EXPECT_EQ(core::readFile(config.file("config.json")).value(), "{}");
  EXPECT_EQ(run({"logout"}).out, "Not logged in.\n");
}

TEST_F(Login, LogoutWithoutTokenIdDoesNotCallTheServer) {
  {
    auto store = credstore::New(core::mapEnv({{"JELBO_CONFIG_DIR", config.path()}})).value();
    store->keyring = keyring;
    // The third field is the token's id, empty here. Revoking addresses a token by its id, so
    // there is nothing to send to the server and the message points to the settings page.
    store->Save({platform.url(), "", "", "", ""}, "t").value();
  }
  auto o = run({"logout"});
  EXPECT_EQ(o.out, "Logged out of " + platform.url() +
                       ". The token was not revoked: do that in Settings, API tokens.\n");
  EXPECT_TRUE(platform.requests().empty());
}

// A token the server has already refused cannot be revoked and need not be: logout says so
// rather than sending the person to revoke it by hand.
TEST_F(Login, LogoutOfATokenTheServerNoLongerAccepts) {
  {
    auto store = credstore::New(core::mapEnv({{"JELBO_CONFIG_DIR", config.path()}})).value();
    store->keyring = keyring;
    // This time there is an id, so logout does try to revoke, and learns from the refusal that the
    // token is already useless.
    store->Save({platform.url(), "", "tok-gone", "", ""}, "revoked-token").value();
  }
  auto o = run({"logout"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Logged out of " + platform.url() +
                       ". The server no longer accepts the token, so it cannot be used again and "
                       "needs no revoking.\n");
  // One attempt and no retry; the profile is forgotten all the same.
  EXPECT_EQ(platform.requestsTo("POST", "/api/v1/api-tokens/*/revoke").size(), 1u);
  EXPECT_EQ(core::readFile(config.file("config.json")).value(), "{}");
}

// What the environment holds outlives a new sign-in: login says which variable will win.
TEST_F(Login, WarnsWhenTheEnvironmentOverridesTheNewSignIn) {
  // The first case has no variables and an empty err, which proves that the warnings do not appear
  // without cause.
  struct Case {
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{}, ""},
      {{{"JELBO_TOKEN", "from-env"}},
       "warning: JELBO_TOKEN is set in this environment and is used instead of the token just "
       "stored; unset it to use this sign-in\n"},
      {{{"JELBO_API_URL", "https://elsewhere.example.com"}},
       "warning: JELBO_API_URL is set in this environment to https://elsewhere.example.com, so "
       "later commands go there instead of " +
           platform.url() + "; unset it to use this sign-in\n"},
  };
  for (const auto& c : cases) {
    // The loop signs in anew for each case, so the approval has to be set up again every time.
    platform.approveDeviceAfterPolls(1);
    auto o = run({"login", "--server", platform.url(), "--code"}, c.env);
    EXPECT_EQ(o.code, 0) << o.err;
    // The sign-in itself succeeds at the server given by --server even when JELBO_API_URL names
    // another; the variable just earns a warning about later commands.
    EXPECT_EQ(o.err, c.err);
  }
}

// A keychain that has stopped answering neither hides the stored server from a new sign-in nor
// keeps a sign-in that should be forgotten.
TEST_F(Login, AKeychainThatFailsDoesNotTrapTheSignIn) {
  platform.approveDeviceAfterPolls(1);
  ASSERT_EQ(run({"login", "--server", platform.url(), "--code"}).code, 0);
  ASSERT_EQ(keyring->secrets.size(), 1u);
  // From here on the keyring fails while the secret of the first sign-in is still in it.
  keyring->broken = true;

  // Signing in again finds the server of the stored sign-in.
  platform.approveDeviceAfterPolls(1);
  // No --server is given: the address has to come from config.json, which can be read without the
  // keychain.
  auto again = run({"login", "--code"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("\nLogged in to " + platform.url()), std::string::npos) << again.out;

  // Forgetting it works without the keychain, and says what stayed behind.
  ASSERT_TRUE(core::readFile(config.file("config.json")).value().find("keychain") ==
              std::string::npos);  // the second sign-in went to the file
  // Signs in once more with a working keychain and breaks it afterwards, so that logout meets a
  // profile whose token it can neither read nor remove.
  keyring->broken = false;
  ASSERT_EQ(run({"login", "--server", platform.url(), "--code"}).code, 0);
  keyring->broken = true;
  // Drops the requests of the three sign-ins, so the check for no requests covers the logout
  // alone.
  platform.clearRequests();
  auto out = run({"logout"});
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "Logged out of " + platform.url() +
                         ". The token was not revoked: do that in Settings, API tokens.\n");
  // Standard error names the service and the account, which is what a person needs to find the
  // leftover entry; the exit code is still 0.
  EXPECT_EQ(out.err,
            "warning: remove the token from the keychain: no keychain\nThe keychain still holds "
            "an entry for service jelbo-cli and account " +
                platform.url() + "; remove it with your keychain's tools.\n");
  EXPECT_EQ(core::readFile(config.file("config.json")).value(), "{}");
  // Without the token there is nothing to authorize a revocation with, so the server is not
  // contacted.
  EXPECT_TRUE(platform.requests().empty());
  EXPECT_EQ(run({"logout"}).out, "Not logged in.\n");
}

}  // namespace
}  // namespace jelbo::cmd::testing
