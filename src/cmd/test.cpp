// test run, test runs, and the preset commands.
#include <yaml-cpp/yaml.h>

#include <CLI/CLI.hpp>
#include <ctime>
#include <set>

#include "cmd/groups.hpp"
#include "cmd/output.hpp"
#include "core/files.hpp"
#include "core/strings.hpp"
#include "core/table.hpp"
#include "core/time.hpp"
#include "credstore/store.hpp"

namespace jelbo::cmd {

// Builds the test command group: it turns names typed by the user into ids, queues a run, polls it
// to its end, lists runs and moves presets between YAML and the platform's JSON. addTestCommands,
// at the bottom, binds flags to shared option objects, and the parsed values then reach one
// handler for each command. Handlers that take --output settle the format first, and all of them
// check for a token before any request. Failures travel up as core::Status or core::Result values
// through TRY, and the sentinels below mark the kinds that callers can tell apart. Both ways of
// waiting for a run share followRun, so they print and exit alike.
inline const core::Sentinel ErrMoreThanOne{"more than one match"};
inline const core::Sentinel ErrNoSuite{"no suite with that name"};
inline const core::Sentinel ErrNoDeployment{"no deployment with that name or id"};
inline const core::Sentinel ErrDidNotPass{"the run did not pass"};
inline const core::Sentinel ErrNotPreset{"not a preset"};

namespace {

using core::Json;

// "Jan 2 15:04": the day without a leading zero.
std::string shortLocalTime(const std::string& rfc3339) {
  auto t = core::parseRFC3339(rfc3339);
  // A time that cannot be parsed is shown as the platform sent it, so one odd value costs a table
  // cell its format and not the whole command.
  if (!t) return rfc3339;
  std::time_t tt = std::chrono::system_clock::to_time_t(*t);
  std::tm tm = core::localTime(tt).value_or(core::BrokenTime{}).tm;
  char month[8], clock[8];
  std::strftime(month, sizeof month, "%b", &tm);
  std::strftime(clock, sizeof clock, "%H:%M", &tm);
  // The day goes through fmt as a plain number because strftime's %d would pad it: the second of
  // January comes out as "Jan 2 15:04", not "Jan 02 15:04".
  return fmt::format("{} {} {}", month, tm.tm_mday, clock);
}

// Values of one `test run` call. The option parser writes into these members through references,
// so the object has to stay at one address from registration until the handler has run;
// addTestCommands keeps it in a shared_ptr for that.
struct RunOptions {
  std::string suite, on, runner;
  std::vector<std::string> env, targets;
  bool wait = false;
  core::Duration poll = std::chrono::seconds(2);
  std::string output;
};

// Resolves a suite in two passes. The whole list is searched for an exact id first, so an id beats
// any suite that happens to bear the same text as its name. Only then are names compared without
// regard to case, bare or as app/suite. With a suite smoke in both shop and blog, "smoke" matches
// twice and fails listing shop/smoke and blog/smoke, while "Shop/Smoke" finds the one in shop.
core::Result<api::TestSuiteRef> findSuite(const std::vector<api::TestSuiteRef>& suites,
                                          const std::string& arg) {
  for (const auto& s : suites)
    if (s.suite.id == arg) return s;
  std::string want = core::foldCase(arg);
  std::vector<api::TestSuiteRef> matches;
  for (const auto& s : suites)
    if (core::foldCase(s.suite.name) == want ||
        core::foldCase(s.appName + "/" + s.suite.name) == want)
      matches.push_back(s);
  if (matches.size() == 1) return matches[0];
  if (matches.size() > 1) {
    std::vector<std::string> names;
    for (const auto& m : matches) names.push_back(m.appName + "/" + m.suite.name);
    return core::fail(core::wrapw(core::Error(ErrMoreThanOne), "%w: {} is {}; use app/suite",
                                  core::quote(arg), fmt::join(names, " and ")));
  }
  // Nothing matched, so the error lists each suite name the user can see, which makes a typing
  // slip easy to spot; an empty list reads "none".
  std::vector<std::string> all;
  for (const auto& s : suites) all.push_back(s.suite.name);
  return core::fail(
      core::wrapw(core::Error(ErrNoSuite), "%w: {} (suites you can see: {})", core::quote(arg),
                  all.empty() ? std::string("none") : fmt::format("{}", fmt::join(all, ", "))));
}

// Resolves a deployment in a single pass. Name matches are only collected while an id match
// returns at once, so the id wins even when a deployment with that text as its name comes earlier
// in the list. Ids compare exactly, names without regard to case, and a name held by several
// deployments is refused rather than picked from.
core::Result<api::DeploymentRef> findDeployment(const std::vector<api::DeploymentRef>& deps,
                                                const std::string& arg) {
  std::string want = core::foldCase(arg);
  std::vector<api::DeploymentRef> named;
  for (const auto& d : deps) {
    if (d.id == arg) return d;
    if (core::foldCase(d.name) == want) named.push_back(d);
  }
  if (named.size() == 1) return named[0];
  if (named.size() > 1)
    return core::fail(core::wrapw(core::Error(ErrMoreThanOne),
                                  "%w: several deployments are named {}; use the id",
                                  core::quote(arg)));
  return core::fail(core::wrapw(core::Error(ErrNoDeployment), "%w: {}", core::quote(arg)));
}

// Gives the web address of a run. The configured web address is preferred; without one the API
// address stands in, normalized when that works and as written when it does not. Trailing slashes
// are dropped so that the path always joins with exactly one.
std::string runLink(const Cli& cli, const std::string& runID) {
  std::string base = cli.webURL;
  if (base.empty()) {
    auto n = credstore::NormalizeServer(cli.apiURL);
    base = n ? *n : cli.apiURL;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/tests/runs/" + runID;
}

// A run as `test run -o json` prints it: the record and where to follow it.
Json runJson(const Cli& cli, const api::TestRun& run) {
  Json j = toJson(run);
  j["url"] = runLink(cli, run.id);
  return j;
}

// How long following a run keeps trying while the platform cannot be reached, counted in the
// waits between tries, and the longest of those waits.
constexpr core::Duration kFollowPatience = std::chrono::minutes(5);
constexpr core::Duration kLongestRetryWait = std::chrono::seconds(30);

// Whether a failed look at a run may succeed if tried again: the platform was out of reach or
// answered that it could not serve just now.
bool worthRetrying(const core::Context& ctx, const core::Error& err) {
  // The context is checked first because a request cut short by the command's own end also comes
  // back as an error, and without this line it would pass for an outage.
  if (ctx.done()) return false;
  const auto* refused = core::as<api::APIError>(err);
  // An error that carries no APIError is not an answer from the platform, so it counts as being
  // out of reach.
  if (refused == nullptr) return true;
  // Timeouts (408), rate limits (429) and server errors may pass with time. Other answers, such as
  // 404 for an unknown run or 401 for a refused token, would be the same on the next try and end
  // the command at once.
  return refused->Status == 408 || refused->Status == 429 || refused->Status >= 500;
}

// Waits `d`, or fails when the command's context ends first.
core::Status pause(Cli& cli, core::Duration d) {
  // A sleep supplied through deps replaces the real wait. It receives the same context, so it can
  // also report that the command has ended.
  if (cli.deps.sleep) return cli.deps.sleep(cli.ctx, d);
  if (!cli.ctx.sleepFor(std::chrono::duration_cast<core::Context::Clock::duration>(d)))
    return core::fail(*cli.ctx.err());
  return {};
}

// Follows a run to its end, printing each new status; `step` names the command in errors. While
// the platform is out of reach it keeps trying, each wait twice the last, and says so on the
// error stream; when that lasts past its patience the outcome is unknown, which has an exit
// status of its own.
core::Status followRun(Cli& cli, const std::string& runID, core::Duration poll, OutputFormat format,
                       std::string_view step) {
  auto client = cli.client();
  std::string last;
  // State of the current outage: the last wait and the sum of all waits so far. Zero in both means
  // the last look succeeded. The time spent inside the requests themselves is not counted.
  core::Duration retryWait{}, retried{};
  while (true) {
    auto run = client.GetTestRun(cli.ctx, runID);
    if (!run) {
      if (!worthRetrying(cli.ctx, run.error()))
        return core::fail(core::wrap(run.error(), fmt::format("{}: follow the run", step)));
      // The limit is tested before the next wait, so the total may pass it a little: with a poll
      // of 3s the waits reach 285s, one more is allowed, and the error reports 315s. The payload
      // sets an exit status that lets a script tell "unknown" from "did not pass".
      if (retried >= kFollowPatience)
        return core::fail(
            core::wrapw(run.error(),
                        "{}: follow the run: %w; the run's outcome is unknown after {} of trying: "
                        "follow it again with `jelbo test runs get {} --wait`",
                        step, core::formatDuration(retried), runID)
                .withPayload(ErrorExit{kOutcomeUnknownStatus}));
      // Zero here means the first failure of an outage, so the warning appears once for each
      // outage and not at every try. This depends on the poll interval being above zero, which the
      // --poll flags ensure: with a zero wait the sum would never grow, the warning would repeat
      // and the patience would never run out.
      if (retried.count() == 0)
        cli.warn(fmt::format(
            "warning: cannot follow the run just now ({}); trying again for up to {}\n",
            core::escapeControls(run.error().text()), core::formatDuration(kFollowPatience)));
      // The first wait is the poll interval, later ones double up to the cap. With the default of
      // 2s they run 2, 4, 8, 16, 30, 30 and so on; the first four add up to 30s, nine more of 30s
      // reach 300s, and the next failed look gives up. An interval longer than the cap is used
      // once and then drops to 30s.
      retryWait = retryWait.count() == 0 ? poll : std::min(retryWait * 2, kLongestRetryWait);
      if (auto waited = pause(cli, retryWait); !waited)
        return core::fail(core::wrap(waited.error(), fmt::format("{}: stopped waiting", step)));
      retried += retryWait;
      continue;
    }
    if (retried.count() > 0) {
      cli.warn("reached the platform again; following the run\n");
      // A success ends the outage, so a later one starts again with the full patience and the
      // short first wait.
      retried = retryWait = {};
    }
    // In JSON mode nothing is printed until the run has ended, which keeps the output a single
    // document. It is written before the verdict below, so a run that did not pass still delivers
    // its record along with the failing exit status.
    if (format == OutputFormat::Json && run->Finished()) TRY(writeJson(cli, runJson(cli, *run)));
    std::string line = run->status;
    if (!run->workerName.empty()) line += " on " + run->workerName;
    // Counts appear once some test has a result other than skipped; until then the line holds just
    // the status and the runner.
    if (run->passed + run->failed + run->errored > 0)
      line += fmt::format(" ({} passed, {} failed, {} errored, {} skipped)", run->passed,
                          run->failed, run->errored, run->skipped);
    // Polling mostly sees the same state again, so a line is printed only when its text differs
    // from the last one printed. Since the counts are part of the text, progress within one status
    // also shows.
    if (line != last && format == OutputFormat::Table) {
      std::time_t now = std::chrono::system_clock::to_time_t(
          cli.deps.now ? cli.deps.now() : std::chrono::system_clock::now());
      std::tm tm = core::localTime(now).value_or(core::BrokenTime{}).tm;
      char clock[16];
      std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
      TRY(cli.sayf("{}  {}\n", clock, line));
      last = line;
    }
    if (!run->Finished()) {
      if (auto waited = pause(cli, poll); !waited)
        return core::fail(core::wrap(waited.error(), fmt::format("{}: stopped waiting", step)));
      continue;
    }
    // Only "passed" counts as success. Any other final status becomes ErrDidNotPass with the
    // status, and the run's message if it has one, in brackets.
    if (run->status == "passed") return {};
    std::string detail = run->status;
    if (!run->message.empty()) detail += ": " + run->message;
    return core::fail(core::wrapw(core::Error(ErrDidNotPass), "%w ({})", detail));
  }
}

// Checks the format, the token and --on before any request, then resolves suite and deployment to
// ids, because the request to start a run takes ids. Nothing is queued until StartTestRuns, so a
// failure before it leaves no run behind.
core::Status runRun(Cli& cli, const RunOptions& o) {
  auto format = TRY(outputFormat(o.output));
  TRY(cli.requireToken());
  if (o.on.empty())
    return core::fail(core::userError("say which deployment to run it on: --on <deployment>"));
  auto client = cli.client();
  auto suites = client.GetTestWorkspace(cli.ctx);
  if (!suites) return core::fail(core::wrap(suites.error(), "test run: list suites"));
  auto suite = TRY(findSuite(*suites, o.suite));
  auto deps = client.ListDeployments(cli.ctx);
  if (!deps) return core::fail(core::wrap(deps.error(), "test run: list deployments"));
  auto dep = TRY(findDeployment(*deps, o.on));

  api::TestRunInput in;
  in.suiteIds = {suite.suite.id};
  in.deploymentId = dep.id;
  in.label = "jelbo CLI";
  in.targets = o.targets;
  if (!o.runner.empty()) {
    auto workers = client.ListTestWorkers(cli.ctx);
    if (!workers) return core::fail(core::wrap(workers.error(), "test run: list runners"));
    // Runner names must match exactly, case included, unlike suite and deployment names. The
    // target id staying empty after the loop is the sign that no runner matched; without that
    // check the run would be queued with no target and could land on any runner.
    for (const auto& w : workers->workers)
      if (w.name == o.runner) {
        in.targetKind = "worker";
        in.targetId = w.id;
      }
    if (in.targetId.empty())
      return core::fail(core::userErrorf("test run: no runner named {} (see: jelbo runner status)",
                                         core::quote(o.runner)));
  }
  for (const auto& e : o.env) {
    // Splits at the first equals sign, so a value may contain more of them: "OPTS=a=b" sets OPTS
    // to "a=b", and "OPTS=" sets it to empty text. "OPTS" alone and "=a" are refused, the latter
    // because the name would be empty. A name given twice keeps the last value.
    auto eq = e.find('=');
    if (eq == std::string::npos || eq == 0)
      return core::fail(
          core::userErrorf("test run: --env {}: write it as NAME=value", core::quote(e)));
    in.env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  auto started = client.StartTestRuns(cli.ctx, in);
  if (!started) return core::fail(core::wrap(started.error(), "test run"));
  // The call can succeed and still start nothing. This has to be caught before front() below,
  // which must not be called on an empty list.
  if (started->runs.empty())
    return core::fail(core::userErrorf("test run: you may not run {} (skipped: {})",
                                       core::quote(suite.suite.name),
                                       fmt::join(started->skipped, ", ")));
  const auto& run = started->runs.front();
  if (format == OutputFormat::Json) {
    // With --wait, the record once the run has ended.
    if (!o.wait) return writeJson(cli, runJson(cli, run));
  } else {
    // The link is printed before following begins, so the user has it even if the wait is
    // interrupted.
    TRY(cli.sayf("Queued {} on {}: {}\n", suite.suite.name, dep.name, runLink(cli, run.id)));
  }
  if (!o.wait) return {};
  return followRun(cli, run.id, o.poll, format, "test run");
}

// How many characters of a run's id a terminal's table shows: enough to tell runs apart, and
// what `test runs get` takes.
constexpr std::size_t kShortID = 8;

// Lists runs as JSON or a table. Only the table shortens ids or fits the width; JSON carries whole
// records whatever the flags or the terminal.
core::Status runsRun(Cli& cli, int limit, bool wide, const std::string& output) {
  auto format = TRY(outputFormat(output));
  TRY(cli.requireToken());
  auto runs = cli.client().ListTestRuns(cli.ctx, limit);
  if (!runs) return core::fail(core::wrap(runs.error(), "test runs"));
  if (format == OutputFormat::Json) return writeJson(cli, toJsonList(*runs));
  // A whole id takes 36 columns, which wraps every row of a terminal 80 wide; scripts reading
  // the table get it whole.
  const bool shorten = cli.io.outTerminal && !wide;
  std::vector<std::vector<std::string>> rows{{"RUN", "SUITE", "STATUS", "RESULT", "ON", "QUEUED"}};
  for (const auto& r : *runs) {
    std::string on = r.workerName.empty() ? r.targetName : r.workerName;
    // Errored tests are added to the failed ones here to keep the column narrow: 3 failed and 2
    // errored show as "5 failed". The ON column prefers the runner that took the run and falls
    // back to the target it was sent to.
    rows.push_back(
        {shorten ? r.id.substr(0, kShortID) : r.id, r.suiteName.empty() ? dash(cli) : r.suiteName,
         r.status, fmt::format("{} passed {} failed", r.passed, r.failed + r.errored),
         on.empty() ? dash(cli) : on, r.queuedAt.empty() ? dash(cli) : shortLocalTime(r.queuedAt)});
  }
  // --wide asks for the table as it is, however wide.
  return cli.say(wide ? core::renderTable(rows) : fitTable(cli, rows));
}

// The whole id of a run given whole or by the start a terminal's table shows.
core::Result<std::string> runID(Cli& cli, const std::string& given) {
  // A run id in its usual text form has 36 characters, so anything that long is taken as whole and
  // costs no extra request.
  if (given.size() >= 36) return given;
  auto runs = cli.client().ListTestRuns(cli.ctx, 100);
  if (!runs) return core::fail(core::wrap(runs.error(), "test runs get: find the run"));
  std::vector<std::string> matches;
  // An exact match returns straight away, even if the same text also starts other ids. Otherwise
  // the beginnings are collected: "7c1e2f4a" gives the whole id when one listed run starts with it
  // and an error when two do. Only the 100 runs fetched above are searched.
  for (const auto& r : *runs)
    if (r.id == given)
      return given;
    else if (r.id.starts_with(given))
      matches.push_back(r.id);
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1)
    return core::fail(core::userErrorf(
        "test runs get: {} starts the ids of several runs; give more of it", core::quote(given)));
  return given;  // not among the newest: the platform answers for it
}

// Values of one `test runs get` call, kept alive by a shared_ptr in the same way as RunOptions.
struct RunsGetOptions {
  std::string id;
  bool wait = false;
  core::Duration poll = std::chrono::seconds(2);
  std::string output;
};

// Resolves the id, then either follows the run or shows it once. Without --wait the exit status
// tells only whether the run could be shown: a failed run is printed and the command still
// succeeds. A script that needs the verdict has to use --wait.
core::Status runsGetRun(Cli& cli, const RunsGetOptions& o) {
  auto format = TRY(outputFormat(o.output));
  TRY(cli.requireToken());
  std::string id = TRY(runID(cli, o.id));
  if (o.wait) return followRun(cli, id, o.poll, format, "test runs get");
  auto run = cli.client().GetTestRun(cli.ctx, id);
  if (!run) return core::fail(core::wrap(run.error(), "test runs get"));
  if (format == OutputFormat::Json) return writeJson(cli, runJson(cli, *run));
  const std::string none = dash(cli);
  std::string result = none;
  // Skipped tests count here, so a run in which everything was skipped shows its numbers instead
  // of a dash.
  if (run->passed + run->failed + run->errored + run->skipped > 0)
    result = fmt::format("{} passed, {} failed, {} errored, {} skipped", run->passed, run->failed,
                         run->errored, run->skipped);
  std::string on = run->workerName.empty() ? run->targetName : run->workerName;
  std::vector<std::vector<std::string>> rows{
      {"RUN:", run->id},
      {"SUITE:", run->suiteName.empty() ? none : run->suiteName},
      {"STATUS:", run->message.empty() ? run->status : run->status + ": " + run->message},
      {"RESULT:", result},
      {"ON:", on.empty() ? none : on},
      {"QUEUED:", run->queuedAt.empty() ? none : shortLocalTime(run->queuedAt)},
      {"LINK:", runLink(cli, run->id)},
  };
  return cli.say(fitTable(cli, rows));
}

// Lists the presets with their keys, which is what `preset rm` takes. FROM shows the source alone,
// or the source followed by "by" and the creator when one is recorded.
core::Status presetListRun(Cli& cli, const std::string& output) {
  auto format = TRY(outputFormat(output));
  TRY(cli.requireToken());
  auto presets = cli.client().ListTestPresets(cli.ctx);
  if (!presets) return core::fail(core::wrap(presets.error(), "test preset list"));
  if (format == OutputFormat::Json) return writeJson(cli, toJsonList(*presets));
  std::vector<std::vector<std::string>> rows{{"KEY", "NAME", "FROM"}};
  for (const auto& p : *presets)
    rows.push_back(
        {p.key, p.name, p.createdByName.empty() ? p.source : p.source + " by " + p.createdByName});
  return cli.say(fitTable(cli, rows));
}

// Reads a preset definition strictly: exact member names, no repeats, the right shapes.
struct Definition {
  // A member that is absent and one that is null both end as empty text, so later code cannot tell
  // them apart and treats both as not given. Variables sit in a map and so come out sorted by
  // name, while files and artifacts keep the order of the definition.
  std::string key, name, description, tool, image, command, singleTest;
  std::string resultsFormat, resultsPath;
  std::vector<std::string> artifacts;
  std::map<std::string, std::string> variables;
  std::vector<std::pair<std::string, std::string>> files;
};

core::Error shapeError(const YAML::Node& n, const std::string& what) {
  if (n.Mark().is_null()) return core::Error(what);
  return core::errorf("line {}: {}", n.Mark().line + 1, what);
}

// Reads a value as text without interpreting it. A null becomes empty text, and numbers keep their
// spelling, so an unquoted 3.10 stays "3.10" and does not turn into 3.1. Lists and mappings are
// refused under the given name.
core::Result<std::string> scalar(const YAML::Node& n, const std::string& name) {
  if (n.IsNull()) return std::string();
  if (!n.IsScalar()) return core::fail(shapeError(n, name + " must be text"));
  return n.Scalar();
}

// Checks a mapping's keys against `allowed` and refuses repeats.
core::Status checkKeys(const YAML::Node& map, const std::set<std::string>& allowed,
                       const std::string& where) {
  // An empty file loads as null, not as a mapping, so it is stopped here with "the preset must be
  // a mapping".
  if (!map.IsMap()) return core::fail(shapeError(map, where + " must be a mapping"));
  std::set<std::string> seen;
  for (const auto& kv : map) {
    std::string k = kv.first.Scalar();
    if (!allowed.contains(k))
      return core::fail(
          shapeError(kv.first, fmt::format("unknown member {}{}", core::quote(k),
                                           where == "the preset" ? "" : " in " + where)));
    // Going through the pairs meets both entries of a repeated key, where a lookup by name would
    // give just one and hide the other.
    if (!seen.insert(k).second)
      return core::fail(shapeError(kv.first, fmt::format("repeated key {}", core::quote(k))));
  }
  return {};
}

// Turns the text into a Definition or an error. JSON files go through the same parser, as YAML
// reads JSON's syntax too. Checking covers keys and shapes only; whether an image, command or
// format makes sense is left to the server.
core::Result<Definition> parseDefinition(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return core::fail(core::Error(e.what()));
  }
  // This must come before the loop below, whose chain of comparisons has no final else: an unknown
  // key that got that far would be dropped without a word.
  TRY(checkKeys(root,
                {"key", "name", "description", "tool", "image", "command", "singleTest", "results",
                 "artifacts", "variables", "files"},
                "the preset"));
  Definition d;
  // Access to nodes can throw as well as loading, so the walk has its own handler and parser
  // exceptions never leave this function.
  try {
    for (const auto& kv : root) {
      std::string k = kv.first.Scalar();
      const YAML::Node& v = kv.second;
      if (k == "key")
        d.key = TRY(scalar(v, k));
      else if (k == "name")
        d.name = TRY(scalar(v, k));
      else if (k == "description")
        d.description = TRY(scalar(v, k));
      else if (k == "tool")
        d.tool = TRY(scalar(v, k));
      else if (k == "image")
        d.image = TRY(scalar(v, k));
      else if (k == "command")
        d.command = TRY(scalar(v, k));
      else if (k == "singleTest")
        d.singleTest = TRY(scalar(v, k));
      else if (k == "results") {
        if (v.IsNull()) continue;
        TRY(checkKeys(v, {"format", "path"}, "results"));
        // The choice between two targets works because checkKeys has just limited the keys to
        // format and path. A third allowed key would land in resultsPath unless this line changed
        // with it.
        for (const auto& r : v) {
          std::string rk = r.first.Scalar();
          (rk == "format" ? d.resultsFormat : d.resultsPath) =
              TRY(scalar(r.second, "results." + rk));
        }
      } else if (k == "artifacts") {
        if (v.IsNull()) continue;
        if (!v.IsSequence()) return core::fail(shapeError(v, "artifacts must be a list"));
        for (const auto& a : v) d.artifacts.push_back(TRY(scalar(a, "an artifact")));
      } else if (k == "variables") {
        if (v.IsNull()) continue;
        if (!v.IsMap()) return core::fail(shapeError(v, "variables must be a mapping"));
        // Variable names are free, so checkKeys with its fixed set does not fit. Repeats are found
        // by emplace instead, which reports false when the name is already there.
        for (const auto& kv2 : v) {
          std::string name = kv2.first.Scalar();
          if (!d.variables.emplace(name, TRY(scalar(kv2.second, name))).second)
            return core::fail(
                shapeError(kv2.first, fmt::format("repeated key {}", core::quote(name))));
        }
      } else if (k == "files") {
        if (v.IsNull()) continue;
        if (!v.IsSequence()) return core::fail(shapeError(v, "files must be a list"));
        // Each entry is checked on its own, so repeats are refused within one file but two entries
        // may name the same path. A missing path or content stays empty.
        for (const auto& f : v) {
          TRY(checkKeys(f, {"path", "content"}, "files"));
          std::string path, content;
          for (const auto& fk : f)
            (fk.first.Scalar() == "path" ? path : content) =
                TRY(scalar(fk.second, fk.first.Scalar()));
          d.files.emplace_back(path, content);
        }
      }
    }
  } catch (const YAML::Exception& e) {
    return core::fail(core::Error(e.what()));
  }
  return d;
}

// Splits an image into repository and tag. A colon counts as the start of a tag only after the
// last slash, since before it the colon belongs to a registry's port. So "python:3.12" gives
// "python" and "3.12", while "registry:5000/tools/py" stays whole and gets "latest".
std::pair<std::string, std::string> splitImage(const std::string& image) {
  std::string s = core::trimSpace(image);
  auto slash = s.rfind('/');
  auto colon = s.rfind(':');
  if (colon == std::string::npos || (slash != std::string::npos && colon < slash))
    return {s, "latest"};
  return {s.substr(0, colon), s.substr(colon + 1)};
}

// Builds the request body from a definition. Optional members are left out when empty, but name
// and command are always sent, so the server can object to an empty one. The key is not in the
// body; presetPutRun passes it beside it.
Json presetInput(const Definition& d) {
  Json j = Json::object();
  j["name"] = d.name;
  if (!d.description.empty()) j["description"] = d.description;
  if (!d.tool.empty()) j["tool"] = d.tool;
  if (!d.files.empty()) {
    Json files = Json::array();
    for (const auto& [path, content] : d.files)
      files.push_back(Json{{"path", path}, {"content", content}});
    j["files"] = files;
  }
  auto [repo, tag] = splitImage(d.image);
  Json spec = Json::object();
  spec["container"] = Json{{"source", "registry"}, {"repository", repo}, {"tag", tag}};
  spec["runner"] = "custom";
  spec["command"] = d.command;
  Json vars = Json::array();
  for (const auto& [name, value] : d.variables)
    vars.push_back(Json{{"name", name}, {"value", value}});
  spec["env"] = Json{{"mode", "both"}, {"vars", vars}};
  Json results = Json::object();
  // Without a format the body asks for "auto"; the path has no such default and is simply omitted.
  results["format"] = d.resultsFormat.empty() ? "auto" : d.resultsFormat;
  if (!d.resultsPath.empty()) results["path"] = d.resultsPath;
  if (!d.artifacts.empty()) results["artifactPaths"] = d.artifacts;
  spec["results"] = results;
  spec["options"] = Json::object();
  if (!d.singleTest.empty()) spec["singleTest"] = d.singleTest;
  j["spec"] = spec;
  return j;
}

// Reads, parses and sends a preset. Shape errors are found locally, before any request. A dry run
// makes the same call with a flag, so it gets the server's own checks and differs only in what is
// reported.
core::Status presetPutRun(Cli& cli, const std::string& path, bool dryRun) {
  TRY(cli.requireToken());
  auto text = core::readFile(path);
  if (!text)
    return core::fail(core::userErrorf("test preset put: read {}: {}", path, text.error().text()));
  auto def = parseDefinition(*text);
  // Wraps the parser's text under ErrNotPreset and marks it as a message for the user, so callers
  // can recognize the kind while the user sees the line and the reason.
  if (!def)
    return core::fail(core::wrapw(core::Error(ErrNotPreset), "test preset put: {} is %w: {}", path,
                                  def.error().text())
                          .withPayload(core::UserMessage{}));
  // The key identifies the preset to be added or replaced, so it is the one member required before
  // sending.
  if (def->key.empty()) return core::fail(core::userErrorf("test preset put: {} has no key", path));
  if (auto st = cli.client().PutTestPreset(cli.ctx, def->key, presetInput(*def), dryRun); !st)
    return core::fail(core::wrap(st.error(), "test preset put"));
  if (dryRun) return cli.sayf("The server accepts {}.\n", def->key);
  return cli.sayf("Saved the preset {}.\n", def->key);
}

// Deletes by exact key as typed; there is no lookup or prompt first, and an unknown key is for the
// platform to answer.
core::Status presetRmRun(Cli& cli, const std::string& key) {
  TRY(cli.requireToken());
  if (auto st = cli.client().DeleteTestPreset(cli.ctx, key); !st)
    return core::fail(core::wrap(st.error(), "test preset rm"));
  return cli.sayf("Removed the preset {}. Suites made from it keep their settings.\n", key);
}

}  // namespace

// Registers the commands; the handlers run later, after this function has returned. That is why
// option values live in shared_ptrs captured by copy: the parser holds references to the
// pointed-to values and the handler keeps them alive. A local variable would be gone by the time
// of parsing. `cli` is captured by reference and must outlive the handlers.
void addTestCommands(CLI::App& root, Cli& cli, Registry& reg) {
  auto* test = root.add_subcommand("test", "Run test suites and see their runs");

  auto o = std::make_shared<RunOptions>();
  auto* run = test->add_subcommand("run", "Run a suite on a deployment");
  run->footer(
      "Queues a run of the suite against the deployment and prints where to follow it. With --wait "
      "it "
      "follows the run\nuntil it ends and exits non-zero unless it passed, so it can gate a "
      "script.\n\nThe "
      "suite is named by its name (or id), the deployment by its name (or id). --runner sends the "
      "run to "
      "one runner.\n--target narrows the run to a file or one test: file, file:line, file::name or "
      "file:line::name. The suite's preset says how\none test is run.\n\nWhile it follows a run, "
      "--wait keeps trying through a platform it cannot reach, for up to 5m0s\n(saying so on "
      "standard error). Exit status with --wait: 0 the run passed, 1 it did not pass (or\n"
      "anything else failed), 75 its outcome could not be learned: follow it again with\n"
      "`jelbo test runs get ID --wait`.");
  run->add_option("suite", o->suite, "the suite (name or id)")->required();
  reg.examples[run] =
      "  # queue a run and gate a script on it\n"
      "  jelbo test run smoke --on checkout --wait\n\n"
      "  # only one test of one file\n"
      "  jelbo test run smoke --on checkout --target tests/cart_test.py::test_total";
  // Not marked required for the parser; runRun checks for it and answers with its own hint on how
  // to write it.
  run->add_option("--on", o->on, "the deployment to test (name or id)");
  run->add_option("--runner", o->runner, "run it on this runner (a worker's name) instead of any");
  run->add_option("--env", o->env, "a variable for this run only, NAME=value (repeatable)");
  run->add_option("--target", o->targets,
                  "run only this file or test: file, file:line, file::name (repeatable)");
  run->add_flag("--wait", o->wait, "follow the run and exit non-zero unless it passed");
  // Zero is refused because followRun needs a real interval, both to avoid asking without pause
  // and to let its patience run out.
  addDurationFlag(*run, "--poll", o->poll, "how often --wait asks", Zero::Refused);
  addOutputFlag(*run, o->output);
  reg.on(run, [&cli, o] { return runRun(cli, *o); });

  auto limit = std::make_shared<int>(20);
  auto wide = std::make_shared<bool>(false);
  // This command both lists runs itself and is the parent of `get`, which is why it has a handler
  // and a subcommand.
  auto* runs = test->add_subcommand("runs", "List the newest test runs");
  runs->add_option("--limit", *limit, "how many runs")->default_str("20");
  runs->add_flag("--wide", *wide, "show whole run ids on a terminal too (it shows their start)");
  auto runsOutput = std::make_shared<std::string>();
  addOutputFlag(*runs, *runsOutput);
  reg.on(runs,
         [&cli, limit, wide, runsOutput] { return runsRun(cli, *limit, *wide, *runsOutput); });

  auto g = std::make_shared<RunsGetOptions>();
  auto* get = runs->add_subcommand("get", "Show one test run, or follow it to its end");
  get->footer(
      "Shows a run by its id, as `jelbo test run` queued it. With --wait it follows the run until "
      "it ends, as\n`jelbo test run --wait` does, with the same exit status.");
  get->add_option("id", g->id, "the run's id, or its start as `jelbo test runs` shows it")
      ->required();
  get->add_flag("--wait", g->wait, "follow the run and exit non-zero unless it passed");
  // The same refusal of zero as for `test run`, since this value goes to followRun too.
  addDurationFlag(*get, "--poll", g->poll, "how often --wait asks", Zero::Refused);
  addOutputFlag(*get, g->output);
  reg.examples[get] =
      "  # pick up a run again after a lost connection\n"
      "  jelbo test runs get 7c1e2f4a-0b6d-4e1a-9c3f-2d5b8a9e0f11 --wait";
  reg.on(get, [&cli, g] { return runsGetRun(cli, *g); });

  auto* preset = test->add_subcommand("preset", "The kinds of test your suites start from");
  auto* list = preset->add_subcommand("list", "List the presets, built in and your own");
  auto listOutput = std::make_shared<std::string>();
  addOutputFlag(*list, *listOutput);
  reg.on(list, [&cli, listOutput] { return presetListRun(cli, *listOutput); });

  auto file = std::make_shared<std::string>();
  auto dryRun = std::make_shared<bool>(false);
  auto* put = preset->add_subcommand("put", "Add or replace a preset from a YAML or JSON file");
  put->footer(
      "Reads a preset definition, the same keys the editor in Settings \xe2\x80\xba Testing uses "
      "(key, name, "
      "image, command, singleTest,\nresults, artifacts, variables, files), and adds it, or "
      "replaces the "
      "preset with that key. The server checks it and says what is\nwrong. --dry-run only checks.");
  put->add_option("file", *file, "the YAML or JSON definition")->required();
  reg.examples[put] =
      "  # pytest.yaml: only key is required here; the server checks the rest\n"
      "  #   key: pytest\n"
      "  #   name: Python tests\n"
      "  #   image: python:3.12\n"
      "  #   command: pytest --junitxml=report.xml\n"
      "  #   results: {format: junit, path: report.xml}\n"
      "  #   artifacts: [coverage.xml]\n"
      "  #   variables: {PYTHONUNBUFFERED: \"1\"}\n"
      "  #   files: [{path: pytest.ini, content: \"[pytest]\\naddopts = -q\\n\"}]\n"
      "  jelbo test preset put pytest.yaml --dry-run\n"
      "  jelbo test preset put pytest.yaml";
  put->add_flag("--dry-run", *dryRun, "check the preset without saving it");
  // The handler reads *file and *dryRun when it runs, not when it is registered; at this point
  // both still hold their defaults.
  reg.on(put, [&cli, file, dryRun] { return presetPutRun(cli, *file, *dryRun); });

  auto key = std::make_shared<std::string>();
  auto* rm = preset->add_subcommand("rm", "Remove a preset your organization added");
  rm->add_option("key", *key, "the preset's key")->required();
  reg.on(rm, [&cli, key] { return presetRmRun(cli, *key); });
}

}  // namespace jelbo::cmd
