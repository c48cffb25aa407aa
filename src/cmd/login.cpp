// login and logout.
#include <CLI/CLI.hpp>

#include "cmd/groups.hpp"
#include "credstore/store.hpp"
#include "devicelogin/login.hpp"

namespace jelbo::cmd {

namespace {

constexpr const char* kExampleServer = "https://jelbo.example.com";

struct LoginOptions {
  std::string server;
  bool code = false;
  std::string name;
};

// Settles the server and the machine's name, signs in, stores the token, and only then uses it to
// look up who signed in. The warnings come last because they concern later commands, not this
// sign-in.
core::Status loginRun(Cli& cli, const LoginOptions& o) {
  // The order of precedence is --server, then cli.apiURL (set by --api or JELBO_API_URL), then the
  // server of the stored default profile.
  std::string server = o.server;
  if (server.empty()) server = cli.apiURL;
  if (server.empty()) {
    // The default profile names its server even when its token cannot be read (a keychain
    // that is locked or gone): signing in again is the way out of that.
    if (auto store = cli.store(); store) server = (*store)->Load("").second.server;
  }
  if (server.empty())
    return core::fail(
        core::userErrorf("say which server to log in to: jelbo login --server {}", kExampleServer));
  // The normalized form is used for the sign-in, the stored profile and the comparison with
  // JELBO_API_URL below, so different spellings of one server do not count as different servers.
  auto normalized = credstore::NormalizeServer(server);
  if (!normalized) return core::fail(core::wrap(normalized.error(), "login"));
  server = *normalized;

  std::string name = o.name;
  if (name.empty() && cli.deps.hostname) name = cli.deps.hostname();
  if (name.empty()) name = "a jelbo CLI";

  devicelogin::Options opts;
  opts.Server = server;
  opts.ClientName = name;
  opts.Out = cli.io.out;
  opts.Browser = !o.code;
  // Each hook is copied only when it is set; otherwise the default that Options came with stays in
  // place.
  if (cli.deps.openBrowser) opts.Open = cli.deps.openBrowser;
  if (cli.deps.http) opts.HTTP = cli.deps.http();
  if (cli.deps.sleep) opts.Sleep = cli.deps.sleep;
  if (cli.deps.now) opts.Now = cli.deps.now;
  auto signed_ = devicelogin::Login(cli.ctx, opts);
  if (!signed_) return core::fail(core::wrap(signed_.error(), "login"));

  // A store that could not be opened was ignored while guessing the server, but here it is fatal:
  // the new token would have nowhere to go.
  auto store = cli.store();
  if (!store) return core::fail(core::wrap(store.error(), "login"));
  credstore::Profile profile{server, signed_->orgId, signed_->tokenId, signed_->web, ""};
  auto storage = (*store)->Save(profile, signed_->token);
  if (!storage) return core::fail(core::wrap(storage.error(), "login: keep the token"));

  // cli.client() must use the new server and token for the GetMe call below, not those the command
  // started with.
  cli.apiURL = server;
  cli.token = signed_->token;
  std::string identity;
  // A failed lookup is ignored because the token is already stored; the message then just leaves
  // out the name and email.
  if (auto me = cli.client().GetMe(cli.ctx); me)
    identity = fmt::format(" as {} <{}>", me->name, me->email);
  std::string where =
      *storage == "keychain"
          ? std::string("in the system keychain")
          : fmt::format("in a private file in {} (no keychain was available)", (*store)->Dir);
  TRY(cli.sayf(
      "\nLogged in to {}{}.\nThe token is kept {}. Revoke it any time in Settings, API tokens.\n",
      server, identity, where));
  // What the environment holds wins over what was just stored, on every later command.
  if (!core::getenvOr(cli.env, "JELBO_TOKEN").empty())
    cli.warn(
        "warning: JELBO_TOKEN is set in this environment and is used instead of the token just "
        "stored; unset it to use this sign-in\n");
  if (auto envURL = core::getenvOr(cli.env, "JELBO_API_URL"); !envURL.empty()) {
    // A value that cannot be normalized gives no warning, and neither does one that names the same
    // server in another spelling.
    auto envServer = credstore::NormalizeServer(envURL);
    if (envServer && *envServer != server)
      cli.warn(fmt::format(
          "warning: JELBO_API_URL is set in this environment to {}, so later commands go there "
          "instead of {}; unset it to use this sign-in\n",
          *envServer, server));
  }
  return {};
}

// Revokes the token on the server first and deletes it locally second, since revoking needs the
// token. A failed revocation does not stop the deletion; it only changes the message.
core::Status logoutRun(Cli& cli) {
  auto store = cli.store();
  if (!store) return core::fail(core::wrap(store.error(), "logout"));
  auto [token, profile] = (*store)->Load(cli.apiURL);
  // Only a missing sign-in ends here. Any other failure to read the token, such as a locked
  // keychain, goes on to delete the profile without revoking.
  if (!token && core::is(token.error(), credstore::ErrNotLoggedIn))
    return cli.say("Not logged in.\n");
  bool revoked = false, refused = false;
  if (token && !profile.token_id.empty()) {
    // Built by hand instead of through cli.client(), so the request carries the stored token to
    // the server that issued it even when JELBO_TOKEN holds another one.
    api::Client c;
    std::string base = profile.server;
    while (!base.empty() && base.back() == '/') base.pop_back();
    c.BaseURL = base + "/api/v1";
    c.Token = *token;
    if (cli.deps.http) c.HTTP = cli.deps.http();
    auto st = c.RevokeToken(cli.ctx, profile.token_id);
    revoked = st.has_value();
    // The error may be read only when the call failed. A 401 is kept apart because it means the
    // token is already useless, so the user has nothing left to revoke.
    const auto* apiErr = st ? nullptr : core::as<api::APIError>(st.error());
    refused = apiErr != nullptr && apiErr->Status == 401;
  }
  // Uses the same key as the Load above, so the profile removed is the one whose token was just
  // handled.
  auto removed = (*store)->Delete(cli.apiURL);
  if (!removed) return core::fail(core::wrap(removed.error(), "logout"));
  const std::string& server = removed->profile.server;
  if (revoked)
    TRY(cli.sayf("Logged out of {}. The token was revoked.\n", server));
  else if (refused)
    TRY(
        cli.sayf("Logged out of {}. The server no longer accepts the token, so it cannot be used "
                 "again and needs no revoking.\n",
                 server));
  else
    TRY(cli.sayf("Logged out of {}. The token was not revoked: do that in Settings, API tokens.\n",
                 server));
  // The sign-in is forgotten either way; say what is left behind.
  if (removed->left)
    cli.warn(fmt::format(
        "warning: {}\nThe keychain still holds an entry for service {} and account {}; remove it "
        "with your keychain's tools.\n",
        removed->left->text(), credstore::kKeyringService, server));
  return {};
}

}  // namespace

void addLoginCommands(CLI::App& root, Cli& cli, Registry& reg) {
  // Shared with the handler below, because the parser fills these members after this function has
  // returned.
  auto o = std::make_shared<LoginOptions>();
  auto* login = root.add_subcommand("login", "Sign in from this machine through the browser");
  login->footer(
      "Opens the browser to approve this machine, then keeps a personal API token in the system "
      "keychain\n(a private file on a machine with none). The token acts as you in the "
      "organization you choose, and is\nlisted in Settings, API tokens, where you can revoke "
      "it.\n\nOn a machine without a browser, use --code: it prints an address and a short code "
      "to approve from any\nother browser.");
  login->add_option(
      "--server", o->server,
      fmt::format("the server to log in to, such as {} (env JELBO_API_URL)", kExampleServer));
  login->add_flag("--code", o->code,
                  "do not open a browser: print an address and a code to approve from any browser");
  login->add_option("--name", o->name,
                    "what the approval page calls this machine (default: its hostname)");
  reg.examples[login] =
      "  # sign in through this machine's browser\n"
      "  jelbo login\n\n"
      "  # over SSH or on a server: approve the printed code from any browser\n"
      "  jelbo login --code --server https://jelbo.example.com";
  reg.on(login, [&cli, o] { return loginRun(cli, *o); });

  auto* logout =
      root.add_subcommand("logout", "Forget the sign-in on this machine and revoke its token");
  reg.on(logout, [&cli] { return logoutRun(cli); });
}

}  // namespace jelbo::cmd
