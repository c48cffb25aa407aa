// Sandboxed runs: the probe for internal networks, and each run's network, volumes, egress
// proxy and host firewall rules.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/strings.hpp"
#include "sys/process.hpp"
#include "worker/exec.hpp"
#include "worker/exec_internal.hpp"

namespace jelbo::worker {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReady = "jelbo egress ready";

struct Addresses {
  std::string subnet;
  std::string gateway;
  std::string bridge;  // podman only
};

// The first IPv4 subnet and gateway of a network, from either engine's `network inspect`.
core::Result<Addresses> networkAddresses(const core::Context& ctx, const Engine& engine,
                                         const std::string& network) {
  std::string text = TRY(engine.output(ctx, std::nullopt, {"network", "inspect", network}));
  try {
    auto doc = nlohmann::json::parse(text);
    if (doc.is_array() && !doc.empty()) doc = doc[0];
    nlohmann::json list;
    std::string subnetKey, gatewayKey;
    if (doc.contains("IPAM") && doc["IPAM"].contains("Config")) {
      list = doc["IPAM"]["Config"];
      subnetKey = "Subnet", gatewayKey = "Gateway";
    } else if (doc.contains("subnets")) {
      list = doc["subnets"];
      subnetKey = "subnet", gatewayKey = "gateway";
    }
    std::string bridge = doc.is_object() ? doc.value("network_interface", "") : "";
    if (list.is_array())
      for (const auto& s : list) {
        std::string subnet = s.value(subnetKey, "");
        std::string gateway = s.value(gatewayKey, "");
        if (subnet.find('.') != std::string::npos && gateway.find('.') != std::string::npos)
          return Addresses{subnet, gateway, bridge};
      }
  } catch (const nlohmann::json::exception& e) {
    return core::fail(core::errorf("read network {}: {}", network, e.what()));
  }
  return core::fail(core::errorf("network {} has no IPv4 subnet", network));
}

core::Status firewall(const core::Context& ctx, const std::vector<std::string>& rule) {
  std::vector<std::string> argv{"iptables"};
  argv.insert(argv.end(), rule.begin(), rule.end());
  auto res = sys::runCapture(argv, {}, baseEnv(), ctx);
  if (!res) return core::fail(core::wrap(res.error(), "iptables"));
  if (!res->status.success()) {
    std::string why = stderrTail(res->err);
    return core::fail(
        core::errorf("iptables: {}", why.empty() ? res->status.text() : std::move(why)));
  }
  return {};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Docker knows the keyword; podman refuses it and gets the address it maps
// host.containers.internal to, the gateway of its default network (or of the one named).
core::Result<std::string> hostGateway(const core::Context& ctx, const Engine& engine,
                                      const std::string& network) {
  if (engineKind(ctx, engine) == EngineKind::Docker) return std::string("host-gateway");
  auto a = TRY(networkAddresses(ctx, engine, network));
  return a.gateway;
}

std::string kindName(EngineKind kind) {
  return kind == EngineKind::Podman ? "podman" : "docker";
}

std::string guardComment(std::string_view kind, std::string_view network) {
  return fmt::format("{}{}:{}", kGuardTag, kind, network);
}

std::string trimNote(const core::Error& err) {
  std::string text = err.text();
  std::string prefix = std::string(ErrDockerFailed.text) + ": ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  if (text.size() > 300) text.resize(300);
  return text;
}

// Rules go in at the top of INPUT, so the two DNS exceptions (the network's own name server
// listens on the gateway with podman) end up before the refusal.
std::vector<std::vector<std::string>> HostGuard::addRules() const {
  std::vector<std::string> comment{"-m", "comment", "--comment", guardComment(kind, network)};
  std::vector<std::vector<std::string>> out;
  if (!bridge.empty())
    out.push_back(concat(concat({"-w", "-I", "FORWARD", "1", "-i", bridge, "-o", bridge}, comment),
                         {"-j", "ACCEPT"}));
  out.push_back(
      concat(concat({"-w", "-I", "INPUT", "1", "-s", subnet}, comment), {"-j", "REJECT"}));
  for (const char* proto : {"tcp", "udp"})
    out.push_back(concat(concat({"-w", "-I", "INPUT", "1", "-s", subnet, "-d", gateway, "-p", proto,
                                 "--dport", "53"},
                                comment),
                         {"-j", "ACCEPT"}));
  return out;
}

std::vector<std::vector<std::string>> HostGuard::deleteRules() const {
  std::vector<std::vector<std::string>> out;
  for (auto rule : addRules()) {
    // "-w -I <chain> 1 ..." becomes "-w -D <chain> ...".
    rule[1] = "-D";
    rule.erase(rule.begin() + 3);
    out.push_back(std::move(rule));
  }
  return out;
}

core::Result<HostGuard> guardHost(const core::Context& ctx, const Engine& engine,
                                  const std::string& network) {
  auto a = TRY(networkAddresses(ctx, engine, network));
  HostGuard g{kindName(engineKind(ctx, engine)), network, a.subnet, a.gateway, a.bridge};
  auto add = g.addRules();
  auto del = g.deleteRules();
  for (size_t i = 0; i < add.size(); ++i) {
    if (auto s = firewall(ctx, add[i]); !s) {
      for (size_t j = i; j-- > 0;) (void)firewall(core::Context().withTimeout(30s), del[j]);
      return core::fail(s.error());
    }
  }
  return g;
}

void unguardHost(const HostGuard& guard) {
  core::Context ctx = core::Context().withTimeout(30s);
  for (const auto& rule : guard.deleteRules()) (void)firewall(ctx, rule);
}

bool networkMissing(const core::Error& err) {
  std::string why = core::toLower(err.text());
  return why.find("no such network") != std::string::npos ||
         why.find("not found") != std::string::npos;
}

void sweepGuards(const core::Context& ctx, const Engine& engine) {
  std::string listing;
  for (const char* chain : {"INPUT", "FORWARD"}) {
    auto listed = sys::runCapture({"iptables", "-w", "-S", chain}, {}, baseEnv(), ctx);
    if (listed && listed->status.success()) listing += listed->out + "\n";
  }
  if (listing.find(kGuardTag) == std::string::npos) return;
  std::map<std::string, std::vector<std::vector<std::string>>> byNetwork;
  const std::string mine = guardComment(kindName(engineKind(ctx, engine)), "");
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> rule;
    // iptables quotes comments; a tag holds no blank, so dropping the quotes is enough.
    for (std::string w; in >> w;) {
      if (w.size() >= 2 && w.front() == '"' && w.back() == '"') w = w.substr(1, w.size() - 2);
      rule.push_back(w);
    }
    if (rule.size() < 3 || rule[0] != "-A") continue;
    auto c = std::find(rule.begin(), rule.end(), "--comment");
    if (c == rule.end() || c + 1 == rule.end() || !(c + 1)->starts_with(mine)) continue;
    std::string network = (c + 1)->substr(mine.size());
    rule[0] = "-D";
    rule.insert(rule.begin(), "-w");
    byNetwork[network].push_back(std::move(rule));
  }
  for (const auto& [network, rules] : byNetwork) {
    auto inspected = engine.output(ctx, std::nullopt, {"network", "inspect", network});
    if (inspected) continue;
    // Only a network the engine says is gone loses its rules, never one it could not ask about.
    if (!networkMissing(inspected.error())) continue;
    for (const auto& rule : rules) (void)firewall(ctx, rule);
  }
}

SandboxState probeSandbox(const core::Context& ctx, const Config& cfg, const Engine& engine) {
  if (cfg.Sandbox == "off") return {"", "reduced", "The sandbox is turned off on this machine."};
  SandboxState st;
  std::string bin = engine.bin();
  st.Engine =
      bin.substr(bin.find_last_of('/') == std::string::npos ? 0 : bin.find_last_of('/') + 1);
  if (st.Engine.empty()) st.Engine = "docker";

  core::Context probe = ctx.withTimeout(30s);
  std::string name = "jelbo-probe-" + std::to_string(::getpid());
  if (auto s = engine.output(probe, std::nullopt,
                             {"network", "create", "--internal", "--label", kProbeLabel, name});
      !s) {
    st.Level = "reduced";
    st.Note =
        "The container engine cannot make an internal network, so tests cannot be kept to their "
        "policy: " +
        trimNote(s.error());
    return st;
  }
  // Members of an internal network still reach this machine's own services through the
  // network's gateway; the worker closes that with firewall rules, which it must be able to add.
  auto guard = guardHost(probe, engine, name);
  if (guard) unguardHost(*guard);
  (void)engine.output(probe, std::nullopt, {"network", "rm", name});
  if (!guard) {
    st.Level = "reduced";
    st.Note =
        "The worker cannot keep tests on an internal network away from this machine's own "
        "services (it needs to add firewall rules as root): " +
        trimNote(guard.error());
    return st;
  }
  st.Level = "hardened";
  return st;
}

std::vector<std::string> Box::testCreateArgs(const Job& job) const {
  return {"--network",
          network,
          "--read-only",
          "--cap-drop",
          "ALL",
          "--security-opt",
          "no-new-privileges",
          "--user",
          "10001:10001",
          "--memory",
          job.memoryBytes > 0 ? std::to_string(job.memoryBytes) : "4g",
          "--cpus",
          job.cpus.empty() ? "2" : job.cpus,
          "--pids-limit",
          "2048",
          "--tmpfs",
          "/tmp:rw,nosuid,mode=1777,size=1g",
          "-v",
          volume + ":/jelbo"};
}

std::vector<std::string> Box::proxyCreateArgs(const std::string& workerId,
                                              const std::string& hostGatewayValue,
                                              const std::string& image) const {
  std::vector<std::string> args{"create",
                                "--name",
                                proxy,
                                "--label",
                                workerLabel(workerId),
                                "--label",
                                runLabel(run),
                                "--entrypoint",
                                "/jelbo/agent",
                                "--read-only",
                                "--cap-drop",
                                "ALL",
                                "--security-opt",
                                "no-new-privileges",
                                "--user",
                                "10002:10002",
                                "--memory",
                                "128m",
                                "--pids-limit",
                                "128",
                                "--tmpfs",
                                "/tmp:rw,nosuid,size=16m",
                                "--sysctl",
                                "net.ipv4.ip_unprivileged_port_start=0",
                                "--add-host",
                                std::string(sandbox::HostGateway) + ":" + hostGatewayValue,
                                "-v",
                                proxyVol + ":/jelbo",
                                "-e",
                                "JELBO_EGRESS_POLICY",
                                image};
  // The proxy runs the same agent with the last argument replaced.
  std::vector<std::string> agentArgs = cfg->AgentArgs;
  if (agentArgs.empty())
    agentArgs.push_back("egress");
  else
    agentArgs.back() = "egress";
  args.insert(args.end(), agentArgs.begin(), agentArgs.end());
  return args;
}

core::Status Box::awaitProxy(const core::Context& ctx) const {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline)
      return core::fail(core::Error("the egress proxy did not come up"));
    std::string logText = engine->output(ctx, std::nullopt, {"logs", proxy}).value_or("");
    if (logText.find(kReady) != std::string::npos) return {};
    auto running =
        engine->output(ctx, std::nullopt, {"inspect", "--format", "{{.State.Running}}", proxy});
    if (running && *running == "false") {
      // The proxy writes its reasons to standard error, which `logs` passes on as its own.
      std::vector<std::string> argv{engine->bin(), "logs", proxy};
      if (auto all = sys::runCapture(argv, {}, baseEnv(), core::Context().withTimeout(30s)))
        logText = core::trimSpace(all->out + all->err);
      return core::fail(
          core::errorf("the egress proxy stopped: {}", trimNote(core::Error(logText))));
    }
    if (!ctx.sleepFor(150ms))
      return core::fail(core::wrapw(*ctx.err(), "wait for the egress proxy: %w"));
  }
}

void Box::cleanup() const {
  core::Context ctx = core::Context().withTimeout(60s);
  (void)engine->output(ctx, std::nullopt, {"rm", "-f", proxy});
  auto removed = engine->output(ctx, std::nullopt, {"network", "rm", network});
  // The rules go once nothing can use the network any more. A network the engine could not
  // remove may still have the test on it (an engine that died leaves its containers running):
  // its rules stay until a sweep finds the network gone.
  if (guard && (removed || networkMissing(removed.error()))) unguardHost(*guard);
  (void)engine->output(ctx, std::nullopt, {"volume", "rm", "-f", volume, proxyVol});
}

Prepared prepareBox(const core::Context& ctx, const Engine& engine, const Config& cfg,
                    const Job& job, const std::string& workerId, const std::string& image,
                    const std::string& stagingDir) {
  std::vector<sandbox::HostPorts> requested;
  for (const EgressHost& h : job.egressHosts) requested.push_back({h.host, h.ports});
  auto policy = sandbox::Build(cfg.CallbackURL, requested);
  if (!policy)
    return {std::nullopt, core::fail(core::wrapw(policy.error(), "the run's network policy: %w"))};

  Prepared p;
  std::string base = "jelbo-run-" + job.runId;
  p.box = Box{&engine,          &cfg,
              job.runId,        base + "-net",
              base + "-egress", base + "-egress-vol",
              base + "-ws",     std::move(*policy),
              std::nullopt};
  Box& box = *p.box;
  auto step = [&](const std::string& what, std::vector<std::string> args,
                  std::optional<std::vector<std::string>> env = std::nullopt) -> core::Status {
    if (auto s = engine.output(ctx, env, args); !s)
      return core::fail(core::wrapw(s.error(), "{}: %w", what));
    return {};
  };
  std::vector<std::string> labels{"--label", workerLabel(workerId), "--label", runLabel(job.runId)};

  p.status = step("make the run's internal network",
                  concat(concat({"network", "create", "--internal"}, labels), {box.network}));
  if (!p.status) return p;
  auto guard = guardHost(ctx, engine, box.network);
  if (!guard) {
    p.status = core::fail(
        core::wrapw(guard.error(), "keep the run's network away from this machine's services: %w"));
    return p;
  }
  box.guard = std::move(*guard);
  for (const std::string& vol : {box.proxyVol, box.volume}) {
    p.status = step("make a volume", concat(concat({"volume", "create"}, labels), {vol}));
    if (!p.status) return p;
  }
  std::string policyJson = sandbox::encodePolicy(box.policy);

  auto gateway = hostGateway(ctx, engine);
  if (!gateway) {
    p.status = core::fail(core::wrapw(gateway.error(), "make the egress proxy: %w"));
    return p;
  }
  std::vector<std::string> create = box.proxyCreateArgs(workerId, *gateway, image);
  std::vector<std::string> env = baseEnv();
  env.push_back("JELBO_EGRESS_POLICY=" + policyJson);
  p.status = step("make the egress proxy", create, env);
  if (!p.status) return p;

  p.status = step("copy the agent into the egress proxy",
                  {"cp", stagingDir + "/jelbo/agent", box.proxy + ":/jelbo/agent"});
  if (!p.status) return p;

  std::vector<std::string> connect{"network", "connect"};
  for (const std::string& name : box.policy.Names())
    connect.insert(connect.end(), {"--alias", name});
  connect.insert(connect.end(), {box.network, box.proxy});
  p.status = step("attach the egress proxy to the internal network", connect);
  if (!p.status) return p;

  p.status = step("start the egress proxy", {"start", box.proxy});
  if (!p.status) return p;
  p.status = box.awaitProxy(ctx);
  return p;
}

}  // namespace jelbo::worker
