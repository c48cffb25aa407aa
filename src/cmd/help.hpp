// Help text and manual pages, both laid out from the one command tree.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cmd/cli.hpp"

namespace jelbo::cmd {

// Whether `app` stays out of help listings, completion and manual pages.
bool isHiddenCommand(const CLI::App* app);

// The visible subcommands of `app`, sorted by name.
std::vector<const CLI::App*> visibleCommands(const CLI::App* app);

// "jelbo test run": the words that name `app` from the root.
std::string commandPath(const CLI::App* app);

// The help of `app`: what `jelbo help <path>`, `<path> --help` and a bare group print alike,
// with descriptions and flag help wrapped to `width` columns.
std::string helpText(const CLI::App* app, const Registry& reg, size_t width = 80);

// The columns help is wrapped to: COLUMNS when set, else the width of the terminal the output
// goes to, else 80.
size_t helpWidth(const Cli& cli);

// The manual pages of the tree by file name: "jelbo.1", and "jelbo-<group>.1" for every visible
// command with subcommands. `date` goes into each page's title line as it is (empty: none).
std::map<std::string, std::string> manPages(const CLI::App* root, const Registry& reg,
                                            const std::string& date);

// The pages' date, "YYYY-MM-DD" in UTC, from SOURCE_DATE_EPOCH, or empty when it is unset; a
// value that is not a count of seconds is an error, since it would make the pages differ unseen.
core::Result<std::string> manDate(const core::Env& env);

// Writes manPages into `dir`, creating it when missing.
core::Status writeManPages(const CLI::App* root, const Registry& reg, const std::string& dir,
                           const std::string& date);

// The hidden `__man DIR`, which writes the manual pages for packaging.
void addManCommand(CLI::App& root, Cli& cli, Registry& reg);

}  // namespace jelbo::cmd
