// Naming clusters on the command line: shared by the cluster, import and agents commands.
#pragma once

#include "api/client.hpp"
#include "cmd/cli.hpp"

namespace jelbo::cmd {

inline const core::Sentinel ErrNoCluster{"no cluster with that name or id"};

// An argument of 36 characters with exactly four dashes is an id (no fallback to names);
// anything else is matched exactly against the names, first listed wins.
core::Result<api::ClusterDetail> findCluster(const Cli& cli, const std::string& nameOrID);

// "disconnected", else "paused", else the platform's health text.
std::string displayedStatus(const api::ClusterDetail& c);
// The operator's version (or "—") with " (online)" or " (offline)".
std::string operatorText(const Cli& cli, const api::ClusterDetail& c);

}  // namespace jelbo::cmd
