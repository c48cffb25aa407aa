// agents enable, agents status and agents disable.
#include <CLI/CLI.hpp>

#include "agentsinstall/agentsinstall.hpp"
#include "cmd/agentsopts.hpp"
#include "cmd/clusters.hpp"
#include "cmd/groups.hpp"
#include "cmd/kubehook.hpp"
#include "cmd/output.hpp"
#include "core/files.hpp"
#include "core/table.hpp"
#include "install/install.hpp"

namespace jelbo::cmd {

namespace {

constexpr const char* kAgentsLong =
    "Agents run in your clusters, never on Jelbo's own infrastructure. \"jelbo agents enable\" "
    "installs the agent runtime\nin a cluster: a runtime pod that dials out to Jelbo and holds "
    "your model key, and sandbox pods that run each job with no way out\nexcept through the "
    "runtime.";
constexpr const char* kEnableLong =
    "Makes the cluster's agent runtime token in Jelbo and installs the runtime and its sandboxes "
    "in the\njelbo-agents namespace of the cluster your kubeconfig points at. The token goes into "
    "a Secret, never an argument. The model\nkey stays in a Secret in that cluster: give it as a "
    "file or an environment variable, or name a Secret you made (or an\nexternal secrets operator "
    "syncs).\n\nRun it from a machine that can reach the cluster's Kubernetes API with the same "
    "kubeconfig you used for jelbo cluster connect.";
constexpr const char* kDisableLong =
    "Ends the cluster's runtimes in Jelbo (a job one is running ends as lost) and removes the "
    "jelbo-agents namespace's runtime and sandboxes from the cluster.";
// The --cluster options are not marked required with CLI11, so a missing name gets past parsing.
// enableRun and namedCluster test for the empty string themselves and answer with this text before
// they contact anything.
constexpr const char* kSayWhichCluster = "say which cluster: --cluster <name>";
constexpr const char* kNoModelKey =
    "no model key was given: pass --model-key-file <file> (or - for standard input), "
    "--model-key-env <VARIABLE>, or --model-secret <existing Secret in the jelbo-agents "
    "namespace>; without one agents have no model to call";
// Where the platform serves its downloads; the runtime's own default manifest lives below it.
constexpr const char* kDownloadBase = api::kDownloadBase;

// An environment set on the Cli takes the place of the process environment. Every lookup in this
// file goes through here, so the model key variable, the default images and the help texts all
// read the same source.
kube::EnvLookup envOf(const Cli& cli) {
  return cli.env ? kube::EnvLookup(cli.env) : kube::EnvLookup(kube::processEnv);
}

// Waits for the cluster's runtime to connect and report its self-test, saying what happened.
core::Status waitForRuntime(Cli& cli, const api::Client& client, const api::ClusterDetail& c,
                            core::Duration timeout) {
  // Only the name, the time limit and the sleep function are handed over. The sleep comes from
  // cli.deps, so whoever builds the Cli decides how the wait passes time.
  agentsinstall::WaitOptions opts;
  opts.clusterName = c.name;
  opts.timeout = timeout;
  opts.sleep = cli.deps.sleep;
  // Asks Jelbo afresh on each call, so the wait sees the current state and not a snapshot. It
  // captures client, c and cli by reference, which holds because the wait below finishes before
  // this function returns.
  auto list = [&]() -> core::Result<std::vector<agentsinstall::RuntimeInfo>> {
    auto runtimes = TRY(client.ListAgentRuntimes(cli.ctx, c.id));
    std::vector<agentsinstall::RuntimeInfo> out;
    // The fields are filled by position. The first three are flags next to each other, so a change
    // of their order in RuntimeInfo would still compile and would swap their meanings here.
    for (const auto& rt : runtimes)
      out.push_back({rt.revoked, rt.connected, rt.selfTestPassed, rt.selfTestDetail, rt.slotsTotal,
                     rt.isolation});
    return out;
  };
  return agentsinstall::waitForRuntime(cli.ctx, list, opts,
                                       [&cli](std::string_view text) { return cli.say(text); });
}

core::Status enableRun(Cli& cli, const agentsOpts& o) {
  if (o.cluster.empty()) return core::fail(core::Error(kSayWhichCluster));
  std::string modelKey =
      TRY(agentsinstall::readModelKey({o.modelKeyFile, o.modelKeyEnv}, *cli.io.in, envOf(cli)));
  // One source of a model is enough: a key, a named Secret, or the explicit choice to have none.
  // This comes before the dry run, so `--dry-run` alone stops here too, while `--dry-run
  // --no-model-key` goes on to print.
  if (modelKey.empty() && o.modelSecret.empty() && !o.noModel)
    return core::fail(core::Error(kNoModelKey));

  agentsinstall::Options opts;
  // An empty flag leaves GatewayCA unset. A file that was named but cannot be read ends the
  // command, so the runtime is not installed without the certificate the user asked for.
  if (!o.gatewayCAFile.empty()) {
    auto ca = core::readFile(o.gatewayCAFile);
    if (!ca) return core::fail(core::wrap(ca.error(), "read --gateway-ca-file"));
    opts.GatewayCA = std::move(*ca);
  }
  opts.GatewayURL = o.gatewayURL;
  // Holds the token's place in the dry run's output and in the cluster check, as neither has a
  // token yet. It must be replaced before Apply, or the runtime would be installed with this text
  // as its token.
  opts.RuntimeToken = "<runtime-token>";
  opts.ModelKey = modelKey;
  opts.ModelSecretName = o.modelSecret;
  opts.AllowPrivateHost = o.allowPrivateHost;
  opts.ExtraEgressCIDRs = o.extraEgressCIDRs;
  // The flag wins over the default, and the default is worked out when the command runs, from the
  // same environment the help text used for its image namespace.
  opts.RuntimeImage =
      o.runtimeImage.empty() ? install::defaultImage("agent-runtime", envOf(cli)) : o.runtimeImage;
  opts.SandboxImage =
      o.sandboxImage.empty() ? install::defaultImage("agent-base", envOf(cli)) : o.sandboxImage;
  opts.ManifestURL = o.manifestURL;
  opts.MirrorURL = o.mirrorURL;
  opts.PullPolicy = o.pullPolicy;
  opts.SandboxReplicas = o.sandboxes;
  opts.RuntimeClass = o.runtimeClass;
  opts.SelfTestAdvisory = o.advisory;
  opts.NoNetworkPolicy = o.noNetworkPolicy;

  // Returns before requireToken and before a kube client is made, so it works without a login or a
  // reachable cluster. Keep anything that needs either one below this block.
  if (o.dryRun) {
    // The gateway is normally read from the operator in the cluster, which a dry run does not
    // contact. The placeholder shows where the address would go; an address given with
    // --gateway-url is printed as it is.
    if (opts.GatewayURL.empty()) opts.GatewayURL = "<gateway-url>";
    auto objects = agentsinstall::Render(opts);
    if (!objects) return core::fail(core::wrap(objects.error(), "agents enable"));
    auto text = agentsinstall::YAML(*objects);
    if (!text) return core::fail(core::wrap(text.error(), "agents enable"));
    return cli.say(*text);
  }
  TRY(cli.requireToken());

  Installer in = newInstaller(cli, o.kubeconfig, o.kubeContext);
  // The name is looked up in Jelbo before the Kubernetes client is opened, so a mistyped cluster
  // name is reported first and the cluster is not touched.
  auto c = findCluster(cli, o.cluster);
  if (!c) return core::fail(core::wrap(c.error(), "agents enable"));
  auto client = TRY(in.kube());
  // An address from the flag is kept and the operator is not asked. Otherwise a failure to read it
  // ends the command here, before any token is made.
  if (opts.GatewayURL.empty())
    opts.GatewayURL = TRY(agentsinstall::gatewayFromOperator(cli.ctx, *client));
  // Set before the options are copied for the check, so the objects the cluster is asked about and
  // the objects applied later carry the same worker token.
  opts.WorkerToken = agentsinstall::existingWorkerToken(cli.ctx, *client);

  // Before the runtime token is made and anything is applied: the cluster takes every object
  // from this user (a server-side dry run), so a refusal leaves no half install behind.
  {
    agentsinstall::Options check = opts;
    auto objects = agentsinstall::Render(check);
    if (!objects) return core::fail(core::wrap(objects.error(), "agents enable"));
    if (auto st = install::CheckApply(cli.ctx, *client, *objects); !st)
      return core::fail(core::wrapw(
          st.error(),
          "agents enable: the cluster cannot take the runtime (nothing was changed): %w"));
  }

  // The first lasting change of the command. Every step that can fail without it, such as finding
  // the cluster, the gateway and the cluster check, stands above, so those failures leave no
  // unused token in Jelbo.
  auto token = in.api.CreateAgentRuntimeToken(cli.ctx, c->id);
  if (!token)
    return core::fail(
        core::wrapw(token.error(), "agents enable: make the runtime token for {}: %w", c->name));
  opts.RuntimeToken = token->token;
  auto objects = agentsinstall::Render(opts);
  if (!objects) return core::fail(core::wrap(objects.error(), "agents enable"));
  // A failure here does not take the token back: it stays valid until its expiry, which the
  // message gives. A new run makes another token and does not pick up this one.
  if (auto st = install::Apply(cli.ctx, *client, *objects); !st)
    return core::fail(core::wrapw(
        st.error(),
        "agents enable: install the runtime (the token is good until {}; run again for a new "
        "one): %w",
        expiryText(token->expiresAt)));

  // Printed before the wait, so if the runtime then fails to connect in time, the user already
  // knows that the objects are in the cluster.
  TRY(cli.sayf("Installed the agent runtime for {} in namespace {} (gateway {}).\n", c->name,
               agentsinstall::kNamespace, opts.GatewayURL));
  if (modelKey.empty() && o.modelSecret.empty())
    TRY(cli.say(
        "No model key was given: agents have no model to call until you add one with `jelbo "
        "agents enable` again.\n"));
  // With --no-wait the command succeeds once the objects are applied, whatever the runtime does
  // afterwards. Otherwise its result is that of the wait, limited by --timeout, two minutes unless
  // set.
  if (o.noWait) return cli.sayf("Check it with: jelbo agents status --cluster {}\n", c->name);
  return waitForRuntime(cli, in.api, *c, o.wait);
}

// The checks `status` and `disable` share, then the cluster.
core::Result<api::ClusterDetail> namedCluster(Cli& cli, const std::string& cluster,
                                              std::string_view step) {
  // The cheapest test comes first: the name, then the login, then the lookup. `step` names the
  // calling command and goes in front of a lookup error only; the other two errors are passed on
  // as they are.
  if (cluster.empty()) return core::fail(core::Error(kSayWhichCluster));
  TRY(cli.requireToken());
  auto c = findCluster(cli, cluster);
  if (!c) return core::fail(core::wrap(c.error(), step));
  return *c;
}

core::Status statusRun(Cli& cli, const std::string& cluster, const std::string& output) {
  // Read before the cluster is looked up, so a wrong output format fails at once and without a
  // call to Jelbo.
  auto format = TRY(outputFormat(output));
  auto c = TRY(namedCluster(cli, cluster, "agents status"));
  auto runtimes = cli.client().ListAgentRuntimes(cli.ctx, c.id);
  if (!runtimes) return core::fail(core::wrap(runtimes.error(), "agents status"));
  // Must stay above the empty check. A script that asks for JSON then gets a list even with no
  // runtimes, and not the sentence meant for people.
  if (format == OutputFormat::Json) return writeJson(cli, toJsonList(*runtimes));
  if (runtimes->empty())
    return cli.sayf(
        "No agent runtime in {}. Enable agents with: jelbo agents enable --cluster {}\n", c.name,
        c.name);
  std::vector<std::vector<std::string>> rows{
      {"RUNTIME", "STATE", "SELF-TEST", "ISOLATION", "JOBS", "VERSION"}};
  // Revoked is tested before connected, so a runtime that is both shows as \"revoked\". JOBS puts
  // the jobs in flight before the slots: one running job on a runtime with two slots reads \"1 of
  // 2\".
  for (const auto& rt : *runtimes)
    rows.push_back({rt.id,
                    rt.revoked     ? "revoked"
                    : rt.connected ? "connected"
                                   : "disconnected",
                    rt.selfTestPassed ? "passed" : "not passed", rt.isolation,
                    fmt::format("{} of {}", rt.inFlight, rt.slotsTotal), rt.version});
  return cli.say(fitTable(cli, rows));
}

core::Status disableRun(Cli& cli, const agentsOpts& o) {
  auto c = TRY(namedCluster(cli, o.cluster, "agents disable"));
  auto client = cli.client();
  // Revoking comes first, before the kubeconfig is even opened. If the cluster then cannot be
  // reached, the command fails with the runtimes already revoked in Jelbo and their objects still
  // in the cluster.
  if (auto st = client.RevokeAgentRuntimes(cli.ctx, c.id); !st)
    return core::fail(core::wrap(st.error(), "agents disable: revoke the runtimes"));
  Installer in = newInstaller(cli, o.kubeconfig, o.kubeContext);
  auto kube = TRY(in.kube());
  agentsinstall::Options opts = agentsinstall::disableOptions();
  // The objects to delete come from the same Render that enable installs from, here with the
  // options disableOptions gives. An object that Render makes only under some other option is not
  // in this list.
  auto objects = agentsinstall::Render(opts);
  if (!objects) return core::fail(core::wrap(objects.error(), "agents disable"));
  if (auto st = install::Delete(cli.ctx, *kube, *objects); !st)
    return core::fail(core::wrap(st.error(), "agents disable"));
  return cli.sayf("Removed the agent runtime from {}. Its runtimes are revoked in Jelbo.\n",
                  c.name);
}

void addKubeFlags(CLI::App& cmd, agentsOpts& o) {
  cmd.add_option("--kubeconfig", o.kubeconfig, "path to the kubeconfig (default: the usual rules)");
  cmd.add_option("--context", o.kubeContext, "the kubeconfig context");
}

}  // namespace

// Only declares the commands: it binds each flag to a field and registers what to run. The
// callbacks keep a reference to `cli`, so it must outlive every command that is run.
void addAgentsCommands(CLI::App& root, Cli& cli, Registry& reg) {
  auto* agents = root.add_subcommand("agents", "Run Jelbo's agents in a cluster of yours");
  agents->footer(kAgentsLong);
  // Read while the commands are being declared, so an environment meant to replace the process one
  // must already be set on the Cli for the image defaults in the help to match those enableRun
  // uses.
  kube::EnvLookup env = envOf(cli);
  std::string ns = install::imageNamespace(env);
  constexpr const char* kClusterHelp = "the cluster, as Jelbo names it";

  // CLI11 keeps references to these fields and writes them at parse time, after this function has
  // returned. The shared pointer copied into the callback below keeps them alive until then; a
  // local struct would leave the references dangling.
  auto e = std::make_shared<agentsOpts>();
  auto* enable = agents->add_subcommand("enable", "Install the agent runtime in a cluster");
  reg.use[enable] = "enable --cluster <name>";
  enable->footer(kEnableLong);
  reg.examples[enable] =
      "  # the model key from a file, with the kubeconfig's current context\n"
      "  jelbo agents enable --cluster prod --model-key-file ~/.config/model-key\n\n"
      "  # the key from standard input, two sandboxes, on another context\n"
      "  pass show model-key | jelbo agents enable --cluster prod --model-key-file - \\\n"
      "      --sandboxes 2 --context prod-admin\n\n"
      "  # show what would be installed, without installing it\n"
      "  jelbo agents enable --cluster prod --no-model-key --dry-run";
  enable->add_option("--cluster", e->cluster, kClusterHelp);
  enable->add_option("--gateway-url", e->gatewayURL,
                     "Jelbo's gateway address (default: the one the cluster's operator uses)");
  enable->add_option("--gateway-ca-file", e->gatewayCAFile,
                     "the CA certificate of a gateway signed by Jelbo's own CA");
  enable->add_option("--model-key-file", e->modelKeyFile,
                     "a file holding the model API key, or - for standard input; it is kept in a "
                     "Secret in the cluster");
  enable->add_option("--model-key-env", e->modelKeyEnv,
                     "the environment variable holding the model API key");
  enable->add_option("--model-secret", e->modelSecret,
                     "a Secret in the jelbo-agents namespace that already holds the model key");
  enable->add_option(
      "--runtime-image", e->runtimeImage,
      "the agent runtime image (default: " + ns + "/agent-runtime at this CLI's version)");
  enable->add_option(
      "--sandbox-image", e->sandboxImage,
      "the agent sandbox image (default: " + ns + "/agent-base at this CLI's version)");
  enable->add_option("--manifest-url", e->manifestURL,
                     std::string("where the runtime reads the signed agent manifest (default: ") +
                         kDownloadBase + "/agents/manifest.json)");
  enable->add_option("--mirror-url", e->mirrorURL,
                     "where the runtime looks for each agent software file by its hash before its "
                     "own address (an air-gapped install serves what `jelbo bundle toolchains` "
                     "unpacked)");
  // default_str changes only what the help shows. The value used when the flag is absent is the
  // initializer in agentsOpts, so the two must be changed together; the same goes for --sandboxes.
  enable->add_option("--pull-policy", e->pullPolicy, "the images' pull policy")
      ->default_str("IfNotPresent");
  enable->add_option("--runtime-class", e->runtimeClass,
                     "a RuntimeClass for the sandboxes, such as gvisor");
  addListFlag(*enable, "--allow-private-host", e->allowPrivateHost,
              "a host with a private address the runtime may dial, when Jelbo is on a private "
              "network");
  addListFlag(*enable, "--extra-egress-cidr", e->extraEgressCIDRs,
              "an address range the runtime may reach besides public addresses");
  enable
      ->add_option("--sandboxes", e->sandboxes,
                   "how many jobs the cluster runs at once: one sandbox pod each")
      ->default_str("1");
  enable->add_flag("--selftest-advisory", e->advisory,
                   "development only: report a failed sandbox self-test as passed, for a cluster "
                   "whose network does not enforce NetworkPolicy");
  enable->add_flag("--no-network-policy", e->noNetworkPolicy,
                   "do not install the NetworkPolicies (the sandbox then fails its self-test "
                   "unless advisory)");
  enable->add_flag("--dry-run", e->dryRun,
                   "print the manifests without calling Jelbo or the cluster");
  enable->add_flag("--no-model-key", e->noModel,
                   "install without a model key (jobs that need a model will fail)");
  enable->add_flag("--no-wait", e->noWait, "do not wait for the runtime to connect");
  addDurationFlag(*enable, "--timeout", e->wait,
                  "how long to wait for the runtime to connect and pass its self-test");
  addKubeFlags(*enable, *e);
  reg.on(enable, [&cli, e] { return enableRun(cli, *e); });

  auto cluster = std::make_shared<std::string>();
  auto* status = agents->add_subcommand("status", "Show a cluster's agent runtimes");
  reg.use[status] = "status --cluster <name>";
  status->add_option("--cluster", *cluster, kClusterHelp);
  auto statusOutput = std::make_shared<std::string>();
  addOutputFlag(*status, *statusOutput);
  reg.on(status, [&cli, cluster, statusOutput] { return statusRun(cli, *cluster, *statusOutput); });

  // A separate set of options from enable's, so neither command sees the other's flags. Only the
  // cluster and the two kubeconfig fields get flags here; the rest keep their defaults and
  // disableRun does not read them.
  auto d = std::make_shared<agentsOpts>();
  auto* disable = agents->add_subcommand("disable", "Remove the agent runtime from a cluster");
  reg.use[disable] = "disable --cluster <name>";
  disable->footer(kDisableLong);
  disable->add_option("--cluster", d->cluster, kClusterHelp);
  addKubeFlags(*disable, *d);
  reg.on(disable, [&cli, d] { return disableRun(cli, *d); });
}

}  // namespace jelbo::cmd
