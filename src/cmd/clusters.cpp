// clusters and clusters get.
#include "cmd/clusters.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "cmd/groups.hpp"
#include "cmd/output.hpp"
#include "core/strings.hpp"
#include "core/table.hpp"

namespace jelbo::cmd {

namespace {

std::string orDash(const Cli& cli, const std::string& s) {
  return s.empty() ? dash(cli) : s;
}

// The format is settled before the API call, so a bad --output costs no request.
core::Status listRun(Cli& cli, const std::string& output) {
  auto format = TRY(outputFormat(output));
  auto clusters = cli.client().ListClusters(cli.ctx);
  if (!clusters) return core::fail(core::wrap(clusters.error(), "list clusters"));
  // Comes before the empty check so that a program reading JSON gets a list even when there are no
  // clusters, and not the sentence below.
  if (format == OutputFormat::Json) return writeJson(cli, toJsonList(*clusters));
  if (clusters->empty()) return cli.say("no clusters registered\n");
  std::vector<std::vector<std::string>> rows{{"NAME", "STATUS", "VERSION", "OPERATOR"}};
  for (const auto& c : *clusters)
    rows.push_back(
        {c.name, displayedStatus(c), orDash(cli, c.usage.kubernetesVersion), operatorText(cli, c)});
  if (auto st = cli.say(fitTable(cli, rows)); !st)
    return core::fail(core::wrap(st.error(), "flush table"));
  return {};
}

// Text from the platform as a terminal may show it.
std::string esc(const std::string& s) {
  return core::escapeControls(s);
}

// The text form passes the platform's strings through esc(), so control characters in a cluster's
// name, for one, do not reach the terminal raw.
core::Status getRun(Cli& cli, const std::string& arg, const std::string& output) {
  auto format = TRY(outputFormat(output));
  auto c = TRY(findCluster(cli, arg));
  if (format == OutputFormat::Json) return writeJson(cli, toJson(c));
  return cli.sayf(
      "name:        {}\nid:          {}\nstatus:      {}\ntier:        {}\ncloud:       {} {}\n"
      "environment: {}\nkubernetes:  {}\nnodes:       {}/{} ready\noperator:    {}\n",
      esc(c.name), esc(c.id), esc(displayedStatus(c)), esc(c.tier), esc(c.cloud), esc(c.region),
      esc(c.Environment ? *c.Environment : dash(cli)), esc(orDash(cli, c.usage.kubernetesVersion)),
      c.usage.nodesReady, c.usage.nodesTotal, esc(operatorText(cli, c)));
}

}  // namespace

// The order sets the precedence: a cluster that is both disconnected and paused shows
// "disconnected", and its health appears when neither applies.
std::string displayedStatus(const api::ClusterDetail& c) {
  if (c.connection.state == "disconnected") return "disconnected";
  if (c.paused) return "paused";
  return c.health;
}

// An operator with no known version still shows its state, as the dash followed by " (offline)" or
// " (online)".
std::string operatorText(const Cli& cli, const api::ClusterDetail& c) {
  return orDash(cli, c.operator_.version) + (c.operator_.online ? " (online)" : " (offline)");
}

core::Result<api::ClusterDetail> findCluster(const Cli& cli, const std::string& nameOrID) {
  auto client = cli.client();
  // 36 characters with four dashes is the shape of a UUID, which is fetched directly. "eu-west"
  // has 7 characters, so it is looked up by name in the list.
  if (nameOrID.size() == 36 && std::count(nameOrID.begin(), nameOrID.end(), '-') == 4) {
    auto c = client.GetCluster(cli.ctx, nameOrID);
    if (!c) return core::fail(core::wrap(c.error(), "get cluster"));
    return *c;
  }
  auto all = client.ListClusters(cli.ctx);
  if (!all) return core::fail(core::wrap(all.error(), "list clusters"));
  // Names must match exactly, including case, and the first match wins.
  for (const auto& c : *all)
    if (c.name == nameOrID) return c;
  // Wraps ErrNoCluster, so callers can tell an unknown name from a failed request.
  return core::fail(core::wrapw(core::Error(ErrNoCluster), "%w: {}", core::quote(nameOrID)));
}

void addClusterCommands(CLI::App& root, Cli& cli, Registry& reg) {
  // Has a handler of its own besides the `get` subcommand, so plain `clusters` prints the list.
  auto* clusters = root.add_subcommand("clusters", "Registered clusters with live status");
  auto listOutput = std::make_shared<std::string>();
  addOutputFlag(*clusters, *listOutput);
  reg.on(clusters, [&cli, listOutput] { return listRun(cli, *listOutput); });
  auto arg = std::make_shared<std::string>();
  auto getOutput = std::make_shared<std::string>();
  auto* get = clusters->add_subcommand("get", "Show one cluster");
  get->add_option("name-or-id", *arg, "the cluster's name or id")->required();
  addOutputFlag(*get, *getOutput);
  reg.on(get, [&cli, arg, getOutput] { return getRun(cli, *arg, *getOutput); });
}

}  // namespace jelbo::cmd
