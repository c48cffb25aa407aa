#include "cmd/root.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <optional>
#include <ostream>
#include <regex>
#include <string_view>

#include "cmd/completion.hpp"
#include "cmd/groups.hpp"
#include "cmd/help.hpp"
#include "core/strings.hpp"
#include "core/table.hpp"
#include "credstore/store.hpp"

namespace jelbo::cmd {

namespace {

constexpr const char* kLong =
    "jelbo is the GitOps platform CLI. Start with `jelbo login`: it signs this machine in\n"
    "through the browser.\n\nInside cluster shell pods it reads JELBO_API_URL and "
    "JELBO_TOKEN from the\nenvironment (injected by the server); outside, pass --api and --token "
    "or\nset the same env vars.";

size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) prev[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); j++)
      cur[j] =
          std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Every candidate close to `word`, closest first: within two edits, or beginning with it. Case
// is ignored in the distance; a candidate that differs only in case stands alone ("-O" means
// "-o", not every one-letter flag).
std::vector<std::string> closeMatches(const std::string& word,
                                      const std::vector<std::string>& candidates) {
  std::vector<std::pair<size_t, std::string>> found;
  std::string folded = core::toLower(word);
  for (const auto& c : candidates) {
    size_t d = editDistance(folded, core::toLower(c));
    if (d == 0) return {c};
    bool prefix = word.size() >= 2 && c.starts_with(word);
    if (d <= 2 || prefix) found.emplace_back(prefix ? 0 : d, c);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [d, c] : found)
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  return out;
}

// " (did you mean a, b or c?)", or nothing without a suggestion.
std::string didYouMean(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  std::string list = names.back();
  if (names.size() > 1)
    list = fmt::format("{} or {}",
                       fmt::join(std::vector<std::string>(names.begin(), names.end() - 1), ", "),
                       names.back());
  return " (did you mean " + list + "?)";
}

bool isHidden(const CLI::App* app) {
  return app->get_group().empty();
}

std::vector<const CLI::App*> children(const CLI::App* app, bool withHidden = false) {
  std::vector<const CLI::App*> out;
  for (const CLI::App* c : app->get_subcommands([](const CLI::App*) { return true; }))
    if (withHidden || !isHidden(c)) out.push_back(c);
  return out;
}

// The deepest command chosen on the command line.
CLI::App* selected(CLI::App* root) {
  CLI::App* cur = root;
  while (true) {
    auto subs = cur->get_subcommands();
    if (subs.empty()) return cur;
    cur = subs.front();
  }
}

std::vector<std::string> flagNames(const CLI::App* app) {
  std::vector<std::string> names;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent())
    for (const CLI::Option* o : a->get_options()) {
      for (const auto& l : o->get_lnames()) names.push_back("--" + l);
      for (const auto& s : o->get_snames()) names.push_back("-" + s);
    }
  return names;
}

// The command paths below the command of the top level called `name`, one level down; empty
// when there is no such command.
using SubcommandsOf = std::function<std::vector<std::string>(const std::string& name)>;

// Explains an unexpected argument: an unknown command or flag, with a suggestion when one is
// close.
std::string explainExtras(CLI::App* at, const std::vector<std::string>& extras,
                          const std::string& fallback, const SubcommandsOf& subcommandsOf) {
  if (extras.empty()) return fallback;
  const std::string& first = extras.front();
  if (first.starts_with("-")) {
    std::string name = first.substr(0, first.find('='));
    return "unknown flag: " + name + didYouMean(closeMatches(name, flagNames(at)));
  }
  auto subs = children(at);
  if (subs.empty()) return fallback;
  std::vector<std::string> names;
  for (const CLI::App* c : subs) names.push_back(c->get_name());
  std::vector<std::string> quoted;
  for (const auto& m : closeMatches(first, names)) quoted.push_back(core::quote(m));
  // Two groups of the top level a letter apart (cluster, clusters): the word may be the other
  // one's command.
  if (quoted.empty() && at->get_parent() != nullptr && at->get_parent()->get_parent() == nullptr) {
    const std::string& mine = at->get_name();
    std::string other = mine.ends_with("s") ? mine.substr(0, mine.size() - 1) : mine + "s";
    for (const std::string& path : subcommandsOf(other))
      if (path == commandPath(at->get_parent()) + " " + other + " " + first)
        quoted.push_back("`" + path + "`");
  }
  return fmt::format("unknown command {} for \"{}\"", core::quote(first), commandPath(at)) +
         didYouMean(quoted);
}

// A help text that is only a list of words ("table or json", "bash, zsh or fish") names every
// value an option takes.
std::string choicesOf(const CLI::Option* o) {
  static const std::regex list(R"(^[\w-]+(, [\w-]+)* or [\w-]+$)");
  if (o == nullptr || !std::regex_match(o->get_description(), list)) return "";
  return " (" + o->get_description() + ")";
}

// Where a person who typed a command line wrongly reads how it is written.
std::string seeHelp(const CLI::App* at) {
  return fmt::format(". See '{} --help'.", commandPath(at));
}

// Rewrites "-x=value" for a one-letter flag into "--long=value", a form the parser knows.
std::vector<std::string> normaliseShortForms(const CLI::App& root, std::vector<std::string> args) {
  std::map<std::string, std::string> longOf;
  std::function<void(const CLI::App*)> walk = [&](const CLI::App* app) {
    for (const CLI::Option* o : app->get_options())
      if (!o->get_lnames().empty())
        for (const auto& s : o->get_snames()) longOf.emplace(s, o->get_lnames().front());
    for (const CLI::App* c : children(app, true)) walk(c);
  };
  walk(&root);
  for (auto& a : args) {
    if (a.size() > 3 && a[0] == '-' && a[1] != '-' && a[2] == '=') {
      if (auto it = longOf.find(a.substr(1, 1)); it != longOf.end())
        a = "--" + it->second + a.substr(2);
    }
  }
  return args;
}

// The command a command line names, and how many of its words before any "--" are arguments:
// the parser's own reading of command words, flag values and arguments, done ahead of it.
struct CommandLine {
  CLI::App* command = nullptr;
  size_t arguments = 0;
  bool help = false;     // -h or --help
  bool version = false;  // -v or --version
};

// The flag `word` names, looked up on `app` and the commands above it, and whether its value is
// already inside the word ("--name=value", "-cvalue").
std::pair<const CLI::Option*, bool> flagOf(const CLI::App* app, const std::string& word) {
  std::string name = word;
  bool attached = false;
  if (word.starts_with("--")) {
    if (auto eq = word.find('='); eq != std::string::npos)
      name = word.substr(0, eq), attached = true;
  } else if (word.size() > 2) {
    name = word.substr(0, 2);
    attached = true;
  }
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent())
    if (const CLI::Option* o = a->get_option_no_throw(name)) return {o, attached};
  return {nullptr, attached};
}

CommandLine readCommandLine(CLI::App* root, const std::vector<std::string>& words) {
  CommandLine line{root, 0};
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w == "--") {
      line.arguments += words.size() - i - 1;
      break;
    }
    if (w.size() > 1 && w[0] == '-') {
      auto [flag, attached] = flagOf(line.command, w);
      // A command's own flag of the same name (bundle create --version) is not these.
      if (flag != nullptr && !attached) {
        for (const CLI::App* a = line.command; a != nullptr; a = a->get_parent()) {
          if (flag == a->get_help_ptr()) line.help = true;
          if (flag == a->get_version_ptr()) line.version = true;
        }
      }
      if (flag != nullptr && !attached &&
          std::min(flag->get_type_size_min(), flag->get_items_expected_min()) > 0)
        i++;  // its value
      continue;
    }
    if (line.arguments == 0) {
      CLI::App* next = nullptr;
      for (CLI::App* c : line.command->get_subcommands([](CLI::App*) { return true; }))
        if (c->check_name(w)) next = c;
      if (next != nullptr) {
        line.command = next;
        continue;
      }
    }
    line.arguments++;
  }
  return line;
}

// How many arguments `app` takes at most.
size_t argumentCapacity(const CLI::App* app) {
  size_t n = 0;
  for (const CLI::Option* o :
       app->get_options([](const CLI::Option* o) { return o->get_positional(); }))
    n += static_cast<size_t>(std::max(o->get_items_expected_max(), 0));
  return n;
}

// Arguments a command does not take, each quoted.
std::string notExpected(const std::vector<std::string>& extras) {
  std::vector<std::string> quoted;
  for (const auto& e : extras) quoted.push_back(core::quote(e));
  return fmt::format("unexpected argument{} {}", extras.size() == 1 ? "" : "s",
                     fmt::join(quoted, " "));
}

// The parser's complaints in the words the rest of the program uses. The parser's own texts
// name the flag first ("--api: 1 required TEXT missing", "Could not convert: --limit = abc").
std::string parseErrorText(const CLI::ParseError& e, const CLI::App* at) {
  std::string text = e.what();
  static const std::regex missingValue(R"(^(-[^:]+): \d+ required \S+ missing$)");
  static const std::regex notConverted(R"(^Could not convert: (\S+) = (.*)$)");
  static const std::regex invalid(R"(^(-[^:\s]+): (.*)$)");
  static const std::regex required(R"(^(\S+) is required$)");
  std::smatch m;
  if (std::regex_match(text, m, missingValue))
    return "flag needs an argument: " + m[1].str() + choicesOf(flagOf(at, m[1].str()).first);
  if (std::regex_match(text, m, notConverted))
    return fmt::format("invalid value {} for {}: not a number", core::quote(m[2].str()),
                       m[1].str());
  if (dynamic_cast<const CLI::ValidationError*>(&e) != nullptr &&
      std::regex_match(text, m, invalid))
    return fmt::format("invalid value for {}: {}", m[1].str(), m[2].str());
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
      std::regex_match(text, m, required) && !m[1].str().starts_with("-"))
    return fmt::format("missing argument <{}>{}", m[1].str(),
                       choicesOf(at->get_option_no_throw(m[1].str())));
  return text;
}

}  // namespace

std::string errorLine(const core::Error& err) {
  const std::string& text = err.text();
  const auto& causes = err.causes();
  if (causes.size() > 1) {
    std::string joined;
    for (const auto& c : causes) joined += (joined.empty() ? "" : "\n") + c.text();
    if (joined == text) {
      std::string out;
      for (const auto& c : causes) out += (out.empty() ? "" : "\n") + errorLine(c);
      return out;
    }
  }
  if (causes.size() == 1 && !causes.front().text().empty()) {
    if (auto at = text.find(causes.front().text()); at != std::string::npos) {
      std::string_view after = std::string_view(text).substr(at + causes.front().text().size());
      std::string tail;
      // A sentinel followed by a paragraph of advice is laid out in lines on purpose.
      if (causes.front().sentinel() != nullptr && after.find("\n\n") != std::string_view::npos) {
        for (const std::string& line : core::split(after, '\n'))
          tail += (tail.empty() ? "" : "\n") + core::escapeControls(line);
      } else {
        tail = core::escapeControls(after);
      }
      return core::escapeControls(std::string_view(text).substr(0, at)) +
             errorLine(causes.front()) + tail;
    }
  }
  return core::escapeControls(text);
}

namespace {

void addVersionCommand(CLI::App& root, Cli& cli, Registry& reg) {
  auto* cmd = root.add_subcommand("version", "Print the CLI version");
  reg.on(cmd, [&cli] {
    cli.warn(fmt::format("jelbo {}\n", kVersion));
    return core::Status();
  });
}

void addHelpCommand(CLI::App& root, Cli& cli, Registry& reg) {
  auto* cmd = root.add_subcommand("help", "Help about any command");
  reg.use[cmd] = "help [command]";
  // Everything after "help" is the path of the command to explain, even words that name
  // commands, so execute() hands those words over before the parser sees them.
  cmd->allow_extras();
  reg.on(cmd, [&root, &cli, &reg]() -> core::Status {
    const std::vector<std::string>& path = cli.helpPath;
    const CLI::App* at = &root;
    for (const auto& name : path) {
      const CLI::App* next = nullptr;
      for (const CLI::App* c : children(at, true))
        if (c->get_name() == name) next = c;
      if (next == nullptr)
        return core::fail(core::errorf("unknown help topic \"{}\"", fmt::join(path, " ")));
      at = next;
    }
    return cli.say(helpText(at, reg, helpWidth(cli)));
  });
}

void addCompletion(CLI::App& root, Cli& cli, Registry& reg) {
  addCompletionCommands(root, cli, reg, resolveCredentials);
}

// The commands of the top level and what adds each to the tree, in the order the tree lists
// them. One function may add several (login and logout); it is called once.
struct TopCommand {
  std::string_view name;
  void (*add)(CLI::App&, Cli&, Registry&);
};

constexpr TopCommand kTopCommands[] = {
    {"cluster", addClusterInstallCommands},
    {"exec", addExecCommand},
    {"login", addLoginCommands},
    {"logout", addLoginCommands},
    {"whoami", addInfoCommands},
    {"status", addInfoCommands},
    {"can-i", addInfoCommands},
    {"clusters", addClusterCommands},
    {"agents", addAgentsCommands},
    {"import", addImportCommands},
    {"test", addTestCommands},
    {"runner", addRunnerCommands},
    {"bundle", addBundleCommands},
    {"__test-agent", addTestAgentCommands},
    {"version", addVersionCommand},
    {"help", addHelpCommand},
    {"completion", addCompletion},
    {kCompleteCommand, addCompletion},
    {"__man", addManCommand},
};

// The entry of the command of the top level called `name`, if there is one.
const TopCommand* topCommand(std::string_view name) {
  for (const TopCommand& c : kTopCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// The root and its own flags, without a command.
std::unique_ptr<CLI::App> newBareRoot(Cli& cli) {
  auto root = std::make_unique<CLI::App>("jelbo — GitOps platform CLI", "jelbo");
  root->footer(kLong);
  root->fallthrough();
  root->set_help_flag("-h,--help", "help for this command");
  root->set_version_flag("-v,--version", fmt::format("jelbo version {}", kVersion),
                         "version for jelbo");
  cli.apiURL = core::getenvOr(cli.env, "JELBO_API_URL");
  cli.token = core::getenvOr(cli.env, "JELBO_TOKEN");
  root->add_option("--api", cli.apiURL, "API base URL (env JELBO_API_URL)");
  root->add_option("--token", cli.token, "bearer token (env JELBO_TOKEN)");
  return root;
}

// The names of some commands of the top level; none: all of them.
using TopNames = std::optional<std::vector<std::string_view>>;

// Adds the commands of the top level in `only`, with everything below them.
void addTopCommands(CLI::App& root, Cli& cli, Registry& reg, const TopNames& only) {
  std::vector<void (*)(CLI::App&, Cli&, Registry&)> added;
  for (const TopCommand& c : kTopCommands) {
    if (only && std::find(only->begin(), only->end(), c.name) == only->end()) continue;
    if (std::find(added.begin(), added.end(), c.add) != added.end()) continue;
    added.push_back(c.add);
    c.add(root, cli, reg);
  }
}

// The rules every command of the tree follows, applied once its commands are in.
void finishTree(CLI::App& root) {
  // A command's long help is its own: one that was given none does not show the text it copied
  // from its parent when it was added (children first, while the parents still hold theirs).
  std::function<void(CLI::App*)> ownFooters = [&](CLI::App* app) {
    for (CLI::App* c : app->get_subcommands([](CLI::App*) { return true; })) {
      ownFooters(c);
      if (c->get_footer() == app->get_footer()) c->footer("");
    }
  };
  ownFooters(&root);
  // A flag that takes one value may be given again: the last one counts, as scripts that append
  // to a command line expect.
  std::function<void(CLI::App*)> lastWins = [&](CLI::App* app) {
    for (CLI::Option* o : app->get_options([](const CLI::Option*) { return true; }))
      if (o->get_items_expected_max() <= 1 &&
          o->get_multi_option_policy() == CLI::MultiOptionPolicy::Throw)
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    for (CLI::App* c : app->get_subcommands([](CLI::App*) { return true; })) lastWins(c);
  };
  lastWins(&root);
  // Every command accepts the global flags after its own name too. A command line names one
  // command: once a command is chosen, a later word that names another command is an argument
  // like any other, and the chosen command's argument rule accepts or refuses it.
  std::function<void(CLI::App*)> fall = [&](CLI::App* app) {
    app->require_subcommand(0, 1);
    for (CLI::App* c : app->get_subcommands([](CLI::App*) { return true; })) {
      c->fallthrough();
      fall(c);
    }
  };
  fall(&root);
  // A flag takes one value each time it is used, never the words after it: those are the
  // command's arguments. Repeatable flags are given once per value.
  std::function<void(CLI::App*)> oneValue = [&](CLI::App* app) {
    for (CLI::Option* o : app->get_options([](const CLI::Option*) { return true; }))
      if (o->nonpositional()) o->allow_extra_args(false);
    for (CLI::App* c : app->get_subcommands([](CLI::App*) { return true; })) oneValue(c);
  };
  oneValue(&root);
}

// Where the first command word of `words` is: the first word before any "--" that is neither
// one of the root's flags nor a value of one.
std::optional<size_t> firstCommandWord(const CLI::App& root,
                                       const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w == "--") return std::nullopt;
    if (w.size() > 1 && w[0] == '-') {
      auto [flag, attached] = flagOf(&root, w);
      if (flag != nullptr && !attached &&
          std::min(flag->get_type_size_min(), flag->get_items_expected_min()) > 0)
        i++;  // its value
      continue;
    }
    return i;
  }
  return std::nullopt;
}

// The commands of the top level a command line needs in the tree: the one it names, with
// everything below it; for `help` and a completion, also the command they are about. What shows
// the top level itself (the root's help, completing the first word, the help of a name that is
// not there, a suggestion for a mistyped command, manual pages) needs all of them; the version
// line needs none.
TopNames commandsNeeded(CLI::App& bare, const std::vector<std::string>& args) {
  std::optional<size_t> at = firstCommandWord(bare, args);
  if (!at) {
    CommandLine line = readCommandLine(&bare, args);
    if (line.version && !line.help) return std::vector<std::string_view>{};
    return std::nullopt;
  }
  const TopCommand* named = topCommand(args[*at]);
  if (named == nullptr || named->name == "__man") return std::nullopt;
  if (named->name == "help") {
    // The words right after a leading "help" are the path it explains.
    const TopCommand* topic = *at == 0 && args.size() > 1 ? topCommand(args[1]) : nullptr;
    if (topic == nullptr) return std::nullopt;
    return std::vector<std::string_view>{named->name, topic->name};
  }
  if (named->name == kCompleteCommand) {
    // The words being completed follow a "--"; the last is the one being typed.
    auto dash = std::find(args.begin(), args.end(), "--");
    if (dash == args.end() || args.end() - dash < 3) return std::nullopt;
    std::vector<std::string> typed(dash + 1, args.end() - 1);
    std::optional<size_t> of = firstCommandWord(bare, typed);
    const TopCommand* completed = of ? topCommand(typed[*of]) : nullptr;
    if (completed == nullptr || completed->name == "help") return std::nullopt;
    return std::vector<std::string_view>{named->name, completed->name};
  }
  return std::vector<std::string_view>{named->name};
}

}  // namespace

std::unique_ptr<CLI::App> newRootCmd(Cli& cli, Registry& reg) {
  auto root = newBareRoot(cli);
  addTopCommands(*root, cli, reg, std::nullopt);
  finishTree(*root);
  return root;
}

std::unique_ptr<CLI::App> newRootCmd(Cli& cli, Registry& reg,
                                     const std::vector<std::string>& args) {
  auto root = newBareRoot(cli);
  addTopCommands(*root, cli, reg, commandsNeeded(*root, args));
  finishTree(*root);
  return root;
}

void resolveCredentials(Cli& cli) {
  if (!cli.token.empty() && !cli.apiURL.empty()) return;
  auto store = cli.store();
  if (!store) return;
  auto [token, profile] = (*store)->Load(cli.apiURL);
  if (!token) return;
  cli.webURL = profile.web;
  if (cli.token.empty()) {
    cli.token = *token;
    cli.tokenStored = true;
  }
  if (cli.apiURL.empty()) cli.apiURL = profile.server;
}

std::string signInHint(const Cli& cli, const core::Error& err) {
  std::string login = "`jelbo login`";
  if (!cli.apiURL.empty()) {
    auto server = credstore::NormalizeServer(cli.apiURL);
    login = fmt::format("`jelbo login --server {}`", server ? *server : cli.apiURL);
  }
  if (core::is(err, api::ErrAPIURLNotSet)) return "; run `jelbo login` to sign in";
  const auto* refused = core::as<api::APIError>(err);
  if (refused == nullptr || refused->Status != 401) return "";
  if (cli.token.empty()) return fmt::format("; run {} to sign in", login);
  // A token from the environment wins over any sign-in, so signing in again alone would not help.
  if (!cli.tokenStored && cli.token == core::getenvOr(cli.env, "JELBO_TOKEN"))
    return fmt::format(
        "; JELBO_TOKEN holds a token the server does not accept: set a valid one, or unset it and "
        "run {}",
        login);
  if (!cli.tokenStored)
    return fmt::format("; pass a valid --token, or leave it out and run {}", login);
  return fmt::format("; run {} to sign in again", login);
}

namespace {

int executeTree(const std::vector<std::string>& rawArgs, Cli& cli) {
  Registry reg;
  std::unique_ptr<CLI::App> root = newRootCmd(cli, reg, rawArgs);

  auto printError = [&](const std::string& text) {
    cli.warn("error: " + core::escapeControls(text) + "\n");
  };

  // "--" ends the flags. The words after it are arguments of the command named before it, or,
  // for a command that runs another one (exec), that command's own words.
  auto dash = std::find(rawArgs.begin(), rawArgs.end(), "--");
  std::vector<std::string> args =
      normaliseShortForms(*root, std::vector<std::string>(rawArgs.begin(), dash));
  if (dash != rawArgs.end()) {
    std::vector<std::string> after(dash + 1, rawArgs.end());
    CommandLine line = readCommandLine(root.get(), args);
    if (reg.takesDashArgs[line.command]) {
      cli.sawDash = true;
      cli.dashArgs = std::move(after);
    } else {
      size_t room = argumentCapacity(line.command);
      room = room > line.arguments ? room - line.arguments : 0;
      if (after.size() > room) {
        printError(notExpected(std::vector<std::string>(after.begin() + static_cast<long>(room),
                                                        after.end())) +
                   seeHelp(line.command));
        return 1;
      }
      args.push_back("--");
      args.insert(args.end(), after.begin(), after.end());
    }
  }
  if (!args.empty() && args.front() == "help") {
    for (auto it = args.begin() + 1; it != args.end() && !it->starts_with("-");)
      cli.helpPath.push_back(*it), it = args.erase(it);
  }
  // Help and the version line are answered here, ahead of the parser, which reports them by
  // throwing: a static program's first exception sorts the unwind tables of the whole
  // executable, which costs more than everything else a start does.
  if (CommandLine line = readCommandLine(root.get(), args); line.help || line.version) {
    if (line.help)
      (void)cli.say(helpText(line.command, reg, helpWidth(cli)));
    else
      (void)cli.say(fmt::format("jelbo version {}\n", kVersion));
    return 0;
  }
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    root->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    (void)cli.say(helpText(selected(root.get()), reg, helpWidth(cli)));
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    (void)cli.say(helpText(selected(root.get()), reg, helpWidth(cli)));
    return 0;
  } catch (const CLI::CallForVersion& e) {
    (void)cli.say(std::string(e.what()) + "\n");
    return 0;
  } catch (const CLI::ExtrasError& e) {
    // Report the unexpected argument that came first on the command line.
    std::vector<std::string> extras = root->remaining(true);
    std::erase(extras, "--");
    std::stable_sort(extras.begin(), extras.end(), [&](const std::string& a, const std::string& b) {
      return std::find(args.begin(), args.end(), a) < std::find(args.begin(), args.end(), b);
    });
    CLI::App* at = selected(root.get());
    // The tree holds the branch the command line named; another one is built only to be looked
    // at here.
    SubcommandsOf subcommandsOf = [&](const std::string& name) {
      std::vector<std::string> paths;
      const TopCommand* top = topCommand(name);
      if (top == nullptr) return paths;
      Cli scratchCli;
      scratchCli.env = cli.env;
      Registry scratchReg;
      auto scratch = newBareRoot(scratchCli);
      top->add(*scratch, scratchCli, scratchReg);
      for (const CLI::App* group : children(scratch.get()))
        if (group->get_name() == name)
          for (const CLI::App* c : children(group)) paths.push_back(commandPath(c));
      return paths;
    };
    printError(explainExtras(at, extras, notExpected(extras), subcommandsOf) + seeHelp(at));
    return 1;
  } catch (const CLI::ParseError& e) {
    CLI::App* at = selected(root.get());
    printError(parseErrorText(e, at) + seeHelp(at));
    return 1;
  }

  CLI::App* leaf = selected(root.get());
  auto handler = reg.handlers.find(leaf);
  if (handler == reg.handlers.end()) {
    (void)cli.say(helpText(leaf, reg, helpWidth(cli)));
    return 0;
  }
  if (cli.sawDash && !reg.takesDashArgs[leaf] && !cli.dashArgs.empty()) {
    printError(fmt::format("unexpected arguments after \"--\": {}", fmt::join(cli.dashArgs, " ")) +
               seeHelp(leaf));
    return 1;
  }

  // The version and help use neither the platform nor the account: the credential store is not
  // read for them.
  bool offline = leaf->get_parent() == root.get() &&
                 (leaf->get_name() == "version" || leaf->get_name() == "help");
  if (!offline) resolveCredentials(cli);
  core::Status st = handler->second();
  if (st) return 0;
  if (const auto* exit = core::as<core::ExitStatus>(st.error())) return exit->code;
  // The reader went away (`| head`): nothing is wrong with the command, and nobody is left to
  // read a complaint about it.
  if (core::is(st.error(), ErrOutputClosed) || cli.outputClosed()) return kOutputClosedStatus;
  cli.warn("error: " + errorLine(st.error()) + signInHint(cli, st.error()) + "\n");
  if (const auto* exit = core::as<ErrorExit>(st.error())) return exit->code;
  return 1;
}

}  // namespace

int execute(const std::vector<std::string>& args, Cli& cli) {
  // Whatever escapes a command still ends in the one error line, never in an abort.
  try {
    return executeTree(args, cli);
  } catch (const std::exception& e) {
    cli.warn("error: " + core::escapeControls(e.what()) + "\n");
  } catch (...) {
    cli.warn("error: an unknown failure\n");
  }
  return 1;
}

}  // namespace jelbo::cmd
