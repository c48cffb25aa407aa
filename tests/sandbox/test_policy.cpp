/*
 * Checks how an egress policy is made and used. Build turns a callback URL and a list of hosts
 * into entries, or refuses them; an entry pairs the name a client uses with the host that is
 * really connected to, and the two differ for localhost and for addresses. The tests then take the
 * built policy further: its names and ports, the rewriting of URLs to the entries' names, and JSON
 * there and back. The last ones cover what is known about the runner's machine: address ranges,
 * and the addresses and engine networks found in a made-up list of interfaces.
 */
#include <gtest/gtest.h>

#include "sandbox/addr.hpp"
#include "sandbox/host.hpp"
#include "sandbox/policy.hpp"

namespace jelbo::sandbox {
namespace {

// The host expected behind localhost and behind each loopback or unspecified address.
const std::string kGw(HostGateway);

struct BuildCase {
  std::string label;
  std::string callback;
  std::vector<HostPorts> hosts;
  std::vector<Entry> want;
};

// An address gets a name made of ip- and the address with dots and colons as dashes: fd00::5
// becomes ip-fd00--5, and :: becomes ip---. Names are compared in lower case and without a
// trailing dot, so Example.com. and example.com give one entry. An empty callback adds no entry.
TEST(Build, EntriesFromCallbackAndHosts) {
  const std::vector<BuildCase> cases = {
      {"https callback without port",
       "https://api.example.com/cb",
       {},
       {{"api.example.com", "api.example.com", 443}}},
      {"http callback without port",
       "http://api.example.com/cb",
       {},
       {{"api.example.com", "api.example.com", 80}}},
      {"callback with port",
       "http://API.Example.com:8080/cb?x=1",
       {},
       {{"api.example.com", "api.example.com", 8080}}},
      {"host with two ports",
       "",
       {{"example.com", {443, 8443}}},
       {{"example.com", "example.com", 443}, {"example.com", "example.com", 8443}}},
      {"no ports means 443", "", {{"example.com", {}}}, {{"example.com", "example.com", 443}}},
      {"duplicates collapse",
       "https://example.com",
       {{"Example.com.", {}}, {"example.com", {443}}},
       {{"example.com", "example.com", 443}}},
      {"localhost goes through the gateway",
       "",
       {{"localhost", {3000}}},
       {{"localhost.sandbox.jelbo", kGw, 3000}}},
      {"loopback address", "", {{"127.0.0.1", {80}}}, {{"ip-127-0-0-1.sandbox.jelbo", kGw, 80}}},
      {"unspecified v6 in brackets", "", {{"[::]", {80}}}, {{"ip---.sandbox.jelbo", kGw, 80}}},
      {"private address is allowed",
       "",
       {{"10.0.0.5", {}}},
       {{"ip-10-0-0-5.sandbox.jelbo", "10.0.0.5", 443}}},
      {"v6 address", "", {{"[FD00::5]", {8443}}}, {{"ip-fd00--5.sandbox.jelbo", "fd00::5", 8443}}},
      {"mapped v4 counts as v4",
       "",
       {{"::ffff:127.0.0.1", {80}}},
       {{"ip-127-0-0-1.sandbox.jelbo", kGw, 80}}},
      {"sorted by name then port",
       "https://zeta.example",
       {{"beta.example", {9000, 80}}, {"alpha.example", {}}},
       {{"alpha.example", "alpha.example", 443},
        {"beta.example", "beta.example", 80},
        {"beta.example", "beta.example", 9000},
        {"zeta.example", "zeta.example", 443}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto p = Build(c.callback, c.hosts);
    ASSERT_TRUE(p) << p.error().text();
    // Compares the order too: ports given as 9000 and 80 must come out as 80 and 9000.
    EXPECT_EQ(p->entries, c.want);
  }
}

// The messages show the host as Build has normalised it: Metadata.Google.Internal comes back in
// lower case, and api.svc.cluster.local. without its last dot. A callback is held to the port
// rules of a host, so its port 10250 is refused too. The port 99999999999 does not fit 32 bits and
// has to be refused, not wrapped into a valid one.
TEST(Build, Refusals) {
  const std::vector<std::tuple<std::string, std::vector<HostPorts>, std::string>> cases = {
      {"",
       {{"example.com", {6443}}},
       "the tests policy cannot allow that: port 6443 is a Kubernetes control plane port"},
      {"",
       {{"kubernetes.default", {}}},
       "the tests policy cannot allow that: kubernetes.default is a cloud metadata or Kubernetes "
       "API name"},
      {"",
       {{"api.svc.cluster.local.", {}}},
       "the tests policy cannot allow that: api.svc.cluster.local is a cloud metadata or "
       "Kubernetes API name"},
      {"",
       {{"Metadata.Google.Internal", {80}}},
       "the tests policy cannot allow that: metadata.google.internal is a cloud metadata or "
       "Kubernetes API name"},
      {"",
       {{"169.254.169.254", {80}}},
       "the tests policy cannot allow that: 169.254.169.254 is a link-local address, where "
       "clouds keep their metadata service"},
      {"",
       {{"[fe80::1]", {80}}},
       "the tests policy cannot allow that: fe80::1 is a link-local address, where clouds keep "
       "their metadata service"},
      {"",
       {{"239.1.1.1", {80}}},
       "the tests policy cannot allow that: 239.1.1.1 is a link-local address, where clouds keep "
       "their metadata service"},
      {"", {{"", {80}}}, "the tests policy cannot allow that: \"\" port 80 is not an address"},
      {"",
       {{"example.com", {70000}}},
       "the tests policy cannot allow that: \"example.com\" port 70000 is not an address"},
      {"not a url",
       {},
       "the tests policy cannot allow that: the callback address \"not a url\" is "
       "not a URL"},
      {"http://:80/",
       {},
       "the tests policy cannot allow that: the callback address "
       "\"http://:80/\" is not a URL"},
      {"http://example.com:99999999999/",
       {},
       "the tests policy cannot allow that: the callback address "
       "\"http://example.com:99999999999/\" has no usable port"},
      {"https://example.com:10250/",
       {},
       "the tests policy cannot allow that: port 10250 is a Kubernetes control plane port"},
  };
  for (const auto& [callback, hosts, want] : cases) {
    SCOPED_TRACE(want);
    auto p = Build(callback, hosts);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), want);
    EXPECT_TRUE(core::is(p.error(), ErrPolicyRefused));
  }
}

// Both lists are sorted and hold nothing twice: b.example has two entries but is named once, and
// 443 is used by two hosts but listed once.
TEST(Policy, NamesAndPorts) {
  auto p = Build("https://api.example.com", {{"b.example", {443, 80}}, {"a.example", {8080}}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Names(), (std::vector<std::string>{"a.example", "api.example.com", "b.example"}));
  EXPECT_EQ(p->Ports(), (std::vector<int>{80, 443, 8080}));
}

TEST(Policy, Rewrite) {
  auto p = Build("http://localhost:3000/cb",
                 {{"10.0.0.5", {80}}, {"127.0.0.1", {8080}}, {"example.com", {}}});
  ASSERT_TRUE(p);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:3000/run/1?token=x#f",
       "http://localhost.sandbox.jelbo:3000/run/1?token=x#f"},
      {"http://LOCALHOST:3000", "http://localhost.sandbox.jelbo:3000"},
      {"http://127.0.0.1:3000/", "http://localhost.sandbox.jelbo:3000/"},
      {"http://user:pw@[::1]:8080/x", "http://user:pw@ip-127-0-0-1.sandbox.jelbo:8080/x"},
      {"http://10.0.0.5/", "http://ip-10-0-0-5.sandbox.jelbo:80/"},
      {"http://[::ffff:10.0.0.5]/", "http://ip-10-0-0-5.sandbox.jelbo:80/"},
      {"https://example.com/a", "https://example.com/a"},  // already the proxy's name
      {"http://localhost.sandbox.jelbo:3000/", "http://localhost.sandbox.jelbo:3000/"},
      {"http://localhost:4000/", "http://localhost:4000/"},  // no entry on that port
      {"http://other.example/", "http://other.example/"},
      {"http://localhost:x/", "http://localhost:x/"},
      {"no url at all", "no url at all"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(p->Rewrite(in), want) << in;
}

TEST(Policy, JsonRoundTripAndMemberNames) {
  auto p = Build("", {{"example.com", {443, 80}}});
  ASSERT_TRUE(p);
  std::string json = encodePolicy(*p);
  // The whole text is compared, so a renamed or added member shows up here. Nothing has filled the
  // policy's runner part, and so there is no runnerHost member.
  EXPECT_EQ(json, R"({"entries":[{"name":"example.com","host":"example.com","port":80},)"
                  R"({"name":"example.com","host":"example.com","port":443}]})");
  auto back = decodePolicy(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, p->entries);

  // Unknown members are skipped, both in an entry and at the top.
  auto extra = decodePolicy(R"({"entries":[{"name":"a","host":"b","port":1,"x":true}],"y":1})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->entries, (std::vector<Entry>{{"a", "b", 1}}));
  // A port in quotes is refused, not converted, and an empty text is not an empty policy.
  for (const char* bad : {"", "[]", "{\"entries\":[{\"port\":\"443\"}]}", "{\"entries\":5}"})
    EXPECT_FALSE(decodePolicy(bad)) << bad;
}

TEST(Policy, RunnerHostTravelsWithThePolicy) {
  auto p = Build("", {{"example.com", {443}}});
  ASSERT_TRUE(p);
  // In order the addresses, the container networks and the trusted names; in JSON the part is
  // called runnerHost.
  p->runner = {{"192.0.2.2", "172.17.0.1"}, {"172.17.0.0/16"}, {"platform.lan"}};
  std::string json = encodePolicy(*p);
  EXPECT_NE(json.find(R"("runnerHost":{"addresses":["192.0.2.2","172.17.0.1"],)"
                      R"("networks":["172.17.0.0/16"],"trusted":["platform.lan"]})"),
            std::string::npos)
      << json;
  auto back = decodePolicy(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->runner.addresses, p->runner.addresses);
  EXPECT_EQ(back->runner.networks, p->runner.networks);
  EXPECT_EQ(back->runner.trusted, p->runner.trusted);
}

// The callback's host is the operator's: by name it may lead to the runner's machine. An
// address or localhost needs no trust, and job hosts never get it.
TEST(Build, TrustsTheCallbacksHostByName) {
  // Each case also asks for job.example, which must never show up among the trusted names.
  // Platform.LAN:3000 loses its port and its capitals.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"http://Platform.LAN:3000/cb", {"platform.lan"}},
      {"http://localhost:3000/cb", {}},
      {"http://192.0.2.2:3000/cb", {}},
      {"", {}},
  };
  for (const auto& [callback, want] : cases) {
    auto p = Build(callback, {{"job.example", {}}});
    ASSERT_TRUE(p) << callback;
    EXPECT_EQ(p->runner.trusted, want) << callback;
  }
}

TEST(IpNet, ParseAndContain) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // canonical form; nothing when refused
    std::vector<std::string> in, out;
  };
  const std::vector<Case> cases = {
      {"172.17.0.0/16", "172.17.0.0/16", {"172.17.0.1", "172.17.255.255"}, {"172.18.0.1"}},
      {"10.88.0.7/16", "10.88.0.0/16", {"10.88.3.4", "::ffff:10.88.0.9"}, {"10.89.0.1"}},
      {"192.0.2.2", "192.0.2.2/32", {"192.0.2.2"}, {"192.0.2.3"}},
      {"fd00::2/64", "fd00::/64", {"fd00::1234"}, {"fd00:0:0:1::1", "10.0.0.1"}},
      {"0.0.0.0/0", "0.0.0.0/0", {"8.8.8.8"}, {"::1"}},
      {"10.0.0.0/33", std::nullopt, {}, {}},
      {"10.0.0.0/", std::nullopt, {}, {}},
      {"10.0.0.0/x", std::nullopt, {}, {}},
      {"host/8", std::nullopt, {}, {}},
  };
  for (const auto& tc : cases) {
    auto n = IpNet::parse(tc.text);
    ASSERT_EQ(n.has_value(), tc.want.has_value()) << tc.text;
    if (!n) continue;
    EXPECT_EQ(n->str(), *tc.want);
    for (const auto& a : tc.in) EXPECT_TRUE(n->contains(*IpAddr::parse(a))) << tc.text << " " << a;
    for (const auto& a : tc.out)
      EXPECT_FALSE(n->contains(*IpAddr::parse(a))) << tc.text << " " << a;
  }
}

TEST(RunnerHost, EveryAddressAndTheEngineBridgesNetworks) {
  auto at = [](std::string name, const char* addr, int bits) {
    return Interface{std::move(name), *IpAddr::parse(addr), bits};
  };
  RunnerHost h = runnerHostOf({
      at("lo", "127.0.0.1", 8), at("lo", "::1", 128), at("eth0", "192.0.2.2", 24),
      at("eth0", "fd00::2", 64), at("eth0", "fe80::1", 64), at("docker0", "172.17.0.1", 16),
      at("br-9e205558728c", "192.168.160.1", 20), at("podman0", "10.88.0.1", 16),
      at("cni-podman1", "10.89.0.1", 24),
      at("br0", "192.168.1.10", 24),      // the machine's own bridge, not an engine's
      at("br-lan", "192.168.2.10", 24),   // nor this one
      at("podmanx", "192.168.3.10", 24),  // nor this one
  });
  EXPECT_EQ(h.addresses, (std::vector<std::string>{
                             "192.0.2.2", "fd00::2", "172.17.0.1", "192.168.160.1", "10.88.0.1",
                             "10.89.0.1", "192.168.1.10", "192.168.2.10", "192.168.3.10"}));
  EXPECT_EQ(h.networks, (std::vector<std::string>{"172.17.0.0/16", "192.168.160.0/20",
                                                  "10.88.0.0/16", "10.89.0.0/24"}));
  EXPECT_TRUE(h.trusted.empty());
}

}  // namespace
}  // namespace jelbo::sandbox
