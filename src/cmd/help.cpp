/*
 * Turns the CLI11 command tree into terminal help and roff manual pages. Both outputs share one
 * front half: options become FlagDoc records, usage lines come from the tree or from the
 * Registry's `use` overrides, and hidden commands are filtered in one place. helpText then joins
 * wrapped plain-text blocks, while manPages builds a root page and one page per visible group
 * through the roff helpers. Nothing here changes the tree while laying it out, so the commands
 * must already be registered when either is called. The hidden `__man` command ties the second
 * path together: date, pages, files.
 */
#include "cmd/help.hpp"

#include <ctime>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>

#include "core/files.hpp"
#include "core/strings.hpp"
#include "core/table.hpp"
#include "core/time.hpp"
#include "sys/files.hpp"
#include "sys/terminal.hpp"

namespace jelbo::cmd {

namespace {

// One flag as help and manual pages show it.
struct FlagDoc {
  std::string shortName;  // without "-"
  std::string longName;   // without "--"
  std::string kind;       // the value's kind ("string", "duration", ...); empty for a switch
  std::string help;
  std::string byDefault;  // the default as shown, empty when there is none worth showing
};

// An empty group is how CLI11 marks an option as hidden. Purely positional arguments are left out
// too, because useOf puts them on the usage line instead of in the flag list.
bool isHiddenOption(const CLI::Option* o) {
  return o->get_group().empty() || !o->nonpositional();
}

// The value's kind in the words shell users know from the Kubernetes tools.
std::string kindOf(const CLI::Option* o) {
  if (o->get_items_expected_max() == 0) return "";  // a switch
  std::string type = o->get_type_name();
  // CLI11 appends validator descriptions to the type name after a colon, so "TEXT:FILE" becomes
  // "TEXT" and ends up as "string" below. Without a colon, find gives npos and the whole name is
  // kept.
  type = type.substr(0, type.find(':'));
  bool many = o->get_items_expected_max() > 1;
  if (type == "DURATION") return many ? "durations" : "duration";
  if (type == "LIST") return "strings";
  if (type == "INT") return many ? "ints" : "int";
  if (type == "UINT") return many ? "uints" : "uint";
  if (type == "FLOAT") return many ? "floats" : "float";
  return many ? "stringArray" : "string";
}

// The default as help shows it; a zero value shows nothing.
std::string defaultOf(const CLI::Option* o, const std::string& kind) {
  // The checks depend on the kind, so kindOf has to run first: "0" is dropped for an int but shown
  // as a quoted "0" for a string, where it is a real value. "[]" is the default of an empty list.
  std::string d = o->get_default_str();
  if (d.empty() || d == "[]") return "";
  if (kind.empty() && d == "false") return "";
  if (kind == "duration" && d == "0s") return "";
  if ((kind == "int" || kind == "uint" || kind == "float") && d == "0") return "";
  if (kind == "string") return core::quote(d);
  return d;
}

// `owner` must be the command that defines `o`, since the help flag is recognised by comparing
// pointers with the owner's own. When an option has several short or long names, the first of each
// is shown.
FlagDoc docOf(const CLI::App* owner, const CLI::Option* o) {
  FlagDoc f;
  if (!o->get_snames().empty()) f.shortName = o->get_snames().front();
  if (!o->get_lnames().empty()) f.longName = o->get_lnames().front();
  f.kind = kindOf(o);
  f.help = o == owner->get_help_ptr() ? "help for " + owner->get_name() : o->get_description();
  f.byDefault = defaultOf(o, f.kind);
  return f;
}

// Flags sort by long name, or by the short one when there is no long name, so a lone -v lands
// between --token and --verbose. The sort is stable: equal names keep the order they came in.
void sortFlags(std::vector<FlagDoc>& flags) {
  std::stable_sort(flags.begin(), flags.end(), [](const FlagDoc& a, const FlagDoc& b) {
    return (a.longName.empty() ? a.shortName : a.longName) <
           (b.longName.empty() ? b.shortName : b.longName);
  });
}

// The flags `app` defines itself, its help flag included.
std::vector<FlagDoc> localFlags(const CLI::App* app) {
  std::vector<FlagDoc> flags;
  for (const CLI::Option* o : app->get_options())
    if (!isHiddenOption(o)) flags.push_back(docOf(app, o));
  sortFlags(flags);
  return flags;
}

// The flags of the commands above `app` that apply to it too (--api, --token).
std::vector<FlagDoc> inheritedFlags(const CLI::App* app) {
  std::vector<FlagDoc> flags;
  // Starts with every long name `app` defines, aliases and hidden options included, so that a flag
  // redefined by the command isn't listed a second time as a global one.
  std::vector<std::string> seen;
  for (const CLI::Option* o : app->get_options())
    for (const auto& l : o->get_lnames()) seen.push_back(l);
  // Walks from the nearest parent up to the root; together with `seen` this lets the closest
  // definition of a name win.
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent())
    for (const CLI::Option* o : p->get_options()) {
      // Each command has its own help flag among its local flags, and a parent's help or version
      // flag doesn't act on `app`.
      if (isHiddenOption(o) || o == p->get_help_ptr() || o == p->get_version_ptr()) continue;
      FlagDoc f = docOf(p, o);
      if (std::find(seen.begin(), seen.end(), f.longName) != seen.end()) continue;
      seen.push_back(f.longName);
      flags.push_back(std::move(f));
    }
  sortFlags(flags);
  return flags;
}

// The fewest columns a wrapped text gets, however far it is indented.
constexpr size_t kMinTextWidth = 20;

// The words of `text` in lines of at most `width` characters; a word longer than that has a
// line of its own.
std::vector<std::string> wrapWords(std::string_view text, size_t width) {
  // Fills greedily. With width 10, "hello" uses 5 columns and adding "world" would need 5 + 1 + 5
  // = 11, so "world" starts a new line.
  std::vector<std::string> lines;
  std::string line;
  size_t used = 0;
  for (const std::string& word : core::split(text, ' ')) {
    if (word.empty()) continue;
    // Measured in display columns, not bytes, so that text beyond ASCII wraps at the right place.
    size_t w = core::displayWidth(word);
    if (!line.empty() && used + 1 + w > width) {
      lines.push_back(std::move(line));
      // A moved-from string has an unspecified value; clearing it makes the emptiness tests below
      // reliable.
      line.clear();
      used = 0;
    }
    if (!line.empty()) line += ' ', used++;
    line += word;
    used += w;
  }
  // Empty input still gives one empty line, which is what lets hanging keep blank lines between
  // paragraphs.
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

// `text` wrapped to `width` columns with every line after the first indented by `indent`
// blanks (the first starts where the caller has put it). Line ends in `text` are kept.
std::string hanging(std::string_view text, size_t indent, size_t width) {
  // Comparing before subtracting keeps the unsigned difference from wrapping around on a narrow
  // terminal. Width 80 and indent 30 leave 50 columns; width 40 and indent 30 fall back to 20, so
  // lines then run past the requested width.
  size_t room = width > indent + kMinTextWidth ? width - indent : kMinTextWidth;
  std::string out;
  for (const std::string& part : core::split(text, '\n'))
    for (const std::string& line : wrapWords(part, room))
      out += (out.empty() ? "" : "\n" + std::string(indent, ' ')) + line;
  return out;
}

// A description as paragraphs filled to `width`; indented lines (commands to copy) stay as they
// are.
std::string fill(const std::string& text, size_t width) {
  // `paragraph` gathers consecutive unindented lines, so their line breaks in the source text
  // don't matter. A blank line or an indented one ends it.
  std::string out, paragraph;
  auto flush = [&] {
    if (paragraph.empty()) return;
    out += hanging(paragraph, 0, width) + "\n";
    paragraph.clear();
  };
  for (const std::string& line : core::split(text, '\n')) {
    if (line.empty()) {
      flush();
      out += "\n";
    } else if (line.starts_with(" ")) {
      // The pending paragraph has to go out first, or it would appear after the command line that
      // follows it.
      flush();
      out += line + "\n";
    } else {
      paragraph += (paragraph.empty() ? "" : " ") + line;
    }
  }
  // The last paragraph usually has no blank line after it to end it.
  flush();
  return out;
}

// Aligned flag lines: names and kind, then the help three blanks after the longest of them,
// wrapped to `width` under itself.
std::string flagUsages(const std::vector<FlagDoc>& flags, size_t width) {
  std::vector<std::string> heads;
  // `width` is reused below for the longest head, so the wrapping width is saved first.
  const size_t columns = width;
  width = 0;
  for (const FlagDoc& f : flags) {
    // The six blanks take the place of "  -x, ", which lines up the long names whether or not a
    // flag has a short one.
    std::string head = f.shortName.empty() ? "      --" + f.longName
                                           : fmt::format("  -{}, --{}", f.shortName, f.longName);
    if (f.longName.empty()) head = "  -" + f.shortName;
    if (!f.kind.empty()) head += " " + f.kind;
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  // The help column. With a longest head of 20 it starts after 23 characters, so a head of 12 is
  // followed by 11 blanks, and 80 columns leave 57 for the help.
  std::string indent(width + 3, ' ');
  for (size_t i = 0; i < flags.size(); i++) {
    std::string help = flags[i].help;
    if (!flags[i].byDefault.empty()) help += " (default " + flags[i].byDefault + ")";
    out += heads[i] + std::string(indent.size() - heads[i].size(), ' ') +
           hanging(help, indent.size(), columns) + "\n";
  }
  return out;
}

// Works on its own copy and returns it. The cast to unsigned char matters because std::isspace is
// undefined for negative values, which bytes beyond ASCII can be.
std::string trimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// The command's own description: its long help, else its short one.
std::string describe(const CLI::App* app) {
  // The long help is kept in CLI11's footer. It is trimmed before the test, so a footer of nothing
  // but whitespace also falls back to the short description.
  std::string text = trimRight(app->get_footer());
  return text.empty() ? trimRight(app->get_description()) : text;
}

// What follows the parent's path on the usage line: the name and the arguments' names.
std::string useOf(const CLI::App* app, const Registry& reg) {
  // An entry in `reg.use` replaces the whole text, the command's name included, and the arguments
  // are not looked at.
  if (auto it = reg.use.find(app); it != reg.use.end()) return it->second;
  std::string use = app->get_name();
  for (const CLI::Option* o : app->get_options()) {
    // An argument that can also be given as a flag is skipped here, since the flag list already
    // has it.
    if (!o->get_positional() || o->nonpositional()) continue;
    std::string name = o->get_single_name();
    if (o->get_items_expected_max() > 1) name += "...";
    // Angle brackets mean required and square ones optional: `__man` with its required "dir" gives
    // "__man <dir>", and an optional argument taking many values reads "[name...]".
    use += o->get_required() ? " <" + name + ">" : " [" + name + "]";
  }
  return use;
}

// "[flags]" is added at the end unless the text already has it, so an override in `reg.use` can
// place it elsewhere, for instance before the arguments.
std::string useLine(const CLI::App* app, const Registry& reg) {
  std::string line = useOf(app, reg);
  if (app->get_parent() != nullptr) line = commandPath(app->get_parent()) + " " + line;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// Decides whether a command gets a usage line of its own. One without a handler only groups others
// and shows just the "[command]" form.
bool runnable(const CLI::App* app, const Registry& reg) {
  return reg.handlers.contains(app);
}

}  // namespace

bool isHiddenCommand(const CLI::App* app) {
  if (app->get_name().starts_with("__")) return true;
  // Subcommands take their parent's group: those of a hidden command show in its own help.
  const CLI::App* parent = app->get_parent();
  // CLI11 copies the parent's group when a subcommand is created, so an empty group means hidden
  // only if the parent's isn't empty too. The children of a hidden command thus count as visible,
  // but a walk from the root never reaches them, as it stops at their parent.
  return app->get_group().empty() && (parent == nullptr || !parent->get_group().empty());
}

// Passing a filter makes CLI11 look through all declared subcommands; the call without one gives
// those that were parsed. Nameless entries are CLI11's option groups, not commands. Sorting makes
// help and manual pages independent of the order of registration.
std::vector<const CLI::App*> visibleCommands(const CLI::App* app) {
  std::vector<const CLI::App*> out = app->get_subcommands(
      [](const CLI::App* c) { return !c->get_name().empty() && !isHiddenCommand(c); });
  std::stable_sort(out.begin(), out.end(), [](const CLI::App* a, const CLI::App* b) {
    return a->get_name() < b->get_name();
  });
  return out;
}

std::string commandPath(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent())
    path = p->get_name() + " " + path;
  return path;
}

// Each block after the usage brings its own leading "\n\n", and inserted text is trimmed on the
// right, so optional blocks can be missing without leaving stray blank lines. The result ends in
// exactly one line end.
std::string helpText(const CLI::App* app, const Registry& reg, size_t width) {
  std::string out;
  if (std::string d = describe(app); !d.empty()) out += trimRight(fill(d, width)) + "\n\n";
  std::vector<const CLI::App*> subs = visibleCommands(app);
  out += "Usage:";
  // A command that has both a handler and visible subcommands gets both usage lines.
  if (runnable(app, reg)) out += "\n  " + useLine(app, reg);
  if (!subs.empty()) out += "\n  " + commandPath(app) + " [command]";
  if (auto it = reg.examples.find(app); it != reg.examples.end())
    out += "\n\nExamples:\n" + trimRight(it->second);
  if (!subs.empty()) {
    // The name column is at least 11 wide and grows with the longest name. Two blanks before it
    // and one after put the descriptions at pad + 3, so with the minimum they wrap under column
    // 14; the format string and that indent must change together.
    size_t pad = 11;
    for (const CLI::App* s : subs) pad = std::max(pad, s->get_name().size());
    out += "\n\nAvailable Commands:";
    for (const CLI::App* s : subs)
      out += fmt::format("\n  {:<{}} {}", s->get_name(), pad,
                         hanging(s->get_description(), pad + 3, width));
  }
  if (auto local = localFlags(app); !local.empty())
    out += "\n\nFlags:\n" + trimRight(flagUsages(local, width));
  if (auto global = inheritedFlags(app); !global.empty())
    out += "\n\nGlobal Flags:\n" + trimRight(flagUsages(global, width));
  if (!subs.empty())
    out += "\n\n" + hanging(fmt::format("Use \"{} [command] --help\" for more information "
                                        "about a command.",
                                        commandPath(app)),
                            0, width);
  return out + "\n";
}

// COLUMNS counts only when the whole value is a positive number: "120" is used, while "120x", "0"
// and "-5" fall through to the terminal, as an empty value does. The terminal is asked only when
// output goes to one, so help sent to a pipe or file gets 80 unless COLUMNS says otherwise.
size_t helpWidth(const Cli& cli) {
  std::string columns = core::getenvOr(cli.env, "COLUMNS");
  size_t n = 0;
  auto [end, ec] = std::from_chars(columns.data(), columns.data() + columns.size(), n);
  if (!columns.empty() && ec == std::errc() && end == columns.data() + columns.size() && n > 0)
    return n;
  if (cli.io.outTerminal && cli.io.outFd >= 0)
    if (auto size = sys::terminalSize(cli.io.outFd); size && size->cols > 0)
      return static_cast<size_t>(size->cols);
  return 80;
}

// Manual pages.

namespace {

// `s` as roff text: backslashes, minus signs and characters beyond ASCII escaped.
std::string roffEscape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A bare backslash would start a roff escape; "\e" prints one.
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A plain hyphen may be typeset as a different character, which would spoil flags copied
      // from the page; "\-" is a minus sign.
      out += "\\-";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (size_t n = core::utf8Length(s, i); n > 0) {
      // Keeps the payload bits of the lead byte, then adds six bits from each continuation byte.
      // For the dash E2 80 94, n is 3 and the mask 0x0f: 2, then 0x80, then 0x2014, written as
      // "\[u2014]".
      uint32_t cp = c & (0xff >> (n + 1));
      for (size_t k = 1; k < n; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      out += fmt::format("\\[u{:04X}]", cp);
      // The loop's own increment accounts for the remaining byte.
      i += n - 1;
    } else {
      // A byte that doesn't start a valid sequence becomes the replacement character, and reading
      // goes on with the next byte.
      out += "\\[uFFFD]";
    }
  }
  return out;
}

// One line of roff text, kept from reading as a request.
std::string roffLine(std::string_view line) {
  std::string out = roffEscape(line);
  // roff takes a line that starts with a period or an apostrophe as a request and would not print
  // it. "\&" has no width and only moves that character away from the start.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// Help text as roff paragraphs; indented lines are shown as they are typed (commands to copy).
std::string roffText(const std::string& text) {
  std::string out;
  // `gap` means a blank line was seen since the last text, `literal` that a no-fill block is open,
  // and `started` that some text has been written.
  bool gap = false, literal = false, started = false;
  for (const std::string& raw : core::split(text, '\n')) {
    std::string line = trimRight(raw);
    if (line.empty()) {
      // Leading blank lines are dropped and a run of them counts as one. Trailing ones print
      // nothing, since a gap is only acted on when more text follows.
      gap = started;
      continue;
    }
    bool indented = line.starts_with("  ");
    // The order of these three steps matters: an open block is closed before ".PP" and a new one
    // opened after it. A blank line inside a block therefore closes and reopens it. "a", "", "  b"
    // becomes a, .PP, .RS 4, .nf, b, .fi, .RE.
    if (literal && (!indented || gap)) out += ".fi\n.RE\n";
    if (gap) out += ".PP\n";
    if (indented && (!literal || gap)) out += ".RS 4\n.nf\n";
    literal = indented;
    gap = false;
    started = true;
    // Only the two blanks that mark a literal line are removed, so deeper indentation within a
    // command is kept.
    out += roffLine(indented ? std::string_view(line).substr(2) : core::trimSpace(line)) + "\n";
  }
  if (literal) out += ".fi\n.RE\n";
  return out;
}

std::string roffFlags(const std::vector<FlagDoc>& flags) {
  std::string out;
  for (const FlagDoc& f : flags) {
    // ".TP" takes the next line as the tag and what follows as its indented body, so names and
    // kind must all stay on one line.
    out += ".TP\n";
    if (!f.shortName.empty()) out += "\\fB\\-" + roffEscape(f.shortName) + "\\fR";
    if (!f.shortName.empty() && !f.longName.empty()) out += ", ";
    if (!f.longName.empty()) out += "\\fB\\-\\-" + roffEscape(f.longName) + "\\fR";
    if (!f.kind.empty()) out += " \\fI" + roffEscape(f.kind) + "\\fR";
    out += "\n";
    std::string help = f.help;
    if (!f.byDefault.empty()) help += " (default " + f.byDefault + ")";
    out += roffText(help);
  }
  return out;
}

// A usage line with the command's words in bold.
std::string roffUsage(const CLI::App* app, const Registry& reg) {
  std::string line = useLine(app, reg);
  // Counts the words of the command's path, itself included, which is how many words are set in
  // bold. For "jelbo test run [flags]" that is 3: the loop finds the blanks at 5, 10 and 14, and
  // the text from 14 on stays in the normal font.
  size_t words = 1;
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) words++;
  size_t end = 0;
  for (size_t w = 0; w < words && end != std::string::npos; w++)
    end = line.find(' ', end == 0 ? 0 : end + 1);
  if (end == std::string::npos) return "\\fB" + roffEscape(line) + "\\fR";
  return "\\fB" + roffEscape(line.substr(0, end)) + "\\fR" + roffEscape(line.substr(end));
}

// Used for the sections of single commands, where the same help flag would be repeated each time.
// The root page's OPTIONS section keeps it.
std::vector<FlagDoc> withoutHelp(std::vector<FlagDoc> flags) {
  std::erase_if(flags, [](const FlagDoc& f) { return f.longName == "help"; });
  return flags;
}

// A runnable command's part of a page: usage, description and flags.
std::string roffCommand(const CLI::App* app, const Registry& reg) {
  std::string out = ".SS \"" + roffEscape(commandPath(app)) + "\"\n" + roffUsage(app, reg) + "\n";
  if (std::string d = describe(app); !d.empty()) out += ".PP\n" + roffText(d);
  if (auto it = reg.examples.find(app); it != reg.examples.end())
    out += ".PP\nExamples:\n" + roffText(it->second);
  if (auto flags = withoutHelp(localFlags(app)); !flags.empty())
    out += ".PP\nFlags:\n" + roffFlags(flags);
  return out;
}

// The runnable commands at and below `app`, in the order help lists them.
void runnableCommands(const CLI::App* app, const Registry& reg, std::vector<const CLI::App*>& out) {
  // A command comes before its subcommands, and those follow sorted by name.
  if (runnable(app, reg)) out.push_back(app);
  for (const CLI::App* c : visibleCommands(app)) runnableCommands(c, reg, out);
}

// A row appears on a group's page when the group's texts mention `name` or when `readBy` lists the
// group. A variable that code reads but no help text names needs its groups in `readBy` to show up
// there.
struct EnvDoc {
  const char* name;
  const char* meaning;
  // The groups whose commands read it even where no help text names it, blank-separated.
  const char* readBy = "";
};

// Rows are printed in this order.
constexpr EnvDoc kEnvironment[] = {
    {"JELBO_API_URL", "The platform's API address; the default of --api."},
    {"JELBO_TOKEN", "The bearer token; the default of --token."},
    {"JELBO_CONFIG_DIR",
     "The directory that holds the sign-ins (default: the user's "
     "configuration directory)."},
    {"JELBO_NO_KEYRING",
     "When set to any non-empty value, tokens are kept in a private file, never in the system "
     "keychain."},
    {"JELBO_RUNNER_DIR",
     "The runner's directory (default: $XDG_CONFIG_HOME/jelbo/runner, or "
     "~/.config/jelbo/runner)."},
    {"JELBO_WORKER_TOKEN",
     "The name the runner's messages give its worker token. jelbo runner start keeps the token "
     "in the worker-token file of the runner's directory (mode 0600), which the runner reads; "
     "the runner hands it on under this name only to the agent runtime's container. A token the "
     "platform refuses is renewed by running jelbo runner start again.",
     "runner"},
    {"JELBO_CLI_DOWNLOAD_URL", "The base address the Linux builds are downloaded from.", "runner"},
    {"JELBO_IMAGE_NAMESPACE", "The registry namespace of the default images.",
     "agents bundle cluster runner"},
    {"JELBO_GATEWAY_URL", "The default of cluster connect --gateway-url."},
    {"KUBECONFIG", "The kubeconfig the cluster and agents commands use by default."},
    {"SSL_CERT_FILE",
     "A PEM file of the certificate authorities to trust instead of the system's: the one that "
     "signed the certificate of a platform or registry with a certificate of its own."},
};

// Every text a page shows, to find the environment variables it names.
void allTexts(const CLI::App* app, std::string& into) {
  // The line ends keep the end of one text from running into the start of the next and forming a
  // name that neither contains.
  into += app->get_description() + "\n" + app->get_footer() + "\n";
  for (const CLI::Option* o : app->get_options()) into += o->get_description() + "\n";
  for (const CLI::App* c : visibleCommands(app)) allTexts(c, into);
}

std::string environmentSection(const CLI::App* app, bool everything) {
  std::string texts;
  allTexts(app, texts);
  // The cluster commands fall back to the usual kubeconfig rules, which start at KUBECONFIG.
  if (texts.find("kubeconfig") != std::string::npos) texts += " KUBECONFIG";
  std::string out = ".SH ENVIRONMENT\n";
  for (const EnvDoc& e : kEnvironment) {
    std::string name = e.name;
    // These three concern every command, so they are on each page whatever its texts say.
    bool global = name == "JELBO_API_URL" || name == "JELBO_TOKEN" || name == "SSL_CERT_FILE";
    std::vector<std::string> readBy = core::split(e.readBy, ' ');
    bool read = std::find(readBy.begin(), readBy.end(), app->get_name()) != readBy.end();
    // The root page asks for everything. On the "bundle" page, for example, JELBO_IMAGE_NAMESPACE
    // is kept through its `readBy` list.
    if (!everything && !global && !read && texts.find(name) == std::string::npos) continue;
    out += ".TP\n.B " + roffEscape(name) + "\n" + roffText(e.meaning);
  }
  return out;
}

// An empty `group` stands for the root page, which explains the status of `jelbo exec`. The group
// is matched by name, so renaming "runner" means changing it here and in kEnvironment as well.
std::string exitStatusSection(const std::string& group) {
  std::string out =
      ".SH EXIT STATUS\n.TP\n.B 0\nSuccess.\n.TP\n.B 1\nAny error; one line, \"error:\" and what "
      "went wrong, is printed on standard error.\n";
  if (group.empty())
    out +=
        ".TP\n.I other\n" + roffText("jelbo exec ends with the exit status of the command it ran.");
  if (group == "runner")
    out += ".TP\n.B 130\n" + roffText("The runner was stopped by a second interrupt.");
  return out;
}

// The fields are positional. An empty date still leaves a quoted empty field, so the version and
// the section title keep their places.
std::string titleLine(const std::string& title, const std::string& date) {
  return fmt::format(".TH \"{}\" \"1\" \"{}\" \"jelbo {}\" \"User Commands\"\n", roffEscape(title),
                     date, kVersion);
}

std::string rootPage(const CLI::App* root, const Registry& reg, const std::string& date) {
  std::string summary = root->get_description();
  // The NAME line below writes the name and a dash itself, so the same opening is cut from the
  // description if it is there. The bytes are a UTF-8 em dash.
  if (std::string prefix = root->get_name() + " \xe2\x80\x94 "; summary.starts_with(prefix))
    summary = summary.substr(prefix.size());
  std::string out = titleLine("JELBO", date);
  out += ".SH NAME\njelbo \\- " + roffEscape(summary) + "\n";
  out += ".SH SYNOPSIS\n\\fBjelbo\\fR [command] [flags]\n";
  out += ".SH DESCRIPTION\n" + roffText(describe(root));
  out += ".SH COMMANDS\n";
  std::vector<std::string> groups;
  for (const CLI::App* c : visibleCommands(root)) {
    // Must stay the same test as in manPages, which writes a page only for commands with visible
    // subcommands. If the two differed, this page would refer to pages that don't exist or leave
    // some unmentioned.
    if (visibleCommands(c).empty()) {
      out += roffCommand(c, reg);
      continue;
    }
    std::string page = "jelbo-" + c->get_name();
    groups.push_back(page);
    out += ".SS \"" + roffEscape(commandPath(c)) + "\"\n" + roffText(c->get_description()) +
           ".PP\nSee \\fB" + roffEscape(page) + "\\fR(1).\n";
  }
  out += ".SH OPTIONS\n" + roffFlags(localFlags(root));
  out += environmentSection(root, true);
  out += exitStatusSection("");
  out += ".SH SEE ALSO\n";
  for (size_t i = 0; i < groups.size(); i++)
    out += ".BR " + roffEscape(groups[i]) + " (1)" + (i + 1 < groups.size() ? ",\n" : "\n");
  return out;
}

std::string groupPage(const CLI::App* group, const Registry& reg, const std::string& date) {
  std::string name = "jelbo-" + group->get_name();
  std::string title = name;
  std::transform(title.begin(), title.end(), title.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Collected once and used for both SYNOPSIS and COMMANDS, so the two sections list the same
  // commands in the same order.
  std::vector<const CLI::App*> commands;
  runnableCommands(group, reg, commands);
  std::string out = titleLine(title, date);
  out += ".SH NAME\n" + roffEscape(name) + " \\- " + roffEscape(group->get_description()) + "\n";
  // Without no-fill mode the usage lines would be run together into one paragraph.
  out += ".SH SYNOPSIS\n.nf\n";
  for (const CLI::App* c : commands) out += roffUsage(c, reg) + "\n";
  out += ".fi\n.SH DESCRIPTION\n" + roffText(describe(group));
  out += ".SH COMMANDS\n";
  for (const CLI::App* c : commands) out += roffCommand(c, reg);
  // Taken from the group rather than from each command, so flags such as --token are described
  // once per page.
  out += ".SH GLOBAL OPTIONS\n" + roffFlags(inheritedFlags(group));
  out += environmentSection(group, false);
  out += exitStatusSection(group->get_name());
  out += ".SH SEE ALSO\n.BR jelbo (1)\n";
  return out;
}

}  // namespace

// Only builds the texts and touches no files; writeManPages stores them.
std::map<std::string, std::string> manPages(const CLI::App* root, const Registry& reg,
                                            const std::string& date) {
  std::map<std::string, std::string> pages;
  pages["jelbo.1"] = rootPage(root, reg, date);
  for (const CLI::App* c : visibleCommands(root))
    if (!visibleCommands(c).empty())
      pages["jelbo-" + c->get_name() + ".1"] = groupPage(c, reg, date);
  return pages;
}

core::Result<std::string> manDate(const core::Env& env) {
  std::string text = core::getenvOr(env, "SOURCE_DATE_EPOCH");
  // An unset or empty variable is not an error: the pages simply carry no date.
  if (text.empty()) return std::string();
  long long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole value must be a number that isn't negative. "12abc" stops early, and a number too
  // large for long long sets `ec`, so both are refused here.
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 0)
    return core::fail(
        core::errorf("SOURCE_DATE_EPOCH is {}, not a number of seconds", core::quote(text)));
  std::time_t t = static_cast<std::time_t>(seconds);
  auto tm = core::utcTime(t);
  // A value can be a valid number and still have no calendar date, hence the separate error. 86400
  // passes and gives "1970-01-02".
  if (!tm) return core::fail(core::errorf("SOURCE_DATE_EPOCH {} is out of range", text));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm->tm);
  return std::string(buf);
}

core::Status writeManPages(const CLI::App* root, const Registry& reg, const std::string& dir,
                           const std::string& date) {
  // The directory has to exist before the first page is written into it. All pages are laid out
  // before the loop stores the first one.
  TRY(sys::makeDirs(dir, 0755));
  for (const auto& [name, text] : manPages(root, reg, date))
    TRY(sys::writeFileAtomic(core::joinPath(dir, name), text, 0644));
  return {};
}

void addManCommand(CLI::App& root, Cli& cli, Registry& reg) {
  // Shared because the option writes into this string during parsing and the handler reads it
  // later, both after this function has returned. The handler's copy of the pointer keeps it
  // alive.
  auto dir = std::make_shared<std::string>();
  auto* cmd = root.add_subcommand("__man", "Write the manual pages into a directory");
  cmd->group("");
  cmd->add_option("dir", *dir, "the directory")->required();
  // `root`, `cli` and `reg` are captured by reference and must outlive the handler. The pages are
  // laid out when it runs, so commands registered after this one are included too.
  reg.on(cmd, [&root, &cli, &reg, dir]() -> core::Status {
    auto date = manDate(cli.env);
    // Checked before anything is written, so a bad SOURCE_DATE_EPOCH leaves the target directory
    // untouched.
    if (!date) return core::fail(core::wrap(date.error(), "man pages"));
    if (auto st = writeManPages(&root, reg, *dir, *date); !st)
      return core::fail(core::wrap(st.error(), "man pages"));
    return {};
  });
}

}  // namespace jelbo::cmd
