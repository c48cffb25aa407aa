#include "testagent/await.hpp"

#include "core/url.hpp"
#include "sandbox/proxy.hpp"

namespace jelbo::testagent {

using namespace std::chrono_literals;

bool awaitCallback(const core::Context& ctx, const std::string& url,
                   std::chrono::milliseconds within) {
  auto parsed = core::parseUrl(url);
  if (!parsed || parsed->host.empty()) return false;
  std::string port = parsed->port;
  if (port.empty()) port = parsed->scheme == "https" ? "443" : "80";
  // The host keeps an IPv6 literal's brackets, as the dialler wants them.
  const std::string address = parsed->host + ":" + port;
  auto deadline = std::chrono::steady_clock::now() + within;
  while (true) {
    // Until the proxy runs, the engine's name server may not know its name yet.
    if (sandbox::dialTcp(ctx, address, 250ms)) return true;
    if (std::chrono::steady_clock::now() >= deadline || !ctx.sleepFor(25ms)) return false;
  }
}

}  // namespace jelbo::testagent
