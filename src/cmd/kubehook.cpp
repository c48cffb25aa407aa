/*
 * Connects Kubernetes access and the install record to one command run, and shortens expiry times
 * for display. An Installer carries a closure that calls kubeClientFactory only when a step asks
 * for a client. It borrows the Cli, so the Cli must outlive it.
 */
#include "cmd/kubehook.hpp"

#include <ctime>

#include "core/time.hpp"
#include "net/http.hpp"
#include "sys/process.hpp"

namespace jelbo::cmd {

kube::ClientFactory kubeClientFactory(const Cli& cli) {
  if (cli.deps.kube) return cli.deps.kube;
  kube::ClientDeps deps;
  deps.http = cli.deps.http ? cli.deps.http() : net::newHttpClient();
  deps.runner = sys::newProcessRunner();
  if (cli.deps.now) deps.now = cli.deps.now;
  kube::EnvLookup env = cli.env ? kube::EnvLookup(cli.env) : kube::EnvLookup(kube::processEnv);
  deps.getenv = env;
  return kube::clientFactory(std::move(deps), env);
}

Installer newInstaller(const Cli& cli, const std::string& kubeconfig, const std::string& context) {
  Installer in;
  in.api = cli.client();
  in.cli = &cli;
  in.kube = [&cli, kubeconfig, context] { return kubeClientFactory(cli)(kubeconfig, context); };
  return in;
}

std::string expiryText(const std::string& text) {
  auto t = core::parseRFC3339(text);
  // "2006-01-02T15:04" is the fixed-width head of every RFC 3339 time.
  if (!t || text.size() < 16) return text;
  std::string clock = text.substr(11, 5);
  char last = text.back();
  if (last == 'Z' || last == 'z') return clock + " UTC";
  // The numeric offset closes the text: "+hh:mm" or "-hh:mm".
  if (text.size() < 6) return text;
  std::string off = text.substr(text.size() - 6);
  if ((off[0] != '+' && off[0] != '-') || off[3] != ':') return text;
  // The sign is applied to the whole sum, so "-03:30" becomes -(180 + 30) = -210 minutes.
  int minutes = std::stoi(off.substr(1, 2)) * 60 + std::stoi(off.substr(4, 2));
  if (off[0] == '-') minutes = -minutes;
  std::time_t secs = std::chrono::system_clock::to_time_t(*t);
  // The local zone is looked up at the expiry time, not at the present, so a daylight saving
  // change in between still gives the matching abbreviation.
  if (auto local = core::localTime(secs);
      local && local->offsetSeconds == minutes * 60L && !local->zone.empty())
    return clock + " " + local->zone;
  return clock + " " + off.substr(0, 3) + off.substr(4, 2);
}

}  // namespace jelbo::cmd
