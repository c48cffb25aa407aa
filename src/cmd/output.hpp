// The -o/--output flag of the commands that list or show records, and their JSON form.
#pragma once

#include <string>
#include <vector>

#include "api/records.hpp"
#include "cmd/cli.hpp"
#include "core/json.hpp"

namespace jelbo::cmd {

enum class OutputFormat { Table, Json };

// Adds -o/--output to `cmd`; `value` starts as "table".
void addOutputFlag(CLI::App& cmd, std::string& value);

// The format -o names; anything but exactly "table" or "json" is "-o is table or json".
core::Result<OutputFormat> outputFormat(const std::string& value);

// Writes `value` indented by two blanks and followed by one newline; a failed write is
// "write json: <cause>".
core::Status writeJson(const Cli& cli, const core::Json& value);

// What a missing value shows as: an em dash, or "-" where the locale names a character set
// other than UTF-8 (LANG=C). With no locale set at all, the em dash.
std::string dash(const Cli& cli);

// A table as renderTable lays it out, fitted to the terminal's width when the output is one.
std::string fitTable(const Cli& cli, const std::vector<std::vector<std::string>>& rows);

// Records with the platform's member names, in the platform's member order.
core::Json toJson(const api::Me& v);
core::Json toJson(const api::ClusterDetail& v);
core::Json toJson(const api::AgentRuntime& v);
core::Json toJson(const api::TestRun& v);
core::Json toJson(const api::TestPreset& v);

// A list of records as a JSON array (empty lists included).
template <class T>
core::Json toJsonList(const std::vector<T>& items) {
  core::Json out = core::Json::array();
  for (const auto& item : items) out.push_back(toJson(item));
  return out;
}

}  // namespace jelbo::cmd
