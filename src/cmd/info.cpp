// whoami, status and can-i.
#include <CLI/CLI.hpp>

#include "cmd/groups.hpp"
#include "cmd/output.hpp"

namespace jelbo::cmd {

namespace {

// Asks the platform for the current account. The "whoami" label is added here, so a failure in the
// second half of status carries it too.
core::Result<api::Me> me(Cli& cli) {
  auto me = cli.client().GetMe(cli.ctx);
  if (!me) return core::fail(core::wrap(me.error(), "whoami"));
  return *me;
}

core::Status sayMe(Cli& cli, const api::Me& me) {
  return cli.sayf("{} <{}>\nrole: {}\n", me.name, me.email, me.orgRole);
}

// The format is settled before the platform is asked, so a mistyped -o fails without a request.
core::Status whoamiRun(Cli& cli, const std::string& output) {
  auto format = TRY(outputFormat(output));
  auto who = TRY(me(cli));
  if (format == OutputFormat::Json) return writeJson(cli, toJson(who));
  return sayMe(cli, who);
}

// The JSON form is one object, {"health": {"status": ...}, "me": Me}, written only when both
// answers are in, so a script never reads half of it.
core::Status statusRun(Cli& cli, const std::string& output) {
  auto format = TRY(outputFormat(output));
  auto health = cli.client().GetHealth(cli.ctx);
  if (!health) return core::fail(core::wrap(health.error(), "health"));
  if (format == OutputFormat::Json) {
    auto who = TRY(me(cli));
    return writeJson(cli,
                     core::Json{{"health", core::Json{{"status", *health}}}, {"me", toJson(who)}});
  }
  // In table form the health line is printed before the account is asked for. If GetMe then fails,
  // the user has still seen that the API answers, and the command ends with the "whoami" error.
  TRY(cli.sayf("api: {}\n", *health));
  return sayMe(cli, TRY(me(cli)));
}

// The initial "org" is the real default; default_str("org") in addInfoCommands only changes the
// help text, so the two must be changed together.
struct CanIOptions {
  std::string permission;
  std::string scope = "org";
  std::string on;
};

// The answer is given twice, as printed text and as the result: "yes" returns success, while "no"
// returns an error that ends the program with status 1. A failed request also ends with 1 but
// prints no answer.
core::Status canIRun(Cli& cli, const CanIOptions& o) {
  // Left empty for org, which sends the check without a target; an --on given with org is not
  // used.
  std::optional<api::ScopeRef> scope;
  if (o.scope != "org") {
    if (o.on.empty())
      return core::fail(
          core::Error("--on (the id of the scope target) is required unless --scope is org"));
    // The command line gives only an id, so it fills both fields after the kind: --scope team --on
    // t1 becomes {"team", "t1", "t1"}.
    scope = api::ScopeRef{o.scope, o.on, o.on};
  }
  auto check = cli.client().CheckPermission(cli.ctx, o.permission, scope);
  if (!check) return core::fail(core::wrap(check.error(), "can-i"));
  if (check->allowed) return cli.say("yes\n");
  TRY(cli.say("no\n"));
  if (!check->reason.empty()) cli.warn(check->reason + "\n");
  return core::fail(core::Error("not allowed"));
}

}  // namespace

// The parser keeps references to the option strings and writes them after this function has
// returned. Each handler therefore holds a shared_ptr to its own strings, while cli is held by
// reference and must outlive the registry.
void addInfoCommands(CLI::App& root, Cli& cli, Registry& reg) {
  auto* whoami = root.add_subcommand("whoami", "Current user and org role");
  auto whoamiOutput = std::make_shared<std::string>();
  addOutputFlag(*whoami, *whoamiOutput);
  reg.on(whoami, [&cli, whoamiOutput] { return whoamiRun(cli, *whoamiOutput); });

  auto* status = root.add_subcommand("status", "API health + who you're authenticated as");
  auto statusOutput = std::make_shared<std::string>();
  addOutputFlag(*status, *statusOutput);
  reg.on(status, [&cli, statusOutput] { return statusRun(cli, *statusOutput); });

  auto o = std::make_shared<CanIOptions>();
  auto* canI = root.add_subcommand("can-i", "Check a permission (e.g. deployment:exec)");
  canI->add_option("permission", o->permission, "the permission, such as deployment:exec")
      ->required();
  canI->add_option("--scope", o->scope,
                   "scope kind: org | team | environment | cluster | pipeline | app | deployment")
      ->default_str("org");
  canI->add_option("--on", o->on, "id of the scope target (not needed for org)");
  reg.examples[canI] =
      "  # anywhere in the organization\n"
      "  jelbo can-i cluster:create\n\n"
      "  # on one deployment, by its id; the answer is also the exit status\n"
      "  jelbo can-i deployment:exec --scope deployment --on <deployment-id>";
  reg.on(canI, [&cli, o] { return canIRun(cli, *o); });
}

}  // namespace jelbo::cmd
