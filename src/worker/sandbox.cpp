// Sandboxed runs: the probe for internal networks, and each run's network, volumes, egress
// proxy and host firewall rules.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/ranges.h>

#include "core/digest.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "engine/host.hpp"
#include "sandbox/host.hpp"
#include "sys/host.hpp"
#include "sys/paths.hpp"
#include "sys/pid.hpp"
#include "worker/exec.hpp"
#include "worker/exec_internal.hpp"

namespace jelbo::worker {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReady = "jelbo egress ready";

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

std::string probeNetworkName() {
  // Runs of other processes (or of this one) may probe at the same moment, and a pid comes back.
  static std::atomic<unsigned> count{0};
  std::string unique = core::randomHex(6).value_or("");
  if (unique.empty())
    unique = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  return "jelbo-probe-" + std::to_string(sys::currentPid()) + "-" + std::to_string(++count) + "-" +
         unique;
}

std::string trimNote(const core::Error& err) {
  std::string text = err.text();
  std::string prefix = std::string(engine::ErrDockerFailed.text) + ": ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  if (text.size() > 300) text.resize(300);
  return text;
}

std::string linkLocalAddress(const std::string& ifInet6, const std::string& ifname) {
  std::istringstream lines(ifInet6);
  for (std::string line; std::getline(lines, line);) {
    // "<32 hex digits> <index> <prefix length> <scope> <flags> <name>"; scope 20 is link.
    std::istringstream in(line);
    std::string hex, index, prefix, scope, flags, name;
    if (!(in >> hex >> index >> prefix >> scope >> flags >> name)) continue;
    if (name != ifname || scope != "20" || hex.size() != 32) continue;
    std::string out;
    for (size_t i = 0; i < 32; i += 4) {
      if (!out.empty()) out += ':';
      out += hex.substr(i, 4);
    }
    return out;
  }
  return "";
}

std::string ustarWithAgent(const std::string& agent) {
  auto header = [](const std::string& name, char type, size_t size) {
    std::string h(512, '\0');
    auto put = [&h](size_t at, const std::string& v) { h.replace(at, v.size(), v); };
    put(0, name);
    put(100, "0000755");
    put(108, "0000000");
    put(116, "0000000");
    put(124, fmt::format("{:011o}", size));
    put(136, "00000000000");
    put(148, "        ");
    h[156] = type;
    put(257, std::string("ustar\0", 6));
    put(263, "00");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put(148, fmt::format("{:06o}", sum));
    h[154] = '\0';
    return h;
  };
  std::string out = header("jelbo/", '5', 0);
  out += header("jelbo/agent", '0', agent.size());
  out += agent;
  out.append((512 - agent.size() % 512) % 512, '\0');
  out.append(1024, '\0');
  return out;
}

namespace {

// This machine's IPv4 addresses but loopback.
std::set<std::string> machineAddresses() {
  std::set<std::string> out;
  for (const sys::NetInterface& i : sys::interfaces())
    if (i.addr.v4 && i.addr.bytes[0] != 127) out.insert(sys::formatIp(i.addr));
  return out;
}

// "No such file or directory" as the other system messages here have it: in lower case.
std::string reasonOf(const std::error_code& ec) {
  std::string why = ec.message();
  if (why.size() > 1 && why[0] >= 'A' && why[0] <= 'Z' && !(why[1] >= 'A' && why[1] <= 'Z'))
    why[0] = static_cast<char>(why[0] - 'A' + 'a');
  return why;
}

}  // namespace

// An image that holds only the agent (the egress proxy's and the isolation check's), named
// after its digest and made once. The agent, some megabytes, is read and hashed once per
// process for each file (known by its size and change time), not once per run.
core::Result<std::string> agentImage(const core::Context& ctx, const engine::Engine& engine,
                                     const std::string& agentPath) {
  static std::mutex mu;
  static std::map<std::string, std::pair<std::string, std::string>> known;  // path: stamp, tag
  std::error_code ec;
  auto size = std::filesystem::file_size(agentPath, ec);
  auto changed =
      ec ? std::filesystem::file_time_type() : std::filesystem::last_write_time(agentPath, ec);
  if (ec) return core::fail(core::errorf("read the agent: stat {}: {}", agentPath, reasonOf(ec)));
  std::string stamp = fmt::format("{}:{}", size, changed.time_since_epoch().count());
  std::string image;
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(agentPath); it != known.end() && it->second.first == stamp)
      image = it->second.second;
  }
  std::optional<std::string> agent;
  if (image.empty()) {
    auto read = core::readFile(agentPath);
    if (!read) return core::fail(core::wrapw(read.error(), "read the agent: %w"));
    agent = std::move(*read);
    image = "localhost/jelbo-agent:" + core::sha256Hex(*agent).substr(0, 16);
    std::lock_guard lock(mu);
    known[agentPath] = {stamp, image};
  }
  // The engine may have lost the image since (a prune): it is made again.
  if (engine.output(ctx, std::nullopt, {"image", "inspect", "--format", "{{.Id}}", image}))
    return image;
  if (!agent) {
    auto read = core::readFile(agentPath);
    if (!read) return core::fail(core::wrapw(read.error(), "read the agent: %w"));
    agent = std::move(*read);
  }
  auto res = engine.capture(ctx, {"import", "-", image}, ustarWithAgent(*agent));
  if (!res) return core::fail(core::wrapw(res.error(), "make the agent's image: %w"));
  if (!res->status.success())
    return core::fail(core::errorf("make the agent's image: {}", engine::stderrTail(res->err)));
  return image;
}

core::Result<std::vector<std::string>> proveIsolation(const core::Context& ctx, const Config& cfg,
                                                      const engine::Engine& engine,
                                                      const std::string& self,
                                                      const std::string& network) {
  auto addresses = TRY(engine::networkAddresses(ctx, engine, network));
  std::string image = TRY(agentImage(ctx, engine, self));
  std::string bridge = addresses.bridge;
  if (bridge.empty()) {
    // docker names a network's bridge after the start of its identifier.
    if (auto id = engine.output(ctx, std::nullopt,
                                {"network", "inspect", "--format", "{{.Id}}", network});
        id && id->size() >= 12)
      bridge = "br-" + id->substr(0, 12);
  }
  std::string v6 = linkLocalAddress(core::readFile("/proc/net/if_inet6").value_or(""), bridge);
  // The gateway, where the network has one, and every address of this machine: the network
  // has no route to any of them unless the engine left one.
  std::set<std::string> hosts = machineAddresses();
  if (!addresses.gateway.empty()) hosts.insert(addresses.gateway);
  std::vector<std::string> targets;
  for (int port : engine::listeningPorts()) {
    for (const std::string& h : hosts) targets.push_back(fmt::format("{}:{}", h, port));
    if (!v6.empty()) targets.push_back(fmt::format("[{}%eth0]:{}", v6, port));
  }
  if (targets.empty()) return std::vector<std::string>{};
  std::vector<std::string> args{
      "run",       "--rm", "--name", network + "-reach", "--label", engine::kProbeLabel,
      "--network", network};
  args = concat(std::move(args), engine::confined(engine::kSandboxUser));
  args.insert(args.end(), {"--entrypoint", "/jelbo/agent", image});
  std::vector<std::string> agentArgs = cfg.AgentArgs;
  if (agentArgs.empty())
    agentArgs.push_back("reach");
  else
    agentArgs.back() = "reach";
  args.insert(args.end(), agentArgs.begin(), agentArgs.end());
  args.insert(args.end(), targets.begin(), targets.end());
  std::string out = TRY(engine.output(ctx, std::nullopt, args));
  if (out.find("PROBED") == std::string::npos)
    return core::fail(core::errorf("the check did not finish: {}", trimNote(core::Error(out))));
  std::vector<std::string> reached;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("REACHABLE ")) reached.push_back(core::trimSpace(line.substr(10)));
  return reached;
}

SandboxState probeSandbox(const core::Context& ctx, const Config& cfg, const engine::Engine& engine,
                          const std::string& self) {
  if (cfg.Sandbox == "off") return {"", "reduced", "The sandbox is turned off on this machine."};
  SandboxState st;
  std::string bin = engine.bin();
  st.Engine =
      bin.substr(bin.find_last_of('/') == std::string::npos ? 0 : bin.find_last_of('/') + 1);
  if (st.Engine.empty()) st.Engine = "docker";

  core::Context probe = ctx.withTimeout(30s);
  std::string name = probeNetworkName();
  if (auto s =
          engine.output(probe, std::nullopt,
                        {"network", "create", "--internal", "--label", engine::kProbeLabel, name});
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
  auto guard = engine::guardHost(probe, engine, name);
  if (guard) {
    engine::unguardHost(*guard);
    (void)engine.output(probe, std::nullopt, {"network", "rm", name});
    st.Level = "hardened";
    return st;
  }
  // Without the rules (an ordinary user, a rootless engine, an engine in a virtual machine), the
  // engine may keep the machine out by itself: a container on the network tries every port
  // this machine listens on, through the gateway.
  std::string agent = self.empty() ? cfg.Self : self;
  if (agent.empty()) {
    std::error_code ec;
    if (auto exe = sys::executablePath()) agent = std::filesystem::canonical(*exe, ec).string();
  }
  auto reached = proveIsolation(probe, cfg, engine, agent, name);
  (void)engine.output(core::Context().withTimeout(30s), std::nullopt,
                      {"rm", "-f", name + "-reach"});
  (void)engine.output(core::Context().withTimeout(30s), std::nullopt, {"network", "rm", name});
  if (reached && reached->empty()) {
    st.Level = "hardened";
    return st;
  }
  st.Level = "reduced";
  if (!reached)
    st.Note =
        "The worker cannot keep tests on an internal network away from this machine's own "
        "services (it needs to add firewall rules as root: " +
        trimNote(guard.error()) +
        "), and could not check that the engine does: " + trimNote(reached.error());
  else
    st.Note = "A container on an internal network reached this machine's own services at " +
              trimNote(core::Error(fmt::format("{}", fmt::join(*reached, ", ")))) +
              " (the worker cannot close that: it needs to add firewall rules as root).";
  return st;
}

namespace {
// An address of the documentation range: nothing on a run's internal network answers there.
constexpr const char* kUnreachableDns = "192.0.2.1";
}  // namespace

std::vector<std::string> RunSandbox::testCreateArgs(const Job& job) const {
  std::vector<std::string> args{"--network", network};
  args = concat(std::move(args), engine::confined(engine::runUser(job.runId)));
  args.insert(args.end(),
              {"--memory", job.memoryBytes > 0 ? std::to_string(job.memoryBytes) : "4g", "--cpus",
               job.cpus.empty() ? "2" : job.cpus, "--pids-limit", "2048", "--tmpfs",
               "/tmp:rw,nosuid,mode=1777,size=1g", "-v", volume + ":/jelbo"});
  // Each name of the policy is the proxy (with docker, its name server says so).
  if (!proxyAddress.empty())
    for (const std::string& name : policy.Names())
      args.insert(args.end(), {"--add-host", name + ":" + proxyAddress});
  else {
    // With docker the test container starts beside the proxy, and its agent's first dial may
    // come before the proxy is on the network: the kernel asks again for the proxy's hardware
    // address only after a second by default, which the run would wait.
    args.insert(args.end(), {"--sysctl", "net.ipv4.neigh.eth0.retrans_time_ms=50"});
    // docker's name server holds the proxy's names and asks the servers it is given for any
    // other name. Older releases ask the machine's own resolver from outside the network when
    // that resolver is on a loopback address: a way out for a test's look-ups. A server given
    // here is asked from inside the container, where the network leads nowhere.
    args.insert(args.end(), {"--dns", kUnreachableDns});
  }
  // No IPv6 at all: the network's bridge and its members have link-local addresses, and the
  // host's guard covers IPv4 only.
  args = concat(std::move(args), engine::noIPv6());
  return args;
}

std::vector<std::string> RunSandbox::proxyCreateArgs(const std::string& workerId,
                                                     const std::string& hostGatewayValue,
                                                     const std::string& image) const {
  std::vector<std::string> args{
      "create",  "--name",      proxy,          "--label",     workerLabel(workerId),
      "--label", runLabel(run), "--entrypoint", "/jelbo/agent"};
  args = concat(std::move(args), engine::confined(engine::kServiceUser));
  // The worker reads the proxy's log; a test that makes it log much fills a few MiB at most.
  args = concat(std::move(args),
                engine::boundedLog(engine ? engine->kind(core::Context()) : engine::Kind::Docker));
  args.insert(args.end(),
              {"--memory", "128m", "--pids-limit", "128", "--tmpfs", "/tmp:rw,nosuid,size=16m",
               "--sysctl", "net.ipv4.ip_unprivileged_port_start=0", "--add-host",
               std::string(sandbox::HostGateway) + ":" + hostGatewayValue, "-e",
               "JELBO_EGRESS_POLICY", image});
  // The proxy runs the same agent with the last argument replaced.
  std::vector<std::string> agentArgs = cfg->AgentArgs;
  if (agentArgs.empty())
    agentArgs.push_back("egress");
  else
    agentArgs.back() = "egress";
  args.insert(args.end(), agentArgs.begin(), agentArgs.end());
  return args;
}

core::Status RunSandbox::awaitProxy(const core::Context& ctx) const {
  auto deadline = std::chrono::steady_clock::now() + kProxyReadyWithin;
  std::chrono::milliseconds pause = 25ms;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline)
      return core::fail(core::Error("the egress proxy did not come up"));
    std::string logText = engine->output(ctx, std::nullopt, {"logs", proxy}).value_or("");
    if (logText.find(kReady) != std::string::npos) return {};
    auto running =
        engine->output(ctx, std::nullopt, {"inspect", "--format", "{{.State.Running}}", proxy});
    if (running && *running == "false") {
      // The proxy writes its reasons to standard error, which `logs` passes on as its own.
      if (auto all = engine->capture(core::Context().withTimeout(30s), {"logs", proxy}))
        logText = core::trimSpace(all->out + all->err);
      return core::fail(
          core::errorf("the egress proxy stopped: {}", trimNote(core::Error(logText))));
    }
    // The proxy is usually ready within a few tenths of a second of its start, and the run
    // waits on this answer: the first rounds come quickly, later ones every 150 ms.
    if (!ctx.sleepFor(pause))
      return core::fail(core::wrapw(*ctx.err(), "wait for the egress proxy: %w"));
    pause = std::min<std::chrono::milliseconds>(pause * 2, 150ms);
  }
}

void RunSandbox::cleanup() const {
  if (proxyMade.valid()) proxyMade.wait();
  if (ready.valid()) ready.wait();
  if (attached.valid()) attached.wait();
  core::Context ctx = core::Context().withTimeout(60s);
  // The test container may be gone already (removed in a hurry when the run was stopped).
  std::vector<std::string> containers{proxy};
  if (!testContainer.empty()) containers.push_back(testContainer);
  engine->removeContainers(ctx, containers);
  // With the containers gone, the network and the volumes go at the same time.
  auto volumes = std::async(std::launch::async, [&] {
    (void)engine->output(ctx, std::nullopt, {"volume", "rm", "-f", volume});
  });
  auto removed = engine->output(ctx, std::nullopt, {"network", "rm", network});
  // The rules go once nothing can use the network any more. A network the engine could not
  // remove may still have the test on it (an engine that died leaves its containers running):
  // its rules stay until a sweep finds the network gone.
  const std::optional<engine::HostGuard>& rules =
      attached.valid() ? attached.get().guard : std::optional<engine::HostGuard>();
  if (rules && (removed || engine::networkMissing(removed.error()))) engine::unguardHost(*rules);
  volumes.get();
}

Prepared prepareSandbox(const core::Context& ctx, const engine::Engine& engine, const Config& cfg,
                        const Job& job, const std::string& workerId, const std::string& agent) {
  std::vector<sandbox::HostPorts> requested;
  for (const EgressHost& h : job.egressHosts) requested.push_back({h.host, h.ports});
  auto policy = sandbox::Build(cfg.CallbackURL, requested);
  if (!policy)
    return {std::nullopt, core::fail(core::wrapw(policy.error(), "the run's network policy: %w"))};
  // The proxy, in a container, cannot see this machine's addresses and its engines' networks
  // for itself: a name a test may reach must not lead there.
  sandbox::addRunnerHost(*policy);

  Prepared p;
  std::string base = "jelbo-run-" + job.runId;
  p.sandbox = RunSandbox{.engine = &engine,
                         .cfg = &cfg,
                         .run = job.runId,
                         .network = base + "-net",
                         .proxy = base + "-egress",
                         .volume = base + "-ws",
                         .policy = std::move(*policy)};
  RunSandbox& sb = *p.sandbox;
  // The strands below outlive this call (the box is moved to the caller): each works on a copy
  // of the box's names, and what they make is known through the box's futures.
  const RunSandbox shape = sb;
  auto step = [&engine](
                  const core::Context& c, const std::string& what, std::vector<std::string> args,
                  std::optional<std::vector<std::string>> env = std::nullopt) -> core::Status {
    if (auto s = engine.output(c, env, args); !s)
      return core::fail(core::wrapw(s.error(), "{}: %w", what));
    return {};
  };
  std::vector<std::string> labels{"--label", workerLabel(workerId), "--label", runLabel(job.runId)};
  const bool podman = engine.kind(ctx) == engine::Kind::Podman;

  // Three strands: the network, the working volume, and the proxy (the host-gateway address,
  // the agent's image and the container). None needs the test's image, so they run while it is
  // pulled. The network's guard and the proxy's joining it follow the network; the test
  // container can be made meanwhile, and starts once the guard is in place. With docker the
  // proxy also starts at once, on the engine's own network, and joins the run's network while
  // it runs: its start then goes on beside the making of the test container rather than beside
  // the test container's start.
  // podman gives a new volume to the first container's user unless the volume names its owner:
  // the folder of the agent stays root's, and only its results and tests folders are the test's.
  std::vector<std::string> owner;
  if (podman) owner = {"--opt", "o=uid=0,gid=0"};
  auto volume = std::async(std::launch::async, [step, ctx, labels, owner, shape] {
    return step(ctx, "make a volume",
                concat(concat(concat({"volume", "create"}, labels), owner), {shape.volume}));
  });
  auto proxy =
      std::async(std::launch::async, [step, ctx, workerId, shape, agent, podman]() -> core::Status {
        const engine::Engine& engine = *shape.engine;
        auto gateway =
            std::async(std::launch::async, [&] { return engine::hostGateway(ctx, engine); });
        auto image = agentImage(ctx, engine, agent);
        auto gw = gateway.get();
        if (!image) return core::fail(core::wrapw(image.error(), "make the egress proxy: %w"));
        if (!gw) return core::fail(core::wrapw(gw.error(), "make the egress proxy: %w"));
        std::vector<std::string> env = engine::baseEnv();
        env.push_back("JELBO_EGRESS_POLICY=" + sandbox::encodePolicy(shape.policy));
        TRY(step(ctx, "make the egress proxy", shape.proxyCreateArgs(workerId, *gw, *image), env));
        if (podman) return {};
        return step(ctx, "start the egress proxy", {"start", shape.proxy});
      }).share();
  sb.proxyMade = proxy;
  // podman's name server for a network answers every name by asking the machine's own
  // resolver: a run's network gets none.
  std::vector<std::string> create{"network", "create", "--internal"};
  if (podman) create.push_back("--disable-dns");
  core::Status networkMade =
      step(ctx, "make the run's internal network", concat(concat(create, labels), {sb.network}));
  if (!networkMade) {
    (void)proxy.get();
    (void)volume.get();
    p.status = std::move(networkMade);
    return p;
  }
  auto join = [step, ctx, shape]() -> core::Status {
    std::vector<std::string> connect{"network", "connect"};
    for (const std::string& name : shape.policy.Names())
      connect.insert(connect.end(), {"--alias", name});
    connect.insert(connect.end(), {shape.network, shape.proxy});
    return step(ctx, "attach the egress proxy to the internal network", connect);
  };
  sb.attached =
      std::async(std::launch::async, [ctx, shape, proxy, podman, join] {
        RunSandbox::Attached a;
        auto guard = engine::guardHost(ctx, *shape.engine, shape.network, false);
        if (!guard) {
          a.status = core::fail(core::wrapw(
              guard.error(), "keep the run's network away from this machine's services: %w"));
          return a;
        }
        a.guard = std::move(*guard);
        // With docker the proxy joins on its own strand (below).
        if (!podman) return a;
        if (a.status = proxy.get(); a.status) a.status = join();
        return a;
      }).share();
  p.status = volume.get();
  if (!p.status) return p;

  if (!podman) {
    // docker's name server on the network answers the proxy's aliases and no other name. The
    // proxy's joining the network and its readiness go on while the test container is made and
    // started: the agent in the test container waits for the proxy before its first call (and
    // with it, before the test), and the run fails with the proxy's own words when it does not
    // come up.
    sb.ready = std::async(std::launch::async, [proxy, join, shape, ctx]() -> core::Status {
                 TRY(proxy.get());
                 TRY(join());
                 return shape.awaitProxy(ctx);
               }).share();
    return p;
  }
  // The test container finds the proxy through its hosts file: the network has no name server.
  // The proxy has its address once started.
  if (const RunSandbox::Attached& a = sb.attached.get(); !a.status) {
    p.status = a.status;
    return p;
  }
  p.status = step(ctx, "start the egress proxy", {"start", sb.proxy});
  if (!p.status) return p;
  // The proxy reaches out through podman's default network, whose bridge would change its
  // address as other runs' proxies join and leave it; the proxies' dials would then go nowhere
  // for up to a minute. Set now, before this run's test (and so its first dial) starts.
  engine::keepBridgeAddress(ctx, engine);
  auto address = engine.output(
      ctx, std::nullopt,
      {"inspect", "--format",
       "{{(index .NetworkSettings.Networks \"" + sb.network + "\").IPAddress}}", sb.proxy});
  if (!address || address->empty()) {
    p.status = core::fail(
        core::wrapw(address ? core::Error("the engine gave no address") : address.error(),
                    "read the egress proxy's address: %w"));
    return p;
  }
  sb.proxyAddress = *address;
  sb.ready = std::async(std::launch::async, [shape, ctx] { return shape.awaitProxy(ctx); }).share();
  return p;
}

}  // namespace jelbo::worker
