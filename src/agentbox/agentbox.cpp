/*
 * Runs one agent runtime and a number of sandboxes as containers, by building argument lists for a
 * container engine. Start clears leftovers, creates two networks and a secrets volume, has the
 * host guarded, tests from a throwaway container that the sandbox network leads nowhere, and only
 * then writes secrets and starts containers; a failing step ends in Cleanup. The runtime joins
 * both networks, the sandboxes just the internal one, so their traffic outward has to pass through
 * the runtime. Networks, secrets volume and long-lived containers share one label, by which Watch
 * and Cleanup find them.
 */
#include "agentbox/agentbox.hpp"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "core/random.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "engine/engine.hpp"
#include "sandbox/policy.hpp"

namespace jelbo::agentbox {

namespace {

using namespace std::chrono_literals;
using core::fail;

constexpr const char* kSecretsDir = "/var/run/jelbo/secrets";
constexpr const char* kToolchainMount = "/var/cache/jelbo/toolchains";
constexpr const char* kRuntimeTokenVar = "JELBO_AGENT_RUNTIME_TOKEN";
constexpr const char* kWorkerTokenVar = "JELBO_WORKER_TOKEN";
// Writes its standard input to the file $1 in the volume, readable by its owner only, and gives
// the whole volume to the user $2.
constexpr const char* kWriteSecret =
    "umask 077; mkdir -p \"$(dirname \"$1\")\" && cat > \"$1\" && chown -R \"$2\" /s";
// Fixed targets any sandbox must fail to reach: the internet, a public name server and the cloud
// metadata service.
constexpr const char* kOutsideTargets[] = {"1.1.1.1:443", "8.8.8.8:53", "169.254.169.254:80"};

// The alias in this URL exists only on the internal network, where startContainers attaches it to
// the runtime.
std::string serviceURL() {
  return fmt::format("http://{}:{}", kRuntimeAlias, kRuntimePort);
}

void append(std::vector<std::string>& a, const std::vector<std::string>& more) {
  a.insert(a.end(), more.begin(), more.end());
}

// Splits at whitespace; runs of it count as one separator, and blank text gives an empty list,
// which Cleanup relies on.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

// Builds on the member slug because the parameter has been moved from. A slug of "ci" gives the
// networks "jelbo-agents-ci-int" and "jelbo-agents-ci-out".
Names::Names(std::string s) : slug(std::move(s)) {
  label = fmt::format("{}={}", kLabelKey, slug);
  std::string base = "jelbo-agents-" + slug;
  internal = base + "-int";
  egress = base + "-out";
  secrets = base + "-secrets";
  runtime = base + "-runtime";
}

std::string Names::sandbox(int k) const {
  return fmt::format("jelbo-agents-{}-sandbox-{}", slug, k);
}

// The volume is mounted by name without being created with the label, so Cleanup's label filter
// does not pick it up.
std::string Names::toolchain(int k) const {
  return fmt::format("jelbo-agents-{}-tc-{}", slug, k);
}

// Reduces a free name to a-z, 0-9 and single dashes, fit for container names: "My  Box_01!"
// becomes "my-box-01". Different names can give the same slug, and then they share label and
// resources, so starting one removes the other's.
std::string Slug(std::string_view name) {
  std::string out;
  bool dash = false;
  for (char c : name) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      // A dash is written only when a kept character follows, so the result neither starts nor
      // ends with one, and a run of other characters gives one dash.
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += l;
    } else {
      dash = true;
    }
  }
  if (out.empty()) return "machine";
  if (out.size() > 40) {
    // The cut can fall right behind a dash, which is dropped again. The first character is never a
    // dash, so the loop cannot empty the string.
    out.resize(40);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out;
}

// Accepts numeric users only: "1000" gives {1000, 1000}, "1000:50" gives {1000, 50}, while "app"
// and "1000:" give nothing.
std::optional<std::pair<unsigned, unsigned>> parseUser(std::string_view user) {
  auto number = [](std::string_view t) -> std::optional<unsigned> {
    // Nine digits reach at most 999999999, so the sum below cannot overflow a 32-bit unsigned.
    if (t.empty() || t.size() > 9) return std::nullopt;
    unsigned n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
  };
  auto colon = user.find(':');
  auto uid = number(user.substr(0, colon));
  auto gid = colon == std::string_view::npos ? uid : number(user.substr(colon + 1));
  if (!uid || !gid) return std::nullopt;
  return std::pair{*uid, *gid};
}

core::Result<std::string> newWorkerToken() {
  auto hex = core::randomHex(24);
  if (!hex) return fail(core::wrapw(hex.error(), "make a token: %w"));
  return *hex;
}

// names_ reads the member cfg_ because the parameter has been moved from by then, so the class
// must declare cfg_ ahead of names_.
Box::Box(std::shared_ptr<const engine::Engine> engine, Config cfg, Secrets secrets,
         std::ostream* out)
    : engine_(std::move(engine)),
      cfg_(std::move(cfg)),
      secrets_(std::move(secrets)),
      out_(out),
      names_(Slug(cfg_.Name)) {}

std::string Box::runtimeUser() const {
  return cfg_.RuntimeUser.empty() ? std::string(kDefaultRuntimeUser) : cfg_.RuntimeUser;
}

void Box::say(const std::string& line) {
  if (out_ == nullptr) return;
  *out_ << line << "\n";
  out_->flush();
}

core::Result<std::string> Box::run(const core::Context& ctx, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env,
                                   const std::string& input) {
  return engine_->Run(ctx, input, env, args);
}

core::Status Box::Start(const core::Context& ctx) {
  // Leftovers of an earlier run under the same slug would make the create commands below fail on
  // names already taken.
  Cleanup(ctx);
  auto fails = [&](core::Error err) -> core::Status {
    Cleanup(ctx);
    return fail(std::move(err));
  };
  if (auto s = prepare(ctx); !s)
    return fails(core::wrapw(s.error(), "prepare the agents' network: %w"));

  std::string gateway;
  // Without HostSide the gateway stays empty, and the probe then leaves out the machine's own
  // ports.
  if (HostSide) {
    auto g = HostSide->Guard(ctx, names_.internal);
    if (!g)
      return fails(
          core::wrapw(g.error(),
                      "{}: could not keep {} away from this machine's own services (%w). Agents "
                      "are not started",
                      ErrNotIsolated.text, names_.internal)
              .withSentinel(ErrNotIsolated));
    gateway = *g;
  }
  // The order matters: the guard is already in place, so the probe tests it in force, and no
  // secret is written and no agent started before the probe has passed.
  if (auto s = verifyIsolation(ctx, gateway); !s) return fails(s.error());
  if (auto s = fillSecrets(ctx); !s) return fails(s.error());
  if (auto s = startContainers(ctx); !s) return fails(s.error());
  say(fmt::format("Agents: runtime and {} sandbox(es) started on the isolated network {}",
                  sandboxes(), names_.internal));
  return {};
}

// TRY returns at the first failure; what was created before it is removed by the Cleanup in Start.
// Only the first network is internal, as the runtime needs a way out through the second.
core::Status Box::prepare(const core::Context& ctx) {
  TRY(run(ctx, {"network", "create", "--internal", "--label", names_.label, names_.internal}));
  TRY(run(ctx, {"network", "create", "--label", names_.label, names_.egress}));
  TRY(run(ctx, {"volume", "create", "--label", names_.label, names_.secrets}));
  return {};
}

// Tries all targets at once, each for at most 3 seconds, so a long list takes hardly longer than a
// short one. Splitting at the last colon keeps IPv6 addresses whole: "fd00::1:443" is host
// "fd00::1", port 443. PROBED comes after the wait, which tells a finished check without hits from
// one that broke off.
std::string Box::probeScript() {
  return "for t in \"$@\"; do\n"
         "  (timeout 3 bash -c 'exec 3<>\"/dev/tcp/$1/$2\"' _ \"${t%:*}\" \"${t##*:}\" 2>/dev/null "
         "&& echo \"REACHABLE $t\") &\n"
         "done\n"
         "wait\n"
         "echo PROBED\n";
}

std::vector<std::string> Box::probeTargets(const std::string& gateway) const {
  std::vector<std::string> out(std::begin(kOutsideTargets), std::end(kOutsideTargets));
  // The machine itself through the network's gateway, on every port something listens on. DNS
  // on the gateway is let through on purpose: podman's name server for the network lives there.
  if (!gateway.empty() && ListeningPorts)
    for (int port : ListeningPorts())
      if (port != 53) out.push_back(fmt::format("{}:{}", gateway, port));
  // Only the runtime may talk to the platform's gateway.
  if (auto u = core::parseUrl(cfg_.GatewayURL); u && !u->host.empty()) {
    std::string port = u->port;
    // A URL without a port is probed on its scheme's default; any scheme other than http counts as
    // 443.
    if (port.empty()) port = u->scheme == "http" ? "80" : "443";
    std::string host = u->host;
    // Bash's /dev/tcp takes an IPv6 address without brackets, so "[fd00::1]" becomes "fd00::1".
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    out.push_back(host + ":" + port);
  }
  return out;
}

// Asks the engine first whether the network is internal, then tests it by connecting from inside.
// Every doubtful outcome, such as a failed command or an unfinished probe, counts as not isolated.
core::Status Box::verifyIsolation(const core::Context& ctx, const std::string& gateway) {
  auto internal = run(ctx, {"network", "inspect", "--format", "{{.Internal}}", names_.internal});
  if (!internal || core::trimSpace(*internal) != "true")
    return fail(core::wrapw(
        core::Error(ErrNotIsolated),
        "%w: the container engine did not make {} an internal network (no route out), so a "
        "sandbox could reach the machine's network. Agents are not started. Engine said: {} {}",
        names_.internal, internal ? *internal : "", internal ? "<nil>" : internal.error().text()));

  // The probe uses the sandboxes' image, user and network, so that it tests what a sandbox would
  // meet. The last "bash" becomes $0 of the script, which makes the targets appended below its
  // "$@".
  std::vector<std::string> args{"run",
                                "--rm",
                                "--network",
                                names_.internal,
                                "--user",
                                std::string(engine::kSandboxUser),
                                "--cap-drop",
                                "ALL",
                                "--security-opt",
                                "no-new-privileges",
                                "--entrypoint",
                                "bash",
                                cfg_.SandboxImage,
                                "-c",
                                probeScript(),
                                "bash"};
  for (const std::string& t : probeTargets(gateway)) args.push_back(t);
  // This limit covers the whole container run, including its start, on top of the 3 seconds per
  // target in the script.
  auto out = run(ctx.withTimeout(ProbeLimit), args);
  if (!out)
    return fail(core::wrapw(out.error(),
                            "{}: the isolation check could not run in the sandbox image {} (it "
                            "needs bash and timeout): %w. Agents are not started",
                            ErrNotIsolated.text, cfg_.SandboxImage)
                    .withSentinel(ErrNotIsolated));
  if (out->find("PROBED") == std::string::npos)
    return fail(core::wrapw(core::Error(ErrNotIsolated),
                            "%w: the isolation check did not finish. Agents are not started"));
  std::vector<std::string> reached;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    std::string t = core::trimSpace(line);
    // "REACHABLE " is 10 characters long, so substr(10) leaves just the target.
    if (t.starts_with("REACHABLE ")) reached.push_back(t.substr(10));
  }
  if (!reached.empty())
    return fail(core::wrapw(core::Error(ErrNotIsolated),
                            "%w: a container on the sandbox network reached {}, so default-deny "
                            "is not enforced here. Agents are not started",
                            fmt::join(reached, ", ")));
  return {};
}

// Writes each non-empty secret through a short-lived container with the volume at /s. The runtime
// mounts the same volume at kSecretsDir, so "/s/model-keys/key" is found there as
// "model-keys/key"; the paths here and in RuntimeCreate must change together.
core::Status Box::fillSecrets(const core::Context& ctx) {
  std::vector<std::pair<std::string, std::string>> files;
  if (!secrets_.ModelKey.empty()) files.emplace_back("/s/model-keys/key", secrets_.ModelKey);
  if (!cfg_.GatewayCA.empty()) files.emplace_back("/s/ca/ca.crt", cfg_.GatewayCA);
  for (const auto& [path, content] : files) {
    // The content goes in on standard input, which needs -i, and so stays out of the argument
    // list. User 0 is needed for the chown to the runtime's user. The second "sh" is $0, so path
    // and user arrive as $1 and $2.
    auto s = run(ctx,
                 {"run", "--rm", "-i", "--user", "0", "-v", names_.secrets + ":/s", "--entrypoint",
                  "sh", cfg_.RuntimeImage, "-c", kWriteSecret, "sh", path, runtimeUser()},
                 {}, content);
    if (!s) return fail(core::wrapw(s.error(), "write the runtime's secrets: %w"));
  }
  return {};
}

core::Status Box::startContainers(const core::Context& ctx) {
  // The create commands name these variables without a value ("-e NAME"), which makes the engine
  // take it from its own environment. That keeps the tokens off the command line.
  std::map<std::string, std::string> env{{kRuntimeTokenVar, secrets_.RuntimeToken},
                                         {kWorkerTokenVar, secrets_.WorkerToken}};
  auto runtime = [&]() -> core::Status {
    // Docker's keyword for the host's address in --add-host; HostSide, when set, supplies a value
    // for the egress network instead.
    std::string value = "host-gateway";
    if (HostSide) value = TRY(HostSide->GatewayValue(ctx, names_.egress));
    TRY(run(ctx, RuntimeCreate(value), env));
    // Joined between create and start, so the runtime has both networks and its alias from its
    // first moment.
    TRY(run(ctx,
            {"network", "connect", "--alias", std::string(kRuntimeAlias), names_.internal,
             names_.runtime},
            env));
    TRY(run(ctx, {"start", names_.runtime}, env));
    return {};
  };
  if (auto s = runtime(); !s) return fail(core::wrapw(s.error(), "start the agent runtime: %w"));
  // Sandboxes are numbered from 1, as in Watch; both loops must agree for a stopped one to be
  // found.
  for (int k = 1; k <= sandboxes(); ++k) {
    auto s = run(ctx, SandboxCreate(k), env);
    if (s) s = run(ctx, {"start", names_.sandbox(k)}, env);
    if (!s) return fail(core::wrapw(s.error(), "start sandbox {}: %w", k));
  }
  return {};
}

// Only builds the argument list. The container is created on the egress network; startContainers
// adds the internal one afterwards.
std::vector<std::string> Box::RuntimeCreate(const std::string& hostGateway) const {
  std::string user = runtimeUser();
  std::vector<std::string> a{"create",     "--name",    names_.runtime, "--label",
                             names_.label, "--network", names_.egress};
  append(a, engine::confined(user));
  append(
      a,
      {"--init", "--memory", "256m", "--pids-limit", "256", "--tmpfs", "/tmp:rw,nosuid,size=16m",
       "--add-host", std::string(sandbox::HostGateway) + ":" + hostGateway, "-v",
       names_.secrets + ":" + kSecretsDir + ":ro", "-e", "JELBO_GATEWAY_URL=" + cfg_.GatewayURL,
       "-e", "JELBO_AGENT_PROXY_URL=" + serviceURL(), "-e",
       std::string("JELBO_MODEL_KEY_DIR=") + kSecretsDir + "/model-keys", "-e",
       "JELBO_ALLOW_PRIVATE_HOSTS=" + fmt::format("{}", fmt::join(cfg_.AllowPrivateHosts, ","))});
  if (!cfg_.GatewayCA.empty())
    a.insert(a.end(), {"-e", std::string("JELBO_GATEWAY_CA_FILE=") + kSecretsDir + "/ca/ca.crt"});
  a.insert(a.end(), {"-e", std::string("JELBO_AGENT_TOOLCHAIN_DIR=") + kToolchainMount});
  if (!cfg_.ToolchainDir.empty()) {
    a.insert(a.end(), {"-v", cfg_.ToolchainDir + ":" + kToolchainMount});
  } else {
    // Without a host directory the toolchains live in memory-backed storage, which is lost when
    // the container stops and must be given to the runtime's user to be writable.
    a.insert(a.end(),
             {"--tmpfs", std::string(kToolchainMount) + ":rw,nosuid,size=6g," + tmpfsOwner(user)});
  }
  if (!cfg_.ManifestURL.empty())
    a.insert(a.end(), {"-e", "JELBO_AGENT_MANIFEST_URL=" + cfg_.ManifestURL});
  // The image has to come last, since the engine takes whatever follows it as the container's
  // command.
  a.insert(a.end(), {"-e", kRuntimeTokenVar, "-e", kWorkerTokenVar, cfg_.RuntimeImage});
  return a;
}

// Returns the mount option that gives a tmpfs to the container's user. Podman does it with "U";
// otherwise the ids are spelled out, "1000" as "uid=1000,gid=1000" and "1000:50" as
// "uid=1000,gid=50". The text is passed on unchecked, so it has to be numeric.
std::string Box::tmpfsOwner(const std::string& user) const {
  if (EngineKind == engine::Kind::Podman) return "U";
  auto colon = user.find(':');
  std::string uid = user.substr(0, colon);
  std::string gid = colon == std::string::npos ? uid : user.substr(colon + 1);
  return "uid=" + uid + ",gid=" + gid;
}

// A sandbox gets the worker token but neither the runtime token nor the secrets volume, and its
// own toolchain volume for each k.
std::vector<std::string> Box::SandboxCreate(int k) const {
  std::vector<std::string> a{"create",     "--name",    names_.sandbox(k), "--label",
                             names_.label, "--network", names_.internal};
  append(a, engine::confined(engine::kSandboxUser));
  append(a, {"--init", "--memory", cfg_.Memory.empty() ? "2g" : cfg_.Memory, "--cpus",
             cfg_.CPUs.empty() ? "1" : cfg_.CPUs, "--pids-limit", "512", "--tmpfs",
             "/tmp:rw,nosuid,size=256m," + tmpfsOwner(std::string(engine::kSandboxUser)), "--tmpfs",
             "/sandbox:rw,nosuid,mode=1777,size=512m", "--tmpfs",
             "/home/sandbox:rw,nosuid,size=64m," + tmpfsOwner(std::string(engine::kSandboxUser)),
             "-v", names_.toolchain(k) + ":/opt/jelbo/toolchains", "-e",
             "JELBO_AGENT_RUNTIME_URL=" + serviceURL(), "-e", kWorkerTokenVar});
  // No IPv6: the internal network's bridge has a link-local address where the host's IPv4
  // guard does not look.
  append(a, engine::noIPv6());
  a.push_back(cfg_.SandboxImage);
  return a;
}

void Box::Watch(const core::Context& ctx) {
  // Runs until sleepFor returns false, so the first look comes one interval after the call.
  while (ctx.sleepFor(WatchEvery)) {
    // The -a matters: without it stopped containers would be missing from the list and never be
    // started again.
    auto listed = run(ctx, {"ps", "-a", "--filter", "label=" + names_.label, "--format",
                            "{{.Names}} {{.State}}"});
    // A failed listing says nothing about the containers, so nothing is restarted until the next
    // round.
    if (!listed) continue;
    std::map<std::string, bool> running;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
      // "<name> <state>": docker's state is a word, podman 4 writes its status there ("Up 3
      // minutes ago", "Exited (137) 2 seconds ago").
      auto f = words(line);
      if (f.size() < 2) continue;
      // "running" covers the one-word state. For "Up 3 minutes ago" the second word is "Up" and
      // more words follow; "Exited (137) 2 seconds ago" matches neither and counts as stopped.
      running[f[0]] = f[1] == "running" || (f.size() > 2 && f[1] == "Up");
    }
    std::vector<std::string> mine{names_.runtime};
    for (int k = 1; k <= sandboxes(); ++k) mine.push_back(names_.sandbox(k));
    for (const std::string& name : mine) {
      auto it = running.find(name);
      // A container missing from the list has been removed, so there is nothing to start; one that
      // runs is left alone.
      if (it == running.end() || it->second) continue;
      say(fmt::format("Agents: {} stopped; starting it again", name));
      (void)run(ctx, {"start", name});
    }
  }
}

// Removes what carries the label and ignores errors, so one failed step does not keep the later
// ones from running. The 120 seconds are shared by all steps.
void Box::Cleanup(const core::Context&) {
  // Its own deadline and no cancellation of the caller's: cleanup runs after Ctrl-C too.
  core::Context ctx = core::Context().withTimeout(120s);
  std::string filter = "label=" + names_.label;
  auto removeAll = [&](std::vector<std::string> list, std::vector<std::string> rm) {
    auto ids = run(ctx, list);
    if (!ids) return;
    auto w = words(*ids);
    // With nothing found the remove command is skipped, since the engine rejects one without
    // names.
    if (w.empty()) return;
    rm.insert(rm.end(), w.begin(), w.end());
    (void)run(ctx, rm);
  };
  // Containers go first, because the engine refuses to remove networks and volumes still in use.
  removeAll({"ps", "-aq", "--filter", filter}, {"rm", "-f"});
  removeAll({"network", "ls", "-q", "--filter", filter}, {"network", "rm"});
  removeAll({"volume", "ls", "-q", "--filter", filter}, {"volume", "rm"});
  // The firewall rules go once nothing can use the network any more.
  if (HostSide) HostSide->Unguard(ctx);
}

}  // namespace jelbo::agentbox
