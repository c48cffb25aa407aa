// Fuzzes the egress policy: decoding it as the proxy reads it (the runner's machine included),
// building it from requested hosts, and pointing URLs at the proxy's names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sandbox/addr.hpp"
#include "sandbox/policy.hpp"

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == s.npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jelbo::sandbox;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Whatever decodes reads back the same after encoding.
  if (auto p = decodePolicy(in)) {
    auto again = decodePolicy(encodePolicy(*p));
    if (!again || again->entries != p->entries || again->runner.addresses != p->runner.addresses ||
        again->runner.networks != p->runner.networks || again->runner.trusted != p->runner.trusted)
      __builtin_trap();
    // A network the proxy reads is written back in a form that reads the same.
    for (const std::string& n : p->runner.networks)
      if (auto net = IpNet::parse(n)) {
        auto back = IpNet::parse(net->str());
        if (!back || back->str() != net->str() || !back->contains(net->addr)) __builtin_trap();
      }
    (void)p->Names();
    (void)p->Ports();
  }

  // As the worker builds it: the first line is the callback address, each further line a host
  // followed by its ports.
  auto lines = split(in, '\n');
  std::vector<HostPorts> requested;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto words = split(lines[i], ' ');
    HostPorts h{std::string(words[0]), {}};
    for (size_t w = 1; w < words.size(); ++w) {
      int port = 0;
      for (char c : words[w].substr(0, 6)) port = port * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
      h.Ports.push_back(port);
    }
    requested.push_back(std::move(h));
  }
  auto built = Build(lines[0], requested);
  if (!built) return 0;
  const auto& e = built->entries;
  for (size_t i = 0; i < e.size(); ++i) {
    if (e[i].name.empty() || e[i].host.empty() || e[i].port < 1 || e[i].port > 65535)
      __builtin_trap();
    if (i > 0 && !(std::tie(e[i - 1].name, e[i - 1].port) < std::tie(e[i].name, e[i].port)))
      __builtin_trap();  // sorted, and unique by name and port
  }
  for (std::string_view line : lines) (void)built->Rewrite(line);
  return 0;
}
