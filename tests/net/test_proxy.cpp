/*
 * Checks proxy selection in three parts: proxyEnvFrom takes the settings out of an environment
 * map, proxyFor picks the proxy for one parsed URL, and normalizeProxyUrl brings a setting into
 * full URL form. An empty string stands for "no proxy" in the expected results. The tests pass in
 * their own maps and structs, so the settings under test do not come from the machine they run on.
 */
#include "net/proxy.hpp"

#include <gtest/gtest.h>

namespace jelbo::net {
namespace {

TEST(ProxyEnv, UpperCaseWinsAndCgiIgnoresHttpProxy) {
  auto p = proxyEnvFrom(core::mapEnv({{"HTTP_PROXY", "up:1"},
                                      {"http_proxy", "low:1"},
                                      {"https_proxy", "low:2"},
                                      {"no_proxy", "a.test"}}));
  EXPECT_EQ(p.httpProxy, "up:1");
  EXPECT_EQ(p.httpsProxy, "low:2");
  EXPECT_EQ(p.noProxy, "a.test");

  // A variable that is set but empty counts as unset, so the lower-case one gets its turn.
  p = proxyEnvFrom(core::mapEnv({{"HTTP_PROXY", ""}, {"http_proxy", "low:1"}}));
  EXPECT_EQ(p.httpProxy, "low:1");

  // In a CGI program HTTP_PROXY comes from the client's "Proxy:" header.
  p = proxyEnvFrom(core::mapEnv({{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "evil:1"}}));
  // REQUEST_METHOD in the map is what marks a CGI program; its presence is enough to drop
  // HTTP_PROXY.
  EXPECT_EQ(p.httpProxy, "");
}

TEST(ProxyFor, ChoosesBySchemeAndExemptions) {
  struct Case {
    const char* url;
    const char* noProxy;
    const char* want;
  } cases[] = {
      {"http://api.test/x", "", "http://hp:3128"},
      {"https://api.test/x", "", "http://sp:3128"},
      {"ws://api.test/x", "", ""},
      // Never for this machine itself.
      {"http://localhost:8080/", "", ""},
      {"http://127.0.0.1/", "", ""},
      {"http://127.1.2.3/", "", ""},
      {"http://[::1]:80/", "", ""},
      {"http://10.0.0.1/", "", "http://hp:3128"},
      // Domain names match themselves and their subdomains.
      {"http://api.test/", "api.test", ""},
      {"http://a.api.test/", "api.test", ""},
      {"http://xapi.test/", "api.test", "http://hp:3128"},
      {"http://API.TEST/", " other.test , Api.Test ", ""},
      // A leading "." or "*." matches subdomains only.
      {"http://api.test/", ".api.test", "http://hp:3128"},
      {"http://a.api.test/", ".api.test", ""},
      {"http://a.api.test/", "*.api.test", ""},
      // Ports narrow an entry; default ports count.
      {"http://api.test/", "api.test:80", ""},
      {"https://api.test/", "api.test:80", "http://sp:3128"},
      {"https://api.test:8443/", "api.test:8443", ""},
      // Addresses and ranges.
      {"http://10.1.2.3/", "10.1.2.3", ""},
      {"http://10.1.2.3/", "10.0.0.0/8", ""},
      {"http://11.1.2.3/", "10.0.0.0/8", "http://hp:3128"},
      {"http://10.1.2.3:81/", "10.1.2.3:80", "http://hp:3128"},
      {"http://[fd00::5]/", "fd00::/8", ""},
      {"http://[fd00::5]:80/", "[fd00::5]:80", ""},
      {"http://api.test/", "*", ""},
  };
  for (const auto& c : cases) {
    auto url = core::parseUrl(c.url);
    ASSERT_TRUE(url) << c.url;
    ProxyEnv env{.httpProxy = "hp:3128", .httpsProxy = "http://sp:3128", .noProxy = c.noProxy};
    EXPECT_EQ(proxyFor(env, *url), c.want) << c.url << " with NO_PROXY=" << c.noProxy;
  }
}

TEST(ProxyFor, NormalisesProxySettings) {
  EXPECT_EQ(normalizeProxyUrl("proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(normalizeProxyUrl("https://proxy"), "https://proxy");
  // The scheme is lower-cased, and socks5 becomes socks5h, the form in which the proxy resolves
  // host names.
  EXPECT_EQ(normalizeProxyUrl("SOCKS5://proxy:1080"), "socks5h://proxy:1080");
  EXPECT_EQ(normalizeProxyUrl(""), "");
}

}  // namespace
}  // namespace jelbo::net
