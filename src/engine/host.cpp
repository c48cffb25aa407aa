// The machine's side of an engine's internal networks, through iptables.
#include "engine/host.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/strings.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"

namespace jelbo::engine {

namespace {

using namespace std::chrono_literals;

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
    // An internal network of rootless podman has a subnet and no gateway.
    std::optional<Addresses> gatewayless;
    if (list.is_array())
      for (const auto& s : list) {
        std::string subnet = s.value(subnetKey, "");
        std::string gateway = s.value(gatewayKey, "");
        if (subnet.find('.') == std::string::npos) continue;
        if (gateway.find('.') != std::string::npos) return Addresses{subnet, gateway, bridge};
        if (!gatewayless) gatewayless = Addresses{subnet, "", bridge};
      }
    if (gatewayless) return *gatewayless;
  } catch (const nlohmann::json::exception& e) {
    return core::fail(core::errorf("read network {}: {}", network, e.what()));
  }
  return core::fail(core::errorf("network {} has no IPv4 subnet", network));
}

// Docker knows the keyword; podman refuses it and gets the address it maps
// host.containers.internal to, the gateway of its default network (or of the one named).
core::Result<std::string> hostGateway(const core::Context& ctx, const Engine& engine,
                                      const std::string& network) {
  if (engine.kind(ctx) == Kind::Docker) return std::string("host-gateway");
  auto a = TRY(networkAddresses(ctx, engine, network));
  return a.gateway;
}

void keepBridgeAddress(const core::Context& ctx, const Engine& engine, const std::string& network) {
  // Where the engine's bridges are not on this machine (in a virtual machine), there is nothing
  // to keep, and nothing to ask the engine.
  if (!sys::hardwareAddressPinning()) return;
  // The bridge of a network keeps its name: it is asked once per engine and network.
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, std::string> bridges;
  std::string bridge;
  {
    std::lock_guard lock(mu);
    if (auto it = bridges.find({engine.bin(), network}); it != bridges.end()) bridge = it->second;
  }
  if (bridge.empty()) {
    auto a = networkAddresses(ctx, engine, network);
    if (!a || a->bridge.empty()) return;
    bridge = a->bridge;
    std::lock_guard lock(mu);
    bridges[{engine.bin(), network}] = bridge;
  }
  (void)sys::keepHardwareAddress(bridge);
}

std::string guardComment(std::string_view kind, std::string_view network) {
  return fmt::format("{}{}:{}", kGuardTag, kind, network);
}

// Rules go in at the top of INPUT, so the two DNS exceptions (the network's own name server
// listens on the gateway with podman), when wanted, end up before the refusal.
std::vector<std::vector<std::string>> HostGuard::addRules() const {
  std::vector<std::string> comment{"-m", "comment", "--comment", guardComment(kind, network)};
  std::vector<std::vector<std::string>> out;
  if (!bridge.empty())
    out.push_back(concat(concat({"-w", "-I", "FORWARD", "1", "-i", bridge, "-o", bridge}, comment),
                         {"-j", "ACCEPT"}));
  out.push_back(
      concat(concat({"-w", "-I", "INPUT", "1", "-s", subnet}, comment), {"-j", "REJECT"}));
  if (dns)
    for (const char* proto : {"tcp", "udp"})
      out.push_back(concat(concat({"-w", "-I", "INPUT", "1", "-s", subnet, "-d", gateway, "-p",
                                   proto, "--dport", "53"},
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
                                  const std::string& network, bool dns) {
  auto a = TRY(networkAddresses(ctx, engine, network));
  // Without a gateway (podman's internal network without a name server) the machine has no
  // address on the network; the refusal of its subnet stays as a second line.
  if (a.gateway.empty() && dns)
    return core::fail(core::errorf("network {} has no gateway", network));
  HostGuard g{kindName(engine.kind(ctx)), network, a.subnet, a.gateway, a.bridge, dns};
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
  const std::string mine = guardComment(kindName(engine.kind(ctx)), "");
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

std::vector<int> listeningPorts() {
  return sys::listeningTcpPorts();
}

std::vector<int> listeningPorts(const std::vector<std::string>& files) {
  return sys::listeningPortsIn(files);
}

}  // namespace jelbo::engine
