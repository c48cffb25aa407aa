#include "sandbox/host.hpp"

#include <algorithm>

#include "sys/host.hpp"

namespace jelbo::sandbox {

namespace {

bool allOf(std::string_view s, bool (*is)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is);
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

bool hexDigit(char c) {
  return digit(c) || (c >= 'a' && c <= 'f');
}

void addOnce(std::vector<std::string>& list, std::string s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
}

}  // namespace

bool engineBridge(std::string_view name) {
  if (name == "docker0") return true;
  if (name.starts_with("br-")) return name.size() == 15 && allOf(name.substr(3), hexDigit);
  if (name.starts_with("cni-")) name.remove_prefix(4);
  return name.starts_with("podman") && allOf(name.substr(6), digit);
}

RunnerHost runnerHostOf(const std::vector<Interface>& interfaces) {
  RunnerHost h;
  for (const Interface& i : interfaces) {
    if (i.addr.isLoopback() || i.addr.isLinkLocalUnicast()) continue;
    addOnce(h.addresses, i.addr.str());
    if (engineBridge(i.name)) addOnce(h.networks, IpNet::around(i.addr, i.bits).str());
  }
  return h;
}

std::vector<Interface> interfaces() {
  std::vector<Interface> out;
  for (const sys::NetInterface& i : sys::interfaces()) {
    Interface f{i.name, {}, i.prefixBits};
    f.addr.v4 = i.addr.v4;
    f.addr.bytes = i.addr.bytes;
    out.push_back(std::move(f));
  }
  return out;
}

void addRunnerHost(Policy& policy) {
  RunnerHost h = runnerHostOf(interfaces());
  for (std::string& a : h.addresses) addOnce(policy.runner.addresses, std::move(a));
  for (std::string& n : h.networks) addOnce(policy.runner.networks, std::move(n));
}

}  // namespace jelbo::sandbox
