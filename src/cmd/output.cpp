/*
 * Turns values into what commands print, either aligned tables or indented JSON. A command gets
 * its format from outputFormat, then hands rows to fitTable or a toJson result to writeJson. The
 * locale check in dash also tells fitTable whether it may use characters outside ASCII.
 */
#include "cmd/output.hpp"

#include <CLI/CLI.hpp>

#include "cmd/help.hpp"
#include "core/strings.hpp"
#include "core/table.hpp"

namespace jelbo::cmd {

namespace {

using core::Json;

// An unset value stays in the record as null, so the set of members does not vary.
Json nullable(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

void addOutputFlag(CLI::App& cmd, std::string& value) {
  // Overwrites whatever the caller had stored, so the default is the same for every command that
  // uses this flag.
  value = "table";
  cmd.add_option("-o,--output", value, "table or json")->default_str("table");
}

core::Result<OutputFormat> outputFormat(const std::string& value) {
  if (value == "table") return OutputFormat::Table;
  if (value == "json") return OutputFormat::Json;
  return core::fail(core::userError("-o is table or json"));
}

std::string dash(const Cli& cli) {
  // The first variable that is not empty decides alone, in the usual locale precedence: LC_ALL=C
  // with LANG=en_US.UTF-8 gives "-".
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    std::string locale = core::toLower(core::getenvOr(cli.env, name));
    if (locale.empty()) continue;
    // The text is already in lower case, so "UTF-8" and "utf8" both match. A locale without a
    // character set, such as "en_US", counts as not UTF-8.
    bool utf8 =
        locale.find("utf-8") != std::string::npos || locale.find("utf8") != std::string::npos;
    return utf8 ? "\xe2\x80\x94" : "-";
  }
  return "\xe2\x80\x94";
}

std::string fitTable(const Cli& cli, const std::vector<std::vector<std::string>>& rows) {
  // Piped or redirected output gets no width limit, so other programs are not handed rows fitted
  // to some screen.
  if (!cli.io.outTerminal) return core::renderTable(rows);
  // A "-" from dash means the locale is not UTF-8, so "~" takes the place of the ellipsis
  // character.
  return core::renderTable(rows, helpWidth(cli), dash(cli) == "-" ? "~" : "\xe2\x80\xa6");
}

core::Status writeJson(const Cli& cli, const Json& value) {
  // Text from the platform has been through the JSON reader, so it is valid UTF-8; replacing
  // rather than throwing keeps any other text from ending the process.
  std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  if (auto st = cli.say(text); !st) return core::fail(core::wrap(st.error(), "write json"));
  return {};
}

Json toJson(const api::Me& v) {
  return Json{{"userId", v.userId},
              {"name", v.name},
              {"email", v.email},
              {"orgId", v.orgId},
              {"orgRole", v.orgRole}};
}

// Nested records are rebuilt member by member, so a field added to the API type appears in the
// output only once it is added here. Two names differ from the C++ side: environmentId comes from
// Environment, and operator from operator_, since operator is a keyword.
Json toJson(const api::ClusterDetail& v) {
  return Json{
      {"id", v.id},
      {"name", v.name},
      {"cloud", v.cloud},
      {"region", v.region},
      {"tier", v.tier},
      {"labels", Json(v.labels)},
      {"paused", v.paused},
      {"environmentId", nullable(v.Environment)},
      {"health", v.health},
      {"operator", Json{{"version", v.operator_.version}, {"online", v.operator_.online}}},
      {"connection", Json{{"state", v.connection.state}}},
      {"usage", Json{{"kubernetesVersion", v.usage.kubernetesVersion},
                     {"nodesTotal", v.usage.nodesTotal},
                     {"nodesReady", v.usage.nodesReady}}},
  };
}

Json toJson(const api::AgentRuntime& v) {
  return Json{{"id", v.id},
              {"createdAt", v.createdAt},
              {"revoked", v.revoked},
              {"connected", v.connected},
              {"lastConnectedAt", nullable(v.lastConnectedAt)},
              {"version", v.version},
              {"isolation", v.isolation},
              {"selfTestPassed", v.selfTestPassed},
              {"selfTestDetail", v.selfTestDetail},
              {"slotsTotal", v.slotsTotal},
              {"inFlight", v.inFlight}};
}

Json toJson(const api::TestRun& v) {
  return Json{{"id", v.id},
              {"suiteId", v.suiteId},
              {"suiteName", v.suiteName},
              {"batchId", v.batchId},
              {"deploymentId", v.deploymentId},
              {"status", v.status},
              {"message", v.message},
              {"passed", v.passed},
              {"failed", v.failed},
              {"skipped", v.skipped},
              {"errored", v.errored},
              {"targetKind", v.targetKind},
              {"targetName", v.targetName},
              {"workerName", v.workerName},
              {"queuedAt", v.queuedAt},
              {"createdAt", v.createdAt}};
}

Json toJson(const api::TestPreset& v) {
  return Json{{"key", v.key},   {"name", v.name},     {"description", v.description},
              {"tool", v.tool}, {"source", v.source}, {"createdByName", v.createdByName}};
}

}  // namespace jelbo::cmd
