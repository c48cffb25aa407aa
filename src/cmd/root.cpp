#include "cmd/root.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <ostream>

#include "cmd/groups.hpp"
#include "cmd/help.hpp"
#include "core/strings.hpp"
#include "credstore/store.hpp"

namespace jelbo::cmd {

namespace {

constexpr const char* kLong =
    "jelbo is the GitOps platform CLI.\n\nInside cluster shell pods it reads JELBO_API_URL and "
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

// The closest of `candidates` to `word`, or empty when none is close.
std::string closest(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  size_t bestDist = 3;
  for (const auto& c : candidates) {
    size_t d = editDistance(word, c);
    if (d < bestDist || (c.starts_with(word) && word.size() >= 2 && best.empty())) {
      best = c;
      bestDist = std::min(d, bestDist);
    }
  }
  return best;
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

// Explains an unexpected argument: an unknown command or flag, with a suggestion when one is
// close.
std::string explainExtras(CLI::App* at, const std::vector<std::string>& extras,
                          const std::string& fallback) {
  if (extras.empty()) return fallback;
  const std::string& first = extras.front();
  if (first.starts_with("-")) {
    std::string name = first.substr(0, first.find('='));
    std::string msg = "unknown flag: " + name;
    if (auto s = closest(name, flagNames(at)); !s.empty()) msg += " (did you mean " + s + "?)";
    return msg;
  }
  auto subs = children(at);
  if (subs.empty()) return fallback;
  std::vector<std::string> names;
  for (const CLI::App* c : subs) names.push_back(c->get_name());
  std::string msg = fmt::format("unknown command \"{}\" for \"{}\"", first, commandPath(at));
  if (auto s = closest(first, names); !s.empty()) msg += fmt::format(" (did you mean \"{}\"?)", s);
  return msg;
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
    if (w.size() > 1 && w[0] == '-') {
      auto [flag, attached] = flagOf(line.command, w);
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

// The parser's wording for arguments a command does not take.
std::string notExpected(const std::vector<std::string>& extras) {
  return fmt::format("The following argument{} not expected: {}",
                     extras.size() == 1 ? " was" : "s were", fmt::join(extras, " "));
}

void addVersionCommand(CLI::App& root, Cli& cli, Registry& reg) {
  auto* cmd = root.add_subcommand("version", "Print the CLI version");
  reg.on(cmd, [&cli] {
    cli.warn(fmt::format("jelbo {}\n", kVersion));
    return core::Status();
  });
}

void addHelpCommand(CLI::App& root, Cli& cli, Registry& reg) {
  auto* cmd = root.add_subcommand("help", "Help about any command");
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
    return cli.say(helpText(at, reg));
  });
}

void addCompletionCommand(CLI::App& root, Cli& cli, Registry& reg) {
  auto* cmd = root.add_subcommand("completion", "Generate the autocompletion script for a shell");
  auto shell = std::make_shared<std::string>();
  cmd->add_option("shell", *shell, "bash, zsh or fish")->required();
  cmd->footer(
      "Load it in the current shell, for example:\n  source <(jelbo completion bash)\n  jelbo "
      "completion fish | source");
  reg.on(cmd, [&root, &cli, shell]() -> core::Status {
    return cli.say(TRY(completionScript(root, *shell)));
  });
}

}  // namespace

std::unique_ptr<CLI::App> newRootCmd(Cli& cli, Registry& reg) {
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

  addClusterInstallCommands(*root, cli, reg);
  addExecCommand(*root, cli, reg);
  addLoginCommands(*root, cli, reg);
  addInfoCommands(*root, cli, reg);
  addClusterCommands(*root, cli, reg);
  addAgentsCommands(*root, cli, reg);
  addImportCommands(*root, cli, reg);
  addTestCommands(*root, cli, reg);
  addRunnerCommands(*root, cli, reg);
  addTestAgentCommands(*root, cli, reg);
  addVersionCommand(*root, cli, reg);
  addHelpCommand(*root, cli, reg);
  addCompletionCommand(*root, cli, reg);
  addManCommand(*root, cli, reg);

  // A command's long help is its own: one that was given none does not show the text it copied
  // from its parent when it was added (children first, while the parents still hold theirs).
  std::function<void(CLI::App*)> ownFooters = [&](CLI::App* app) {
    for (CLI::App* c : app->get_subcommands([](CLI::App*) { return true; })) {
      ownFooters(c);
      if (c->get_footer() == app->get_footer()) c->footer("");
    }
  };
  ownFooters(root.get());
  // A flag that takes one value may be given again: the last one counts, as scripts that append
  // to a command line expect.
  std::function<void(CLI::App*)> lastWins = [&](CLI::App* app) {
    for (CLI::Option* o : app->get_options([](const CLI::Option*) { return true; }))
      if (o->get_items_expected_max() <= 1 &&
          o->get_multi_option_policy() == CLI::MultiOptionPolicy::Throw)
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    for (CLI::App* c : app->get_subcommands([](CLI::App*) { return true; })) lastWins(c);
  };
  lastWins(root.get());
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
  fall(root.get());
  // A flag takes one value each time it is used, never the words after it: those are the
  // command's arguments. Repeatable flags are given once per value.
  std::function<void(CLI::App*)> oneValue = [&](CLI::App* app) {
    for (CLI::Option* o : app->get_options([](const CLI::Option*) { return true; }))
      if (o->nonpositional()) o->allow_extra_args(false);
    for (CLI::App* c : app->get_subcommands([](CLI::App*) { return true; })) oneValue(c);
  };
  oneValue(root.get());
  return root;
}

void resolveCredentials(Cli& cli) {
  if (!cli.token.empty() && !cli.apiURL.empty()) return;
  auto store = cli.store();
  if (!store) return;
  auto [token, profile] = (*store)->Load(cli.apiURL);
  if (!token) return;
  cli.webURL = profile.web;
  if (cli.token.empty()) cli.token = *token;
  if (cli.apiURL.empty()) cli.apiURL = profile.server;
}

int execute(const std::vector<std::string>& rawArgs, Cli& cli) {
  Registry reg;
  std::unique_ptr<CLI::App> root = newRootCmd(cli, reg);

  auto printError = [&](const std::string& text) { cli.warn("error: " + text + "\n"); };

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
        printError(notExpected(
            std::vector<std::string>(after.begin() + static_cast<long>(room), after.end())));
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
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    root->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    (void)cli.say(helpText(selected(root.get()), reg));
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    (void)cli.say(helpText(selected(root.get()), reg));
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
    printError(explainExtras(selected(root.get()), extras, notExpected(extras)));
    return 1;
  } catch (const CLI::ParseError& e) {
    printError(e.what());
    return 1;
  }

  CLI::App* leaf = selected(root.get());
  auto handler = reg.handlers.find(leaf);
  if (handler == reg.handlers.end()) {
    (void)cli.say(helpText(leaf, reg));
    return 0;
  }
  if (cli.sawDash && !reg.takesDashArgs[leaf] && !cli.dashArgs.empty()) {
    printError(fmt::format("unexpected arguments after \"--\": {}", fmt::join(cli.dashArgs, " ")));
    return 1;
  }

  resolveCredentials(cli);
  core::Status st = handler->second();
  if (st) return 0;
  if (const auto* exit = core::as<core::ExitStatus>(st.error())) return exit->code;
  printError(st.error().text());
  return 1;
}

core::Result<std::string> completionScript(const CLI::App& root, const std::string& shell) {
  struct Node {
    std::string path;  // command words after the program name
    const CLI::App* app;
  };
  std::vector<Node> nodes;
  std::function<void(const CLI::App*, const std::string&)> walk = [&](const CLI::App* app,
                                                                      const std::string& path) {
    nodes.push_back({path, app});
    for (const CLI::App* c : children(app))
      walk(c, path.empty() ? c->get_name() : path + " " + c->get_name());
  };
  walk(&root, "");
  auto words = [&](const CLI::App* app) {
    std::vector<std::string> w;
    for (const CLI::App* c : children(app)) w.push_back(c->get_name());
    for (const auto& f : flagNames(app))
      if (f.starts_with("--")) w.push_back(f);
    return w;
  };

  std::string out;
  if (shell == "bash" || shell == "zsh") {
    if (shell == "zsh") out += "#compdef jelbo\nautoload -U +X bashcompinit && bashcompinit\n";
    out +=
        "# jelbo completion\n_jelbo() {\n  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" w\n";
    out +=
        "  for w in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n    case \"${path:+$path }$w\" in\n";
    std::string known;
    for (const auto& n : nodes)
      if (!n.path.empty()) known += (known.empty() ? "" : "|") + core::quote(n.path);
    if (!known.empty()) out += "      " + known + ") path=\"${path:+$path }$w\" ;;\n";
    out += "    esac\n  done\n  local words\n  case \"$path\" in\n";
    for (const auto& n : nodes)
      out += fmt::format("    {}) words={} ;;\n", core::quote(n.path),
                         core::quote(fmt::format("{}", fmt::join(words(n.app), " "))));
    out +=
        "  esac\n  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n}\ncomplete -F _jelbo jelbo\n";
    return out;
  }
  if (shell == "fish") {
    out += "# jelbo completion\ncomplete -c jelbo -f\n";
    for (const auto& n : nodes) {
      std::string cond;
      if (n.path.empty()) {
        cond = "__fish_use_subcommand";
      } else {
        // The last word of the path has been typed and none of its children yet.
        std::string childList;
        for (const CLI::App* c : children(n.app)) childList += " " + c->get_name();
        auto last =
            n.path.substr(n.path.rfind(' ') == std::string::npos ? 0 : n.path.rfind(' ') + 1);
        cond = "__fish_seen_subcommand_from " + last;
        if (!childList.empty()) cond += "; and not __fish_seen_subcommand_from" + childList;
      }
      for (const CLI::App* c : children(n.app))
        out += fmt::format("complete -c jelbo -n {} -a {} -d {}\n", core::quote(cond),
                           c->get_name(), core::quote(c->get_description()));
      for (const CLI::Option* o : n.app->get_options())
        for (const auto& l : o->get_lnames())
          out += fmt::format("complete -c jelbo -n {} -l {} -d {}\n", core::quote(cond), l,
                             core::quote(o->get_description()));
    }
    return out;
  }
  return core::fail(core::errorf("unsupported shell \"{}\" (bash, zsh or fish)", shell));
}

}  // namespace jelbo::cmd
