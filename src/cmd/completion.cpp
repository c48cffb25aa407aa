// completion and the hidden entry point its scripts call.
#include "cmd/completion.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <set>

#include "cmd/clusters.hpp"
#include "core/strings.hpp"

namespace jelbo::cmd {

namespace {

// A lookup on the platform must never hold up the shell.
constexpr auto kLookupLimit = std::chrono::seconds(2);

bool isHidden(const CLI::App* app) {
  return app->get_group().empty();
}

std::vector<const CLI::App*> visibleChildren(const CLI::App* app) {
  std::vector<const CLI::App*> out;
  for (const CLI::App* c : app->get_subcommands([](const CLI::App*) { return true; }))
    if (!isHidden(c)) out.push_back(c);
  return out;
}

bool takesValue(const CLI::Option* o) {
  return std::min(o->get_type_size_min(), o->get_items_expected_min()) > 0;
}

// The flag `word` names on `app` or a command above it, and the value inside the word, if any
// ("--name=value", "-cvalue").
std::pair<const CLI::Option*, std::optional<std::string>> flagOf(const CLI::App* app,
                                                                 const std::string& word) {
  std::string name = word;
  std::optional<std::string> attached;
  if (word.starts_with("--")) {
    if (auto eq = word.find('='); eq != std::string::npos)
      name = word.substr(0, eq), attached = word.substr(eq + 1);
  } else if (word.size() > 2) {
    name = word.substr(0, 2);
    attached = word.substr(2);
  }
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent())
    if (const CLI::Option* o = a->get_option_no_throw(name)) return {o, attached};
  return {nullptr, attached};
}

std::string path(const CLI::App* app) {
  std::string out;
  for (const CLI::App* a = app; a != nullptr && a->get_parent() != nullptr; a = a->get_parent())
    out = out.empty() ? a->get_name() : a->get_name() + " " + out;
  return out;
}

// The command line read up to the word being typed.
struct Line {
  const CLI::App* command = nullptr;
  size_t arguments = 0;
  std::set<std::string> usedFlags;        // every name of every flag given
  const CLI::Option* awaiting = nullptr;  // the last word is a flag still waiting for its value
  bool afterDash = false;
  std::optional<std::string> api, token;  // given on the line itself
  std::vector<std::string> args;          // the command's arguments so far
};

Line readLine(const CLI::App* root, const std::vector<std::string>& words) {
  Line line{root};
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    if (line.afterDash) {
      line.arguments++;
      line.args.push_back(w);
      continue;
    }
    if (w == "--") {
      line.afterDash = true;
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      auto [flag, attached] = flagOf(line.command, w);
      if (flag == nullptr) continue;
      for (const auto& l : flag->get_lnames()) line.usedFlags.insert("--" + l);
      for (const auto& s : flag->get_snames()) line.usedFlags.insert("-" + s);
      if (!takesValue(flag)) continue;
      std::optional<std::string> value = attached;
      if (!value) {
        if (i + 1 == words.size()) {
          line.awaiting = flag;
          continue;
        }
        value = words[++i];
      }
      if (flag->check_lname("api")) line.api = value;
      if (flag->check_lname("token")) line.token = value;
      continue;
    }
    if (line.arguments == 0) {
      const CLI::App* next = nullptr;
      for (const CLI::App* c : line.command->get_subcommands([](const CLI::App*) { return true; }))
        if (c->check_name(w)) next = c;
      if (next != nullptr) {
        line.command = next;
        continue;
      }
    }
    line.arguments++;
    line.args.push_back(w);
  }
  return line;
}

// A word as the shell will read it once the line runs: quotes removed and backslash escapes
// undone, a quote still open at the end (the word being typed) included.
std::string unquote(const std::string& word) {
  std::string out;
  char open = 0;
  for (size_t i = 0; i < word.size(); i++) {
    char c = word[i];
    if (open == '\'') {
      if (c == '\'')
        open = 0;
      else
        out += c;
    } else if (open == '"') {
      if (c == '"') {
        open = 0;
      } else if (c == '\\' && i + 1 < word.size() &&
                 std::string_view("\"\\$`").find(word[i + 1]) != std::string_view::npos) {
        out += word[++i];
      } else {
        out += c;
      }
    } else if (c == '\'' || c == '"') {
      open = c;
    } else if (c == '\\' && i + 1 < word.size()) {
      out += word[++i];
    } else if (c != '\\') {
      out += c;
    }
  }
  return out;
}

// What a flag's value is, when it is a path.
Paths flagPaths(const CLI::App* command, const CLI::Option* flag) {
  for (const char* name : {"kubeconfig", "gateway-ca-file", "snapshot-keys-file", "model-key-file",
                           "manifest-key-file", "test-agent-binary", "values"})
    if (flag->check_lname(name)) return Paths::Files;
  for (const char* name : {"dir", "out"})
    if (flag->check_lname(name)) return Paths::Directories;
  if (path(command) == "bundle create" && flag->check_lname("output")) return Paths::Files;
  return Paths::None;
}

// Whether an argument of `command` at `index` is a path.
Paths argumentPaths(const CLI::App* command, size_t index, bool afterDash) {
  std::string where = path(command);
  if (afterDash) return where == "exec" ? Paths::Files : Paths::None;
  if (index != 0) return Paths::None;
  if (where == "test preset put" || where == "bundle push" || where == "bundle toolchains")
    return Paths::Files;
  return Paths::None;
}

// Names the platform holds, asked for only with a token and never for longer than the limit.
class Lookups {
 public:
  explicit Lookups(Cli& cli) : cli_(cli) {}

  std::vector<Candidate> clusterNames() {
    std::vector<Candidate> out;
    if (auto all = clusters())
      for (const auto& c : *all) out.push_back({c.name, displayedStatus(c)});
    return out;
  }
  std::vector<Candidate> clusterIDs() {
    std::vector<Candidate> out;
    if (auto all = clusters())
      for (const auto& c : *all) out.push_back({c.id, c.name});
    return out;
  }
  std::vector<Candidate> deployments() {
    std::vector<Candidate> out;
    if (!ready()) return out;
    if (auto all = cli_.client().ListDeployments(ctx_))
      for (const auto& d : *all) out.push_back({d.name, ""});
    return out;
  }
  // The pods of a deployment given by name or id.
  std::vector<Candidate> pods(const std::string& deployment) {
    std::vector<Candidate> out;
    if (!ready()) return out;
    auto found = cli_.client().FindDeployment(ctx_, deployment);
    if (!found || !*found) return out;
    if (auto all = cli_.client().ListPods(ctx_, (*found)->id))
      for (const auto& p : *all) out.push_back({p.name, p.status});
    return out;
  }
  // Suites by name, or as app/suite where two apps have a suite of that name.
  std::vector<Candidate> suites() {
    std::vector<Candidate> out;
    if (!ready()) return out;
    auto all = cli_.client().GetTestWorkspace(ctx_);
    if (!all) return out;
    std::map<std::string, int> seen;
    for (const auto& s : *all) seen[core::toLower(s.suite.name)]++;
    for (const auto& s : *all) {
      bool shared = seen[core::toLower(s.suite.name)] > 1;
      out.push_back({shared ? s.appName + "/" + s.suite.name : s.suite.name, s.appName});
    }
    return out;
  }
  std::vector<Candidate> presetKeys() {
    std::vector<Candidate> out;
    if (!ready()) return out;
    if (auto all = cli_.client().ListTestPresets(ctx_))
      for (const auto& p : *all) out.push_back({p.key, p.name});
    return out;
  }

 private:
  bool ready() {
    if (cli_.token.empty()) return false;
    if (!started_) {
      started_ = true;
      ctx_ = cli_.ctx.withTimeout(kLookupLimit);
    }
    return true;
  }
  core::Result<std::vector<api::ClusterDetail>> clusters() {
    if (!ready()) return core::fail(core::Error("not signed in"));
    if (!clusters_) clusters_ = cli_.client().ListClusters(ctx_);
    return *clusters_;
  }

  Cli& cli_;
  bool started_ = false;
  core::Context ctx_;
  std::optional<core::Result<std::vector<api::ClusterDetail>>> clusters_;
};

std::vector<Candidate> words(std::initializer_list<const char*> values) {
  std::vector<Candidate> out;
  for (const char* v : values) out.push_back({v, ""});
  return out;
}

// The values a flag of `command` takes.
std::vector<Candidate> flagValues(const CLI::App* command, const CLI::Option* flag,
                                  Lookups& lookups) {
  std::string where = path(command);
  if (flag->check_lname("output")) return words({"table", "json"});
  if (flag->check_lname("cluster"))
    return where == "exec" ? lookups.clusterIDs() : lookups.clusterNames();
  if (where == "import link" && (flag->check_lname("from") || flag->check_lname("to")))
    return lookups.clusterNames();
  if (where == "test run" && flag->check_lname("on")) return lookups.deployments();
  if (where == "import scan" && flag->check_lname("tool")) return words({"argocd", "flux"});
  if (where == "can-i" && flag->check_lname("scope"))
    return words({"org", "team", "environment", "cluster", "pipeline", "app", "deployment"});
  if (where == "runner start" && flag->check_lname("engine")) return words({"docker", "podman"});
  if (where == "runner start" && flag->check_lname("sandbox")) return words({"auto", "off"});
  if (flag->check_lname("pull-policy")) return words({"Always", "IfNotPresent", "Never"});
  return {};
}

// The commands `help` may explain next, after the words of the path given so far.
std::vector<Candidate> helpTopics(const CLI::App* root, const std::vector<std::string>& given) {
  const CLI::App* at = root;
  for (const auto& name : given) {
    const CLI::App* next = nullptr;
    for (const CLI::App* c : visibleChildren(at))
      if (c->get_name() == name) next = c;
    if (next == nullptr) return {};
    at = next;
  }
  std::vector<Candidate> out;
  for (const CLI::App* c : visibleChildren(at))
    out.push_back({c->get_name(), c->get_description()});
  return out;
}

// What an argument of `command` may be, given the arguments before it.
std::vector<Candidate> argumentValues(const CLI::App* command, const std::vector<std::string>& args,
                                      Lookups& lookups) {
  std::string where = path(command);
  if (where == "help") return helpTopics(command->get_parent(), args);
  if (where == "exec" && args.size() == 1) return lookups.pods(args.front());
  if (!args.empty()) return {};
  if (where == "clusters get") return lookups.clusterNames();
  if (where == "exec") return lookups.deployments();
  if (where == "test run") return lookups.suites();
  if (where == "test preset rm") return lookups.presetKeys();
  if (where == "completion") return words({"bash", "zsh", "fish", "powershell"});
  return {};
}

// The flags still worth offering: the command's own and the global ones, each once, none that
// the line already has unless it may be repeated.
std::vector<Candidate> flags(const CLI::App* command, const Line& line) {
  std::vector<Candidate> out;
  std::set<std::string> offered;
  for (const CLI::App* a = command; a != nullptr; a = a->get_parent()) {
    for (const CLI::Option* o : a->get_options()) {
      if (o->get_positional() || o->get_group().empty()) continue;
      if (a != command && (o == a->get_help_ptr() || o == a->get_version_ptr())) continue;
      std::string name =
          o->get_lnames().empty() ? "-" + o->get_snames().front() : "--" + o->get_lnames().front();
      bool repeatable = o->get_items_expected_max() > 1;
      if (!repeatable && line.usedFlags.contains(name)) continue;
      if (!offered.insert(name).second) continue;
      out.push_back({name, o->get_description()});
    }
  }
  return out;
}

std::vector<Candidate> withPrefix(std::vector<Candidate> all, const std::string& prefix,
                                  const std::string& before = "") {
  std::vector<Candidate> out;
  std::set<std::string> seen;
  for (auto& c : all) {
    if (!c.value.starts_with(prefix) || !seen.insert(c.value).second) continue;
    c.value = before + c.value;
    out.push_back(std::move(c));
  }
  return out;
}

// One line per candidate: the value, and a tab and its description when it has one. Tabs and
// line ends inside either would split the line, so they become blanks. Where the shell should
// complete file or directory names instead, the one line is ":files" or ":dirs", a tab and the
// word being typed as the shell reads it.
std::string render(const Completion& completion) {
  auto flat = [](std::string s) {
    std::replace_if(
        s.begin(), s.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    return s;
  };
  if (completion.paths != Paths::None)
    return fmt::format("{}\t{}\n", completion.paths == Paths::Files ? ":files" : ":dirs",
                       flat(completion.word));
  std::string out;
  for (const auto& c : completion.candidates) {
    out += flat(c.value);
    if (!c.description.empty()) out += "\t" + flat(c.description);
    out += "\n";
  }
  return out;
}

// Each script hands the words after the program name, up to the one under the cursor and as
// they were typed, to the hidden entry point after a "--", and offers the first field of every
// line it prints; a first line ":files" or ":dirs" hands over to the shell's own completion of
// names on disk.
//
// Bash splits words at "=" and ":", so its script joins them again and offers only what follows
// the last of those. It puts a reply on the line as it stands: a lone reply is escaped as the
// shell would read it (a name with a blank or a "$"), several are shown as they are, and inside
// an open quote the shell quotes by itself. zsh and fish escape by themselves.
constexpr const char* kBash = R"(# jelbo completion for bash
_jelbo() {
  local -a words lines
  local i word cur prefix line value quoted
  COMPREPLY=()
  for ((i = 1; i <= COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if ((${#words[@]})) && [[ $word == [=:] || ${words[-1]} == *[=:] ]]; then
      words[-1]+=$word
    else
      words+=("$word")
    fi
  done
  cur=${words[-1]}
  [[ $cur == *[=:]* && ${COMP_WORDS[COMP_CWORD]} != "$cur" ]] && prefix=${cur%"${cur##*[=:]}"}
  [[ $cur == [\"\']* ]] && quoted=1
  mapfile -t lines < <(jelbo __complete -- "${words[@]}" 2>/dev/null)
  case ${lines[0]} in
  :files$'\t'* | :dirs$'\t'*)
    compopt -o filenames 2>/dev/null
    if [[ ${lines[0]} == :dirs* ]]; then
      mapfile -t COMPREPLY < <(compgen -d -- "${lines[0]#*$'\t'}")
    else
      mapfile -t COMPREPLY < <(compgen -f -- "${lines[0]#*$'\t'}")
    fi
    return
    ;;
  esac
  for line in "${lines[@]}"; do
    [[ -z $line ]] && continue
    value=${line%%$'\t'*}
    COMPREPLY+=("${value#"$prefix"}")
  done
  if ((${#COMPREPLY[@]} == 1)) && [[ -z $quoted ]]; then
    printf -v value '%q' "${COMPREPLY[0]}"
    COMPREPLY=("$value")
  fi
}
complete -F _jelbo jelbo
)";

constexpr const char* kZsh = R"(#compdef jelbo
# jelbo completion for zsh
_jelbo() {
  local -a lines candidates
  local line value
  lines=("${(@f)$(jelbo __complete -- "${(@)words[2,CURRENT]}" 2>/dev/null)}")
  case $lines[1] in
  :files$'\t'*) compset -P '-*='; _files; return ;;
  :dirs$'\t'*) compset -P '-*='; _files -/; return ;;
  esac
  for line in "${lines[@]}"; do
    [[ -z $line ]] && continue
    value=${line%%$'\t'*}
    value=${value//:/\\:}
    if [[ $line == *$'\t'* ]]; then
      candidates+=("$value:${line#*$'\t'}")
    else
      candidates+=("$value")
    fi
  done
  (( ${#candidates} )) && _describe -t jelbo jelbo candidates
}
if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
  _jelbo "$@"
else
  compdef _jelbo jelbo
fi
)";

constexpr const char* kFish = R"(# jelbo completion for fish
function __jelbo_complete
    set -l words (commandline -opc | string escape)
    set -e words[1]
    set -l token (commandline -ct)
    set -l lines (jelbo __complete -- $words $token 2>/dev/null)
    # A path after "--flag=" is completed on its own and offered with the flag in front.
    set -l flag (string match -r -- '^-[^=]*=' $token)
    switch "$lines[1]"
        case ':files'\t'*'
            __fish_complete_path (string split -f2 \t -- $lines[1]) | string replace -r -- '^' "$flag"
        case ':dirs'\t'*'
            __fish_complete_directories (string split -f2 \t -- $lines[1]) '' | string replace -r -- '^' "$flag"
        case '*'
            set -q lines[1]; and printf '%s\n' $lines
    end
end
complete -c jelbo -f -a '(__jelbo_complete)'
)";

// PowerShell hands over the command line as parsed, so the script sends every word back in
// single quotes ("'" inside as '\''), which the entry point reads without touching a backslash
// (Windows paths are full of them). The "--" goes in the argument array, where PowerShell takes it
// as a word and not as its own end of parameters.
// Windows PowerShell and 7.0-7.2 pass a double quote inside an argument unescaped, so there the
// script escapes it as the program's command-line parser expects. A reply is quoted for
// PowerShell when it would not stay one word.
constexpr const char* kPowerShell = R"ps(# jelbo completion for PowerShell
Register-ArgumentCompleter -Native -CommandName jelbo, jelbo.exe -ScriptBlock {
  param($wordToComplete, $commandAst, $cursorPosition)
  $version = $PSVersionTable.PSVersion
  $legacy = $version.Major -lt 7 -or ($version.Major -eq 7 -and $version.Minor -lt 3) -or
    $PSNativeCommandArgumentPassing -eq 'Legacy'
  $words = @()
  foreach ($element in @($commandAst.CommandElements | Select-Object -Skip 1)) {
    if ($element.Extent.EndOffset -ge $cursorPosition) { break }
    if ($element -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
      $words += $element.Value
    } else {
      $words += $element.Extent.Text
    }
  }
  $current = $wordToComplete
  if ($current -match '^[''"]') {
    $open = [string]$current[0]
    $current = $current.Substring(1)
    if ($current.EndsWith($open)) { $current = $current.Substring(0, $current.Length - 1) }
    if ($open -eq "'") { $current = $current -replace "''", "'" }
  }
  $words += $current
  $arguments = @('__complete', '--')
  foreach ($word in $words) {
    $quoted = "'" + ($word -replace "'", "'\''") + "'"
    if ($legacy) { $quoted = $quoted -replace '(\\*)"', '$1$1\"' }
    $arguments += $quoted
  }
  $encoding = [Console]::OutputEncoding
  try {
    [Console]::OutputEncoding = [System.Text.Encoding]::UTF8
    $lines = @(& jelbo @arguments 2>$null)
  } catch {
    $lines = @()
  } finally {
    [Console]::OutputEncoding = $encoding
  }
  if ($lines.Count -gt 0 -and $lines[0] -match "^:(files|dirs)`t(.*)$") {
    $dirs = $Matches[1] -eq 'dirs'
    $typed = $Matches[2]
    $flag = ''
    if ($current -match '^(--[^=]+=)') { $flag = $Matches[1] }
    [System.Management.Automation.CompletionCompleters]::CompleteFilename($typed) |
      Where-Object { -not $dirs -or $_.ResultType -eq 'ProviderContainer' } |
      ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($flag + $_.CompletionText,
          $_.ListItemText, $_.ResultType, $_.ToolTip)
      }
    return
  }
  foreach ($line in $lines) {
    if (-not $line) { continue }
    $value, $description = $line -split "`t", 2
    $text = $value
    if ($value -match '[\s''"`$(){}@;,|&<>#]') { $text = "'" + ($value -replace "'", "''") + "'" }
    $type = 'ParameterValue'
    if ($value.StartsWith('-')) { $type = 'ParameterName' }
    $tip = $value
    if ($description) { $tip = $description }
    [System.Management.Automation.CompletionResult]::new($text, $value, $type, $tip)
  }
}
)ps";

}  // namespace

core::Result<std::string> completionScript(const std::string& shell) {
  if (shell == "bash") return std::string(kBash);
  if (shell == "zsh") return std::string(kZsh);
  if (shell == "fish") return std::string(kFish);
  if (shell == "powershell") return std::string(kPowerShell);
  return core::fail(
      core::errorf("unsupported shell \"{}\" (bash, zsh, fish or powershell)", shell));
}

Completion complete(const CLI::App& root, Cli& cli, const std::vector<std::string>& typed,
                    const std::function<void(Cli&)>& resolve) {
  if (typed.empty()) return {};
  // The shells hand over the words as typed; read them as the command will.
  std::vector<std::string> words;
  for (const auto& w : typed) words.push_back(unquote(w));
  const std::string& current = words.back();
  Line line = readLine(&root, std::vector<std::string>(words.begin(), words.end() - 1));
  if (line.api || line.token) {
    // The line names its own server or token: resolve again from those, as running it would.
    cli.apiURL = line.api.value_or(core::getenvOr(cli.env, "JELBO_API_URL"));
    cli.token = line.token.value_or(core::getenvOr(cli.env, "JELBO_TOKEN"));
    cli.webURL.clear();
    resolve(cli);
  }
  Lookups lookups(cli);
  auto paths = [&](Paths kind) { return Completion{{}, kind, current}; };
  if (line.awaiting != nullptr) {
    if (Paths p = flagPaths(line.command, line.awaiting); p != Paths::None) return paths(p);
    return {withPrefix(flagValues(line.command, line.awaiting, lookups), current)};
  }
  if (line.afterDash) {
    if (Paths p = argumentPaths(line.command, line.arguments, true); p != Paths::None)
      return paths(p);
    return {};
  }
  if (current.starts_with("-")) {
    if (auto eq = current.find('='); current.starts_with("--") && eq != std::string::npos) {
      auto [flag, attached] = flagOf(line.command, current);
      if (flag == nullptr || !takesValue(flag)) return {};
      if (Paths p = flagPaths(line.command, flag); p != Paths::None)
        return Completion{{}, p, *attached};
      return {withPrefix(flagValues(line.command, flag, lookups), *attached,
                         current.substr(0, eq + 1))};
    }
    return {withPrefix(flags(line.command, line), current)};
  }
  if (Paths p = argumentPaths(line.command, line.arguments, false); p != Paths::None)
    return paths(p);
  std::vector<Candidate> all;
  if (line.arguments == 0)
    for (const CLI::App* c : visibleChildren(line.command))
      all.push_back({c->get_name(), c->get_description()});
  auto args = argumentValues(line.command, line.args, lookups);
  all.insert(all.end(), args.begin(), args.end());
  return {withPrefix(std::move(all), current)};
}

void addCompletionCommands(CLI::App& root, Cli& cli, Registry& reg,
                           std::function<void(Cli&)> resolve) {
  auto* cmd = root.add_subcommand("completion", "Generate the autocompletion script for a shell");
  auto shell = std::make_shared<std::string>();
  cmd->add_option("shell", *shell, "bash, zsh, fish or powershell")->required();
  cmd->footer(
      "Load it in the current shell, for example:\n  source <(jelbo completion bash)\n  jelbo "
      "completion fish | source\n  jelbo completion powershell | Out-String | Invoke-Expression");
  reg.examples[cmd] =
      "  # bash (needs the bash-completion package): for every new shell\n"
      "  mkdir -p ~/.local/share/bash-completion/completions\n"
      "  jelbo completion bash > ~/.local/share/bash-completion/completions/jelbo\n\n"
      "  # zsh: a directory on fpath; ~/.zshrc says fpath=(~/.zfunc $fpath) before compinit\n"
      "  mkdir -p ~/.zfunc && jelbo completion zsh > ~/.zfunc/_jelbo\n\n"
      "  # fish: for every new shell\n"
      "  jelbo completion fish > ~/.config/fish/completions/jelbo.fish\n\n"
      "  # PowerShell: for every new session\n"
      "  jelbo completion powershell >> $PROFILE";
  reg.on(cmd, [&cli, shell]() -> core::Status { return cli.say(TRY(completionScript(*shell))); });

  // Never fails and never writes to the error stream: a shell is waiting on it.
  auto* hidden = root.add_subcommand(kCompleteCommand, "Completes a command line for a shell");
  hidden->group("");
  reg.takesDashArgs[hidden] = true;
  reg.on(hidden, [&root, &cli, resolve]() -> core::Status {
    (void)cli.say(render(complete(root, cli, cli.dashArgs, resolve)));
    return {};
  });
}

}  // namespace jelbo::cmd
