// What the cluster and agents commands share: the Kubernetes client built on demand from the
// user's kubeconfig, the platform client, and the expiry times they print.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/cli.hpp"
#include "kube/client.hpp"

namespace jelbo::cmd {

// The factory of one command run: the command's `deps.kube` when set, else kubeconfig loading
// over the command's environment with the command's HTTP client and the system's process runner.
kube::ClientFactory kubeClientFactory(const Cli& cli);

// The record the install steps work through. The Kubernetes client is built only when a step
// asks for it, so a dry run never reads the kubeconfig.
struct Installer {
  std::function<core::Result<std::shared_ptr<kube::Client>>()> kube;
  api::Client api;
  const Cli* cli = nullptr;

  core::Status say(std::string_view text) const { return cli->say(text); }
};
Installer newInstaller(const Cli& cli, const std::string& kubeconfig, const std::string& context);

// An expiry time as received, "15:04 MST": the wall clock of the text's own offset and its zone
// abbreviation ("UTC" for Z; the local zone's name when the offset is the local one then; else
// the offset as +hhmm). Text that is not RFC 3339 is returned as it is.
std::string expiryText(const std::string& rfc3339);

}  // namespace jelbo::cmd
