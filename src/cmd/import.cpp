// import scan and import link.
#include <CLI/CLI.hpp>

#include "cmd/clusters.hpp"
#include "cmd/groups.hpp"
#include "cmd/output.hpp"
#include "core/table.hpp"

namespace jelbo::cmd {

namespace {

using core::Json;

// An empty optional becomes an explicit JSON null instead of a missing member, so a record has the
// same members whatever the platform left unset.
template <class T>
Json nullable(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The report's JSON form of the records, every member in the order the API gives them.
Json scanJson(const api::ImportScan& s) {
  // Starts as an array because a default Json is null: a scan without tools must still print
  // "tools": [].
  Json tools = Json::array();
  for (const auto& t : s.tools) {
    Json objects = Json::array();
    for (const auto& o : t.objects) objects.push_back(Json{{"kind", o.kind}, {"count", o.count}});
    // Stays null when the tool was read without trouble, so a reader can test this member alone to
    // see whether the record is partial.
    Json error = nullptr;
    if (t.error)
      error = Json{{"message", t.error->message},
                   {"reason", t.error->reason},
                   {"namespace", t.error->namespace_}};
    tools.push_back(Json{{"tool", t.tool},
                         {"namespace", t.namespace_},
                         {"version", t.version},
                         {"objects", objects},
                         {"clusters", t.clusters},
                         {"error", error},
                         {"truncated", t.truncated},
                         {"scannedAt", t.scannedAt},
                         {"counts",
                          {{"total", t.counts.total},
                           {"importable", t.counts.importable},
                           {"imported", t.counts.imported},
                           {"remaining", t.counts.remaining}}}});
  }
  return Json{{"clusterId", s.clusterId},
              {"state", s.state},
              {"enabled", s.enabled},
              {"requestedScanId", nullable(s.requestedScanId)},
              {"requestedAt", nullable(s.requestedAt)},
              {"scannedAt", nullable(s.scannedAt)},
              {"tools", tools}};
}

// Both the raw status and deploymentId are passed through here; folding them into one label is
// left to statusLabel, which serves the table.
Json candidateJson(const api::ImportCandidate& c) {
  Json findings = Json::array();
  for (const auto& f : c.findings)
    findings.push_back(Json{{"code", f.code}, {"severity", f.severity}, {"message", f.message}});
  return Json{{"key", c.key},
              {"tool", c.tool},
              {"name", c.name},
              {"sourceLine", c.sourceLine},
              {"target",
               {{"clusterId", nullable(c.target.clusterId)},
                {"clusterName", nullable(c.target.clusterName)},
                {"display", c.target.display},
                {"namespace", c.target.namespace_}}},
              {"status", c.status},
              {"note", c.note},
              {"findings", findings},
              {"selectedByDefault", c.selectedByDefault},
              {"deploymentId", nullable(c.deploymentId)}};
}

// Used for the table's sentences only; the JSON form keeps the platform's identifier. A tool not
// listed here is shown as received.
std::string toolName(const std::string& tool) {
  if (tool == "argocd") return "Argo CD";
  if (tool == "flux") return "Flux";
  return tool;
}

// An existing deployment outranks the status: a candidate with status "ready" and a deploymentId
// shows "Imported", not "Ready". A status without a label here falls through unchanged.
std::string statusLabel(const api::ImportCandidate& c) {
  if (c.deploymentId) return "Imported";
  if (c.status == "ready") return "Ready";
  if (c.status == "needs_review") return "Needs review";
  if (c.status == "not_supported") return "Not supported";
  if (c.status == "waiting_for_cluster") return "Waiting for cluster";
  return c.status;
}

// Writes one sentence per tool, for example "Argo CD 2.9 in argocd on hub-1: 3 Applications and 1
// ApplicationSet; 2 of 5 apps can be imported, 1 imported.", then a line for a read error and one
// for a truncated list. Neither of those makes the command fail.
core::Status writeToolSummary(const Cli& cli, const std::string& cluster,
                              const api::ImportTool& t) {
  std::vector<std::string> parts;
  // Only a count of exactly 1 drops the "s", so zero reads "0 Applications". The plural is a plain
  // suffix on the kind.
  for (const auto& o : t.objects)
    parts.push_back(fmt::format("{} {}{}", o.count, o.kind, o.count == 1 ? "" : "s"));
  std::string objects =
      parts.empty() ? "nothing it manages" : fmt::format("{}", fmt::join(parts, " and "));
  // The blank before the version belongs to the version, so an empty one leaves no double space.
  TRY(cli.sayf("{}{} in {} on {}: {}; {} of {} apps can be imported, {} imported.\n",
               toolName(t.tool), t.version.empty() ? "" : " " + t.version,
               t.namespace_.empty() ? dash(cli) : t.namespace_, cluster, objects,
               t.counts.importable, t.counts.total, t.counts.imported));
  if (t.error) TRY(cli.sayf("  Not everything could be read: {}\n", t.error->message));
  if (t.truncated)
    TRY(cli.say("  It has more apps than one scan reports; the rest are left out.\n"));
  return {};
}

// Prints the summaries of the matching tools first and the table of candidates last. Each early
// return covers a case where a table would be empty or misleading: nothing known yet, no tool
// found, or no apps.
core::Status writeImport(const Cli& cli, const std::string& cluster, const api::ImportScan& scan,
                         const std::vector<api::ImportCandidate>& candidates,
                         const std::string& tool) {
  bool scanning = scan.state == "scanning";
  if (scanning)
    TRY(cli.sayf("{} is still being scanned; this is what is known so far.\n", cluster));
  bool any = false;
  for (const auto& t : scan.tools) {
    // The scan was requested for the whole cluster, so its record may hold tools the user did not
    // ask about. The candidates need no such filter because scanRun already listed them by tool.
    if (!tool.empty() && t.tool != tool) continue;
    TRY(writeToolSummary(cli, cluster, t));
    any = true;
  }
  if (!any) {
    // An unfinished scan cannot show that a tool is absent, so the notice printed above has to be
    // the last word.
    if (scanning) return {};
    return cli.sayf("No Argo CD or Flux found on {}.\n", cluster);
  }
  if (candidates.empty()) return cli.say("No apps to import.\n");
  // The first row is the header; each later row must have the same five cells in this order.
  std::vector<std::vector<std::string>> rows{{"APP", "SOURCE", "TARGET", "STATUS", "NOTE"}};
  for (const auto& c : candidates) {
    // The namespace is added only when there is one: display "eu-west" with namespace "shop" gives
    // "eu-west / shop".
    std::string target = c.target.display;
    if (!c.target.namespace_.empty()) target += " / " + c.target.namespace_;
    rows.push_back(
        {c.name, c.sourceLine, target, statusLabel(c), c.note.empty() ? dash(cli) : c.note});
  }
  if (auto st = cli.say("\n" + fitTable(cli, rows)); !st)
    return core::fail(core::wrap(st.error(), "flush table"));
  return {};
}

// The parser writes straight into these members, so the initial values are what a command line
// without the flags gets. An empty tool means both tools.
struct ScanOptions {
  std::string cluster, tool, output = "table";
  bool wait = false;
  core::Duration timeout = std::chrono::minutes(10);
  // With the default timeout of 600 seconds, one read every 2 seconds makes about 300 reads at
  // most.
  core::Duration poll = std::chrono::seconds(2);
};

// Requests a scan, optionally waits for it, then lists the candidates and prints both. Without
// --wait the record returned by the request itself is printed, which may still say "scanning".
core::Status scanRun(Cli& cli, const ScanOptions& o) {
  if (o.cluster.empty()) return core::fail(core::userError("name the cluster with --cluster"));
  if (!o.tool.empty() && o.tool != "argocd" && o.tool != "flux")
    return core::fail(core::userError("--tool is argocd or flux"));
  // Parsed long before it is used, so that a mistyped -o is refused before a scan has been
  // requested.
  auto format = TRY(outputFormat(o.output));
  auto cluster = TRY(findCluster(cli, o.cluster));
  auto client = cli.client();
  auto scan = client.RequestImportScan(cli.ctx, cluster.id);
  if (!scan) return core::fail(core::wrapw(scan.error(), "request a scan of {}: %w", cluster.name));
  if (o.wait) {
    // The deadline and the checks against it read the same clock, so a clock supplied through deps
    // governs the whole wait.
    auto now = [&] { return cli.deps.now ? cli.deps.now() : std::chrono::system_clock::now(); };
    auto deadline = now() + o.timeout;
    // Any state other than "scanning" ends the wait, and the listing goes ahead with whatever that
    // state is. The state is tested before the deadline, so a scan that finished during the last
    // pause is still accepted.
    while (scan->state == "scanning") {
      if (now() > deadline)
        return core::fail(
            core::userError("the scan did not finish in time; run the command again, or without "
                            "--wait to see what is known"));
      core::Status waited;
      // Whichever way the pause is made, its outcome ends up in waited, so cancelling the command
      // ends the wait through the one check below.
      if (cli.deps.sleep) {
        waited = cli.deps.sleep(cli.ctx, o.poll);
      } else if (!cli.ctx.sleepFor(
                     std::chrono::duration_cast<core::Context::Clock::duration>(o.poll))) {
        // A false return from sleepFor is taken to mean the context has ended, which is why its
        // error is dereferenced without a test.
        waited = core::fail(*cli.ctx.err());
      }
      if (!waited) return core::fail(core::wrap(waited.error(), "wait for the scan"));
      // Replaces the earlier record, so what gets printed is the state that ended the loop.
      scan = client.GetImportScan(cli.ctx, cluster.id);
      if (!scan) return core::fail(core::wrap(scan.error(), "read the scan"));
    }
  }
  // Must come after the wait: a list taken earlier could lack apps the scan had yet to find.
  auto candidates = client.ListImportCandidates(cli.ctx, cluster.id, o.tool);
  if (!candidates)
    return core::fail(core::wrapw(candidates.error(), "list the apps of {}: %w", cluster.name));
  if (format == OutputFormat::Json) {
    // An empty list is written as null, unlike "tools", which is [] when empty. Scripts reading
    // this output have to accept null here.
    Json list = nullptr;
    if (!candidates->empty()) {
      list = Json::array();
      for (const auto& c : *candidates) list.push_back(candidateJson(c));
    }
    return writeJson(cli, Json{{"scan", scanJson(*scan)}, {"candidates", list}});
  }
  return writeImport(cli, cluster.name, *scan, *candidates, o.tool);
}

struct LinkOptions {
  std::string from, destination, to;
  bool remove = false;
};

core::Status linkRun(Cli& cli, const LinkOptions& o) {
  // The last comparison holds when --to and --remove are both given or both absent, so exactly one
  // is required. With only --to it reads false == true and passes; with neither it reads true ==
  // true and is refused.
  if (o.from.empty() || o.destination.empty() || o.to.empty() == !o.remove)
    return core::fail(
        core::userError("name the Argo CD's cluster with --from, the destination with "
                        "--destination and the Jelbo cluster it is "
                        "with --to (or --remove)"));
  auto from = TRY(findCluster(cli, o.from));
  auto client = cli.client();
  // Handled before --to is resolved, since --to is empty here and there is no second cluster to
  // find.
  if (o.remove) {
    if (auto r = client.DeleteImportLink(cli.ctx, from.id, o.destination); !r)
      return core::fail(core::wrap(r.error(), "remove the link"));
    return cli.sayf("{} on {} is no longer linked; {} is scanned again.\n", o.destination,
                    from.name, from.name);
  }
  auto to = TRY(findCluster(cli, o.to));
  // The clusters go by id, but the destination is sent exactly as typed.
  if (auto r = client.SetImportLink(cli.ctx, from.id, o.destination, to.id); !r)
    return core::fail(core::wrapw(r.error(), "link {} to {}: %w", o.destination, to.name));
  return cli.sayf("{} on {} is now {}; {} is scanned again so its apps show it.\n", o.destination,
                  from.name, to.name, from.name);
}

}  // namespace

void addImportCommands(CLI::App& root, Cli& cli, Registry& reg) {
  auto* import = root.add_subcommand("import", "Bring apps from Argo CD and Flux into Jelbo");

  // The parser keeps references to these members after this function returns. The handler's copy
  // of the pointer keeps them alive, and it reads them only when the command runs, after parsing
  // has filled them in.
  auto s = std::make_shared<ScanOptions>();
  auto* scan = import->add_subcommand(
      "scan", "Scan a cluster for Argo CD and Flux and list the apps that can be imported");
  scan->footer(
      "Asks the cluster's operator to look for Argo CD and Flux, reading only, and lists every app "
      "they\nmanage: "
      "where it comes from, where it deploys, and whether Jelbo can import it. An app "
      "Jelbo\ncannot import is "
      "listed with the reason; that is not an error.");
  scan->add_option("--cluster", s->cluster, "the cluster, by name or id");
  scan->add_option("--tool", s->tool, "only the apps of one tool: argocd or flux");
  addOutputFlag(*scan, s->output);
  scan->add_flag("--wait", s->wait, "wait for the scan to finish before listing");
  addDurationFlag(*scan, "--timeout", s->timeout, "how long --wait waits", Zero::Refused);
  // A zero interval would make the wait loop read the scan over and over without a pause.
  addDurationFlag(*scan, "--poll-interval", s->poll, "how often --wait looks", Zero::Refused);
  reg.on(scan, [&cli, s] { return scanRun(cli, *s); });

  auto l = std::make_shared<LinkOptions>();
  auto* link = import->add_subcommand("link", "Say which Jelbo cluster an Argo CD destination is");
  link->footer(
      "Argo CD names the clusters it deploys to by its own cluster secrets, which Jelbo never "
      "reads. A\ndestination "
      "named like a Jelbo cluster is matched by itself; for the others, say that a destination "
      "of\nthe cluster "
      "where Argo CD runs (--from) is a Jelbo cluster (--to). Needs import:manage on both "
      "clusters.\nThe link "
      "authorizes nothing by itself: cutting an app over still needs import:cutover on both "
      "clusters.");
  reg.examples[link] =
      "  jelbo import link --from hub-1 --destination eks-prod-eu-1 --to eu-west\n"
      "  jelbo import link --from hub-1 --destination eks-prod-eu-1 --remove";
  // None of these options is marked as required to the parser; linkRun checks the combination and
  // explains all of them in one message.
  link->add_option("--from", l->from, "the cluster where Argo CD runs, by name or id");
  link->add_option("--destination", l->destination,
                   "the destination as Argo CD names it: a cluster name or a server URL");
  link->add_option("--to", l->to, "the Jelbo cluster the destination is, by name or id");
  link->add_flag("--remove", l->remove, "remove the destination's link");
  reg.on(link, [&cli, l] { return linkRun(cli, *l); });
}

}  // namespace jelbo::cmd
