// cluster connect, cluster uninstall and cluster disconnect.
#include <CLI/CLI.hpp>

#include "cmd/clusters.hpp"
#include "cmd/groups.hpp"
#include "cmd/kubehook.hpp"
#include "cmd/output.hpp"
#include "core/files.hpp"
#include "install/install.hpp"

namespace jelbo::cmd {

namespace {

constexpr const char* kConnectLong =
    "Creates a one-time join token through the Jelbo API (shown once, valid for an hour) and "
    "installs\nthe operator in the cluster the kubeconfig points at: namespace jelbo-system, a "
    "service account with\nread-only RBAC for what it watches, the join token in a Secret, and a "
    "Deployment.";
constexpr const char* kDisconnectLong =
    "Ends the cluster's certificate, stream tokens and unused join tokens. A connected operator "
    "is cut off within seconds. Run `jelbo cluster uninstall` to remove it from the cluster.";
// Shared by connectRun and disconnectRun, which test the token themselves, so their users see this
// text and not the one from Cli::requireToken.
constexpr const char* kNeedToken =
    "--token (or JELBO_TOKEN) is required to call the API; run `jelbo login` to sign in";
constexpr const char* kNeedCluster = "give --cluster-id, or --create with --name";
constexpr const char* kNeedClusterToDisconnect =
    "say which cluster: jelbo cluster disconnect <name-or-id> (`jelbo clusters` lists them)";

// The flags of the three subcommands; each fills only its own.
struct connectOpts {
  // An empty string here means the flag was not given, which is how the run functions tell the
  // cases apart.
  std::string clusterID, name, tier, environment, cloud, region;
  bool create = false, dryRun = false, insecure = false, noCutover = false;
  std::string gatewayURL, gatewayCAFile, image, snapshotKeysFile;
  bool allowUnpinnedCommands = false, allowCertManager = false;
  std::string kubeconfig, kubeContext;
  std::vector<std::string> namespaces, disableCapabilities;
  std::string output = "table";
};

// Renders the YAML of `objects` and writes it in one piece.
core::Status writeYAML(const Installer& in, const kube::ObjectList& objects) {
  auto text = install::YAML(objects);
  if (!text) return core::fail(core::wrap(text.error(), "render"));
  return in.say(*text);
}

// Runs from the cheapest check to the least reversible step: flags, local files, the dry-run exit,
// the trial against the cluster, registration, the join token, and last the install. Keep that
// order when adding a step, because a failure after CreateCluster leaves a registered cluster
// behind.
core::Status connectRun(Cli& cli, const connectOpts& o) {
  if (o.gatewayURL.empty()) return core::fail(core::Error("--gateway-url is required"));
  if (!o.clusterID.empty() && o.create)
    return core::fail(core::Error("--cluster-id and --create cannot be used together"));
  // Together with the check above, this leaves exactly one of --cluster-id and --create in force,
  // so later code can branch on o.create alone.
  if (o.clusterID.empty() && !o.create) return core::fail(core::Error(kNeedCluster));
  // Parsed before any work, so a mistyped --output fails here and not after a cluster has been
  // registered.
  const bool asJson = TRY(outputFormat(o.output)) == OutputFormat::Json;

  install::Options opts;
  opts.GatewayURL = o.gatewayURL;
  opts.Image = o.image;
  // The file's contents go into the options, not its path, so an unreadable file stops the command
  // before anything is rendered.
  if (!o.gatewayCAFile.empty()) {
    auto ca = core::readFile(o.gatewayCAFile);
    if (!ca) return core::fail(core::wrap(ca.error(), "read --gateway-ca-file"));
    opts.GatewayCA = std::move(*ca);
  }
  if (!o.snapshotKeysFile.empty()) {
    // One file supplies both kinds of key. The --allow-unpinned-commands flag is passed along here
    // and has no effect when no keys file is given.
    auto keys = TRY(install::readPinFile(o.snapshotKeysFile, o.allowUnpinnedCommands));
    opts.SnapshotKeys = std::move(keys.snapshotKeys);
    opts.CommandKeys = std::move(keys.commandKeys);
  }
  opts.AllowInsecureGateway = o.insecure;
  opts.Namespaces = o.namespaces;
  opts.DisableCapabilities = o.disableCapabilities;
  opts.NoCutover = o.noCutover;
  opts.AllowCertManager = o.allowCertManager;

  Installer in = newInstaller(cli, o.kubeconfig, o.kubeContext);
  // Leaves before the token check and before in.kube(), so the manifests can be printed without a
  // login or a reachable cluster. JoinToken is still unset at this point, so the printed objects
  // are rendered without one.
  if (o.dryRun) {
    auto objects = install::Render(opts);
    if (!objects) return core::fail(core::wrap(objects.error(), "render"));
    return writeYAML(in, *objects);
  }
  // Checked before the cluster is contacted, since both CreateCluster and CreateJoinToken below
  // need the API.
  if (in.api.Token.empty()) return core::fail(core::Error(kNeedToken));

  // Before anything is registered or changed: the cluster answers, and takes every object from
  // this user (a server-side dry run), so a refusal leaves neither a half install nor a
  // registration without a cluster.
  auto client = TRY(in.kube());
  {
    // A trial rendering without a join token, dropped at the end of this block. The objects that
    // get installed are rendered again below, once the token exists, because asking for a token
    // earlier would create one even when the cluster refuses the objects.
    auto objects = install::Render(opts);
    if (!objects) return core::fail(core::wrap(objects.error(), "render"));
    // The wording follows o.create, since registration was a pending step just for that form of
    // the command.
    if (auto st = install::CheckApply(cli.ctx, *client, *objects); !st)
      return core::fail(
          core::wrapw(st.error(), "the cluster cannot take the operator ({}): %w",
                      o.create ? "nothing was registered or changed" : "nothing was changed"));
  }

  std::string clusterID = o.clusterID;
  // The JSON result is built up as the steps succeed. With --cluster-id, "created" is false and
  // "name" stays null, because the cluster's name is never fetched; with --create, the id and name
  // are filled in from the reply.
  core::Json record = {{"clusterId", clusterID}, {"created", o.create}, {"name", nullptr}};
  if (o.create) {
    api::ClusterInput input;
    input.name = o.name;
    input.cloud = o.cloud;
    input.region = o.region;
    input.tier = o.tier;
    // Left unset when the flag is absent, so the request does not name an empty environment.
    if (!o.environment.empty()) input.environmentId = o.environment;
    auto created = in.api.CreateCluster(cli.ctx, input);
    if (!created) return core::fail(core::wrap(created.error(), "create the cluster"));
    // Held back in JSON mode, where the output must be a single document that a program can parse.
    if (!asJson) TRY(cli.sayf("Registered cluster {} ({})\n", created->name, created->id));
    // From here on both forms of the command are alike: the join token is made for this id,
    // whether it was given or just created.
    clusterID = created->id;
    record["clusterId"] = created->id;
    record["name"] = created->name;
  }
  // After a registration, a failure says how to go on without registering a second cluster.
  std::string goOn = o.create ? fmt::format(
                                    " (cluster {} is registered: to go on, run this again with "
                                    "--cluster-id {} instead of --create)",
                                    record["name"].get<std::string>(), clusterID)
                              : "";

  auto join = in.api.CreateJoinToken(cli.ctx, clusterID);
  // `goOn` is empty for a cluster that was already registered, so the message then ends with the
  // cause. After --create with a cluster named eu-west, the cause is followed by the hint that
  // eu-west is registered and by the --cluster-id to use next time.
  if (!join) return core::fail(core::wrapw(join.error(), "create a join token: %w{}", goOn));
  // The one option that differs from the trial rendering; setting it after Render would leave the
  // token out of the installed objects.
  opts.JoinToken = join->token;
  auto objects = install::Render(opts);
  if (!objects) return core::fail(core::wrap(objects.error(), "render"));
  // Worked out before the install because the failure message and the success message both quote
  // it.
  std::string expires = expiryText(join->expiresAt);
  // By now the join token has been created, so the message gives its expiry. Running the command
  // again asks for a new token and does not reuse this one.
  if (auto st = install::Apply(cli.ctx, *client, *objects); !st)
    return core::fail(core::wrapw(
        st.error(),
        "install the operator (the join token expires at {}; run again for a new one): %w{}",
        expires, goOn));
  if (asJson) {
    record["namespace"] = install::kNamespace;
    // JSON carries the expiry as the API returned it, while the text output uses the form from
    // expiryText().
    record["joinTokenExpiresAt"] = join->expiresAt;
    return writeJson(cli, record);
  }
  return cli.sayf("Installed the operator in namespace {}. The join token expires at {}.\n",
                  install::kNamespace, expires);
}

// Renders the objects chosen by uninstallOptions() and deletes them from the cluster. It makes no
// API call and needs no token, which is why the closing message points to `disconnect`: the
// cluster's credentials are not revoked here.
core::Status uninstallRun(Cli& cli, const connectOpts& o) {
  auto objects = install::Render(install::uninstallOptions());
  if (!objects) return core::fail(core::wrap(objects.error(), "render"));
  Installer in = newInstaller(cli, o.kubeconfig, o.kubeContext);
  // Prints the same objects that would be deleted, and returns before a cluster client is made.
  if (o.dryRun) return writeYAML(in, *objects);
  auto client = TRY(in.kube());
  if (auto st = install::Delete(cli.ctx, *client, *objects); !st)
    return core::fail(core::wrap(st.error(), "uninstall"));
  return cli.say(
      "Removed the operator and its namespace. Workloads in other namespaces were not touched. "
      "Run `jelbo cluster disconnect <name-or-id>` to revoke the cluster's credentials "
      "(`jelbo clusters` lists them).\n");
}

// `disconnect` names its cluster as the other cluster commands do, or by --cluster-id.
core::Status disconnectRun(Cli& cli, const connectOpts& o, const std::string& nameOrID) {
  // Neither form is marked as required when the flags are registered, so this check and the next
  // one enforce that exactly one is given.
  if (o.clusterID.empty() && nameOrID.empty())
    return core::fail(core::Error(kNeedClusterToDisconnect));
  if (!o.clusterID.empty() && !nameOrID.empty())
    return core::fail(
        core::Error("give the cluster once: by its name or id, or with --cluster-id"));
  auto client = cli.client();
  // Tested ahead of findCluster(), which calls the API too, so a missing token gives this message
  // and not a failed lookup.
  if (client.Token.empty()) return core::fail(core::Error(kNeedToken));
  std::string id = o.clusterID;
  // An id from --cluster-id is sent as given, without a lookup. A positional goes through
  // findCluster(), so an unknown name fails here before anything is revoked.
  if (id.empty()) id = TRY(findCluster(cli, nameOrID)).id;
  if (auto st = client.RevokeCredentials(cli.ctx, id); !st)
    return core::fail(core::wrap(st.error(), "revoke credentials"));
  return cli.say("Credentials revoked.\n");
}

// The flags `uninstall` shares with `connect`.
void addKubeFlags(CLI::App& cmd, connectOpts& o, const std::string& kubeconfigDefault,
                  const std::string& dryRunHelp,
                  const std::string& kubeconfigHelp =
                      "kubeconfig used for the install only; it is never stored or sent") {
  // The field is set directly because default_str() just changes what the help shows; without this
  // line an absent --kubeconfig would leave the path empty even with KUBECONFIG set.
  o.kubeconfig = kubeconfigDefault;
  cmd.add_option("--kubeconfig", o.kubeconfig, kubeconfigHelp)->default_str(kubeconfigDefault);
  cmd.add_option("--context", o.kubeContext, "kubeconfig context");
  cmd.add_flag("--dry-run", o.dryRun, dryRunHelp);
}

}  // namespace

// Registers the three subcommands and their handlers. CLI11 writes parsed values into the option
// structs after this function has returned, so each struct is held by a shared_ptr that its
// handler captures. `cli` is captured by reference and must outlive the handlers in `reg`.
void addClusterInstallCommands(CLI::App& root, Cli& cli, Registry& reg) {
  auto* cluster = root.add_subcommand("cluster", "Connect a Kubernetes cluster to Jelbo");
  std::string kubeconfigDefault = core::getenvOr(cli.env, "KUBECONFIG");
  // An empty cli.env means there is no replacement environment, so lookups fall back to that of
  // the process.
  kube::EnvLookup env = cli.env ? kube::EnvLookup(cli.env) : kube::EnvLookup(kube::processEnv);

  auto c = std::make_shared<connectOpts>();
  auto* connect =
      cluster->add_subcommand("connect", "Create a join token and install the operator");
  connect->footer(kConnectLong);
  // Connecting needs either a registered cluster or --create with a name.
  reg.examples[connect] =
      "  # register a new cluster and install the operator with the current kubeconfig context\n"
      "  jelbo cluster connect --create --name eu-west\n\n"
      "  # install the operator for a cluster that is already registered\n"
      "  jelbo cluster connect --cluster-id <id> --context eu-west-admin";
  // The rule that --cluster-id and --create exclude each other is not declared to the parser;
  // connectRun checks it and words the errors.
  connect->add_option("--cluster-id", c->clusterID, "connect an already registered cluster");
  connect->add_flag("--create", c->create, "register a new cluster first (needs --name)");
  addOutputFlag(*connect, c->output);
  connect->add_option("--name", c->name, "name of the new cluster");
  connect->add_option("--tier", c->tier,
                      "tier of the new cluster when it is in no environment: production, staging "
                      "or development (default development). A cluster in an environment has "
                      "that environment's tier");
  connect->add_option("--environment", c->environment,
                      "id of the environment to place the new cluster in");
  connect->add_option("--cloud", c->cloud,
                      "cloud of the new cluster; leave it out and the operator reads it from the "
                      "nodes");
  connect->add_option("--region", c->region,
                      "region of the new cluster; leave it out and the operator reads it from the "
                      "nodes");
  // Loaded before parsing, so a flag on the command line overwrites the environment's value and
  // connectRun sees one result. If both are missing the field is empty, and connectRun refuses to
  // go on, even for a dry run.
  c->gatewayURL = core::getenvOr(cli.env, "JELBO_GATEWAY_URL");
  connect
      ->add_option("--gateway-url", c->gatewayURL,
                   "gateway URL the operator dials (env JELBO_GATEWAY_URL)")
      ->default_str(c->gatewayURL);
  connect->add_option(
      "--gateway-ca-file", c->gatewayCAFile,
      "PEM file with the CA that signed the gateway certificate, installed as a ConfigMap; only "
      "for a gateway certificate from a private CA other than Jelbo's, since the join token pins "
      "the Jelbo CA");
  connect->add_option(
      "--snapshot-keys-file", c->snapshotKeysFile,
      "PEM file with the public keys snapshots and commands must be signed with (`jelbo "
      "snapshot-keys public` on the Jelbo server writes it: ask whoever runs it), installed as a "
      "ConfigMap: the operator then trusts the "
      "snapshot keys (ECDSA) alone and refuses an unsigned snapshot, and trusts the command keys "
      "(Ed25519) alone and runs each signed command once, whatever the server says. A file with "
      "no command key is refused unless --allow-unpinned-commands is given, since it leaves "
      "commands to the key the server announces. Add a new key here before the server rotates "
      "to it");
  connect->add_flag("--allow-unpinned-commands", c->allowUnpinnedCommands,
                    "accept a --snapshot-keys-file with no command key, which leaves commands to "
                    "the key the server announces");
  // Names are collected as typed and handed on through install::Options; nothing in this function
  // compares them with the list in the help.
  addListFlag(*connect, "--disable-capabilities", c->disableCapabilities,
              "capabilities the operator never offers, so the server cannot turn them on: apply, "
              "detect-drift, run-tests, exec, logs (for a cluster where the server is not "
              "trusted with a terminal in a pod, for one). Restarts and scales ride on apply");
  connect->add_flag("--allow-cert-manager-install", c->allowCertManager,
                    "let the operator install cert-manager when Jelbo asks it to (Previews in the "
                    "cluster's settings), which binds it to a second ClusterRole as wide as that "
                    "install is; without it, install cert-manager yourself");
  // The default depends on `env`, so it is computed at registration and can be shown in the help.
  c->image = install::defaultImage("operator", env);
  connect->add_option("--image", c->image, "operator image")->default_str(c->image);
  // "--namespaces a,b --namespaces c" gives three entries. An empty list is the cluster-wide case,
  // so it must not be read as "no namespaces".
  addListFlag(*connect, "--namespaces", c->namespaces,
              "limit the operator to these namespaces: it gets Roles there instead of "
              "cluster-wide read rights, and makes no previews (default: the whole cluster)");
  // Phrased as a refusal so that the field's default, false, leaves cutovers permitted.
  connect->add_flag("--no-cutover", c->noCutover,
                    "do not let the operator change or remove Argo CD Applications and Flux "
                    "Kustomizations, which cutting over needs (default: it may, only during a "
                    "cutover)");
  connect->add_flag("--allow-insecure-gateway", c->insecure,
                    "let the operator use an http gateway URL (local development only)");
  addKubeFlags(*connect, *c, kubeconfigDefault,
               "print the manifests and change nothing (calls no API and no cluster)");
  reg.on(connect, [&cli, c] { return connectRun(cli, *c); });

  // A struct of its own, so flags parsed for one subcommand cannot change the defaults of another.
  // Just the kubeconfig, context and dry-run fields are bound here.
  auto u = std::make_shared<connectOpts>();
  auto* uninstall = cluster->add_subcommand(
      "uninstall", "Delete the operator's manifests and leave workloads alone");
  addKubeFlags(*uninstall, *u, kubeconfigDefault,
               "print the manifests and change nothing (calls no API and no cluster)",
               "kubeconfig of the cluster to remove the operator from; it is never stored or "
               "sent");
  reg.on(uninstall, [&cli, u] { return uninstallRun(cli, *u); });

  auto d = std::make_shared<connectOpts>();
  auto nameOrID = std::make_shared<std::string>();
  // Gets no kubeconfig flags because disconnectRun talks to the API alone and never to the
  // cluster.
  auto* disconnect = cluster->add_subcommand("disconnect", "Revoke the cluster's credentials");
  disconnect->footer(kDisconnectLong);
  // Not marked as required, since --cluster-id may stand in for it.
  disconnect->add_option("name-or-id", *nameOrID, "the cluster's name or id");
  disconnect->add_option("--cluster-id", d->clusterID, "the cluster");
  reg.examples[disconnect] =
      "  # by the name `jelbo clusters` shows\n"
      "  jelbo cluster disconnect eu-west";
  reg.on(disconnect, [&cli, d, nameOrID] { return disconnectRun(cli, *d, *nameOrID); });
}

}  // namespace jelbo::cmd
