// Help and manual pages, checked over the whole command tree as it is at run time.
//
// The help of every command is kept in tests/cmd/golden/help/, one readable file per command.
// After changing a command's help, flags or subcommands, regenerate them and review the diff:
//
//   JELBO_UPDATE_GOLDEN=1 build/dev/tests/cmd/test_cmd --gtest_filter='Help.*'
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <CLI/CLI.hpp>

#include "cmd/help.hpp"
#include "core/files.hpp"
#include "core/strings.hpp"
#include "core/table.hpp"
#include "harness.hpp"
#include "sys/files.hpp"

namespace jelbo::cmd::testing {
namespace {

namespace fs = std::filesystem;

// Quoted in the failure messages, so that a failing run itself says how to bring the golden files
// up to date.
constexpr const char* kRegenerate =
    "JELBO_UPDATE_GOLDEN=1 build/dev/tests/cmd/test_cmd --gtest_filter='Help.*'";

// A plain copy of what the tests need from one node of the command tree. It holds no pointers into
// the tree, which is gone by the time walkTree returns.
struct Command {
  std::vector<std::string> path;  // words after "jelbo"
  bool group = false;             // has visible subcommands
  // True when a handler is registered for the command. A command can be both a group and runnable,
  // and then running it bare does its work instead of printing help.
  bool runnable = false;
  std::vector<std::string> flags;  // its own visible long flags
};

// Every visible command of the tree, the root first.
std::vector<Command> walkTree() {
  Cli cli;
  // An empty environment keeps the variables of whoever runs the tests out of the tree.
  cli.env = core::mapEnv({});
  Registry reg;
  auto root = newRootCmd(cli, reg);
  std::vector<Command> out;
  // A std::function because the lambda calls itself by name for the subcommands.
  std::function<void(const CLI::App*, std::vector<std::string>)> walk =
      [&](const CLI::App* app, std::vector<std::string> path) {
        Command c{path, !visibleCommands(app).empty(), reg.handlers.contains(app), {}};
        // CLI11 hides an option whose group is empty, and a positional has no long name, so both
        // are passed over, as are the help and version flags. An option with several long names is
        // recorded under its first.
        for (const CLI::Option* o : app->get_options())
          if (!o->get_group().empty() && !o->get_lnames().empty() && o != app->get_help_ptr() &&
              o != app->get_version_ptr())
            c.flags.push_back(o->get_lnames().front());
        out.push_back(c);
        for (const CLI::App* sub : visibleCommands(app)) {
          // Copied for each child: pushing onto path itself would leave one sibling's name in
          // front of the next.
          auto next = path;
          next.push_back(sub->get_name());
          walk(sub, next);
        }
      };
  walk(root.get(), {});
  return out;
}

// Joins the words with underscores: {"runner", "start"} gives jelbo_runner_start.txt, and the
// root, whose path is empty, gives jelbo.txt.
std::string goldenName(const std::vector<std::string>& path) {
  std::string name = "jelbo";
  for (const auto& w : path) name += "_" + w;
  return name + ".txt";
}

// Takes a by value and returns the extended copy, so c.path can be used again for the next run.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Help : public CommandTest {};

TEST_F(Help, EveryCommandMatchesItsGolden) {
  const fs::path dir = JELBO_HELP_GOLDEN_DIR;
  const bool update = std::getenv("JELBO_UPDATE_GOLDEN") != nullptr;
  if (update) fs::create_directories(dir);
  // Gathers the file names that belong to a command; the sweep at the end treats anything else in
  // the directory as left over.
  std::set<std::string> expected;
  for (const Command& c : walkTree()) {
    std::string name = goldenName(c.path);
    expected.insert(name);
    SCOPED_TRACE("jelbo " + fmt::format("{}", fmt::join(c.path, " ")));
    auto flag = run(with(c.path, {"--help"}));
    EXPECT_EQ(flag.code, 0);
    EXPECT_EQ(flag.err, "");
    // The three ways of asking print the same text.
    EXPECT_EQ(run(with({"help"}, c.path)).out, flag.out);
    // Restricted to groups without a handler, since a runnable command would start its real work
    // when run bare.
    if (c.group && !c.runnable) {
      EXPECT_EQ(run(c.path).out, flag.out);
    }

    // Updating replaces the comparison with the golden file and nothing more: the checks above
    // still have to hold.
    if (update) {
      ASSERT_TRUE(sys::writeFileAtomic((dir / name).string(), flag.out, 0644));
      continue;
    }
    auto golden = core::readFileIfExists((dir / name).string());
    // The result has two layers. The outer one fails when the file could not be read, which ends
    // the test; an empty inner one means there is no such file, which fails this command and moves
    // on, so one run names all the missing files.
    ASSERT_TRUE(golden);
    if (!golden->has_value()) {
      ADD_FAILURE() << "no golden help " << name << " for this command; regenerate with:\n  "
                    << kRegenerate;
      continue;
    }
    EXPECT_EQ(flag.out, **golden) << "the help changed; if that is intended, regenerate with:\n  "
                                  << kRegenerate;
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (expected.contains(name)) continue;
    if (update)
      fs::remove(entry.path());
    else
      ADD_FAILURE() << "golden help " << name << " names no command; regenerate with:\n  "
                    << kRegenerate;
  }
}

// Help fits the width it is given (COLUMNS, else the terminal's, else 80): descriptions, command
// lists and flag help wrap with hanging indents. Usage lines, examples and the indented commands
// in a description are there to copy and stay whole, as does a single word longer than the room
// left (an address).
TEST_F(Help, WrapsToTheWidth) {
  // Without this, help that stopped at 80 columns would pass the 100-column round as well, because
  // its lines are merely short enough.
  bool widerThan80 = false;
  for (size_t width : {60, 80, 100}) {
    std::map<std::string, std::string> env;
    // For 80 the variable is left out, so that round also covers the default width.
    if (width != 80) env["COLUMNS"] = std::to_string(width);
    for (const Command& c : walkTree()) {
      auto o = run(with(c.path, {"--help"}), env);
      SCOPED_TRACE(fmt::format("{} columns: jelbo {}", width, fmt::join(c.path, " ")));
      // The last header seen, kept until the next one. While it is empty the line still belongs to
      // the description.
      std::string section;
      std::istringstream in(o.out);
      for (std::string line; std::getline(in, line);) {
        for (const char* header :
             {"Usage:", "Examples:", "Available Commands:", "Flags:", "Global Flags:"})
          if (line == header) section = line;
        if (section == "Usage:" || section == "Examples:") continue;
        if (section.empty() && line.starts_with("  ")) continue;  // a command in a description
        size_t w = core::displayWidth(line);
        if (width == 100 && w > 80) widerThan80 = true;
        std::string words = core::trimSpace(line);
        // After trimming, a line without a space is one word, which cannot be wrapped and may run
        // past the width.
        bool oneWord = words.rfind(' ') == std::string::npos;
        EXPECT_TRUE(w <= width || oneWord) << w << ": " << line;
      }
    }
  }
  EXPECT_TRUE(widerThan80) << "100 columns are used";
}

TEST_F(Help, HiddenCommandsAndSecretsStayOut) {
  // The token is set because a flag can take its default from the environment, and help text often
  // prints defaults.
  std::map<std::string, std::string> env = {{"JELBO_API_URL", "https://api.example.test"},
                                            {"JELBO_TOKEN", "tok-secret-123"}};
  for (const Command& c : walkTree()) {
    auto o = run(with(c.path, {"--help"}), env);
    SCOPED_TRACE(o.out);
    EXPECT_EQ(o.out.find("tok-secret-123"), std::string::npos);
    // The names of hidden commands begin with two underscores, as __man and __test-agent do, so
    // finding none means that none is listed.
    EXPECT_EQ(o.out.find("__"), std::string::npos);
  }
  // A hidden command still explains itself when asked by name.
  auto hidden = run({"help", "__test-agent"});
  EXPECT_EQ(hidden.code, 0);
  EXPECT_NE(hidden.out.find("jelbo __test-agent [command]"), std::string::npos) << hidden.out;
  auto unknown = run({"help", "nosuch"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "error: unknown help topic \"nosuch\"\n");
}

// Runs a shell command line, returning its exit status and everything it printed.
std::pair<int, std::string> shell(const std::string& line) {
#ifdef _WIN32
  (void)line;
  return {-1, ""};  // the manual tools are Unix programs: their checks are left out
#else
  std::string out;
  // The line goes through the shell, and the redirection is added at its very end. It therefore
  // applies to the last command: a line that already sends output to /dev/null loses its error
  // text too, unless the whole is wrapped in braces.
  FILE* p = popen((line + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  // A shell ended by a signal has no exit status and is reported as -1, the same as one that could
  // not be started.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
#endif
}

// On Windows shell returns -1, so this is false for any tool and the checks that need one are left
// out.
bool have(const std::string& tool) {
  return shell("command -v " + tool + " >/dev/null").first == 0;
}

class Man : public CommandTest {
 protected:
  // Writes the pages with the hidden __man command, which must succeed without printing anything,
  // and reads the directory back as file name to text. Whatever is in dir counts as a page, so
  // each call needs a directory of its own.
  std::map<std::string, std::string> write(const std::string& dir,
                                           std::map<std::string, std::string> env = {}) {
    auto o = run({"__man", dir}, env);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out + o.err, "");
    std::map<std::string, std::string> pages;
    for (const auto& entry : fs::directory_iterator(dir))
      pages[entry.path().filename().string()] = *core::readFile(entry.path().string());
    return pages;
  }
  jelbo::testing::TempDir out;
};

TEST_F(Man, OnePagePerGroupWithEveryFlag) {
  // The token from the environment is the default of --token and must not reach a page.
  auto pages = write(out.file("man"), {{"JELBO_TOKEN", "tok-secret-123"}});
  // One page for the root and one for each top-level group. Deeper groups get no page of their
  // own.
  std::set<std::string> want = {"jelbo.1"};
  for (const Command& c : walkTree())
    if (c.path.size() == 1 && c.group) want.insert("jelbo-" + c.path[0] + ".1");
  std::set<std::string> got;
  for (const auto& [name, text] : pages) got.insert(name);
  EXPECT_EQ(got, want);
  // Both sets come from the same tree, so a tree that had lost its groups would still compare
  // equal; one known name rules that out.
  EXPECT_TRUE(got.contains("jelbo-runner.1"));

  for (const Command& c : walkTree()) {
    if (c.path.empty()) continue;
    // A top-level command without subcommands is described on the main page. Everything else goes
    // to the page of its first word, so {"runner", "start"} is looked up in jelbo-runner.1.
    std::string page = c.path.size() == 1 && !c.group ? "jelbo.1" : "jelbo-" + c.path[0] + ".1";
    for (const std::string& flag : c.flags) {
      std::string roff = "\\fB\\-\\-";
      // Dashes are escaped in the page source, so the flag dry-run is searched for as
      // \fB\-\-dry\-run. A page that is missing reads as empty through the map's operator[] and
      // fails the search.
      for (char ch : flag) roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
      EXPECT_NE(pages[page].find(roff), std::string::npos) << page << " lacks --" << flag;
    }
  }
  EXPECT_NE(pages["jelbo.1"].find(".SH ENVIRONMENT\n"), std::string::npos);
  EXPECT_NE(pages["jelbo.1"].find(".SH EXIT STATUS\n"), std::string::npos);
  // Each group's page names the variables its commands read, whether or not a flag's help does.
  struct Var {
    std::string page, name;
  } vars[] = {
      {"jelbo-runner.1", "JELBO_RUNNER_DIR"},
      {"jelbo-runner.1", "JELBO_CLI_DOWNLOAD_URL"},
      {"jelbo-runner.1", "JELBO_IMAGE_NAMESPACE"},
      {"jelbo-agents.1", "JELBO_IMAGE_NAMESPACE"},
      {"jelbo-bundle.1", "JELBO_IMAGE_NAMESPACE"},
      {"jelbo-cluster.1", "JELBO_IMAGE_NAMESPACE"},
      {"jelbo.1", "JELBO_CLI_DOWNLOAD_URL"},
      {"jelbo.1", "JELBO_IMAGE_NAMESPACE"},
      {"jelbo-runner.1", "JELBO_WORKER_TOKEN"},
      {"jelbo.1", "JELBO_WORKER_TOKEN"},
      {"jelbo.1", "SSL_CERT_FILE"},
      {"jelbo-test.1", "SSL_CERT_FILE"},
  };
  for (const auto& v : vars) {
    std::string roff = ".B ";
    for (char ch : v.name) roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
    // The newline closes the name, so a longer variable with the same beginning does not count as
    // a match.
    EXPECT_NE(pages[v.page].find(roff + "\n"), std::string::npos) << v.page << " lacks " << v.name;
  }
  EXPECT_EQ(pages["jelbo.1"].find("__"), std::string::npos);
  for (const auto& [name, text] : pages) EXPECT_EQ(text.find("tok-secret-123"), std::string::npos);
}

TEST_F(Man, ReproducibleAndDatedOnlyFromSourceDateEpoch) {
  auto first = write(out.file("a"));
  // The second run writes to another directory, so equal maps show that neither the clock nor the
  // output path gets into a page.
  EXPECT_EQ(write(out.file("b")), first);
  EXPECT_TRUE(
      first["jelbo.1"].starts_with(".TH \"JELBO\" \"1\" \"\" \"jelbo 0.1.0\" \"User Commands\"\n"))
      << first["jelbo.1"];
  // 1700000000 is 22:13:20 UTC on 14 November 2023. The date must be taken in UTC: two hours
  // further east it is already the 15th.
  auto dated = write(out.file("c"), {{"SOURCE_DATE_EPOCH", "1700000000"}});
  EXPECT_TRUE(dated["jelbo-test.1"].starts_with(
      ".TH \"JELBO\\-TEST\" \"1\" \"2023-11-14\" \"jelbo 0.1.0\" \"User Commands\"\n"))
      << dated["jelbo-test.1"];

  auto bad = run({"__man", out.file("d")}, {{"SOURCE_DATE_EPOCH", "yesterday"}});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err,
            "error: man pages: SOURCE_DATE_EPOCH is \"yesterday\", not a number of seconds\n");
}

TEST_F(Man, PagesPassTheManualTools) {
  const std::string dir = out.file("man");
  auto pages = write(dir, {{"SOURCE_DATE_EPOCH", "1700000000"}});
  // Set by mandoc, groff and lexgrog but not by man, so a machine that has man alone still reports
  // the test as skipped.
  bool checked = false;
  for (const auto& [name, text] : pages) {
    std::string file = dir + "/" + name;
    SCOPED_TRACE(file);
    if (have("mandoc")) {
      auto [code, said] = shell("mandoc -T lint -W warning '" + file + "'");
      EXPECT_EQ(code, 0) << said;
      EXPECT_EQ(said, "");
      checked = true;
    }
    if (have("groff")) {
      // With -z groff prints no page, which leaves its warnings as the only output; any text at
      // all is a failure.
      auto [code, said] = shell("groff -man -Tutf8 -ww -z '" + file + "'");
      EXPECT_EQ(said, "");
      checked = true;
    }
    if (have("lexgrog")) {
      // The NAME line must read as "name - summary" for whatis and apropos.
      std::string stem = name.substr(0, name.size() - 2);
      auto [code, said] = shell("lexgrog '" + file + "'");
      EXPECT_EQ(code, 0) << said;
      EXPECT_NE(said.find(": \"" + stem + " - "), std::string::npos) << said;
      checked = true;
    }
    if (have("man")) {
      // The braces make the redirection added by shell apply outside them: the rendered page is
      // thrown away, but warnings are still captured.
      auto [code, said] = shell("{ MANWIDTH=80 man -l '" + file + "' >/dev/null; }");
      EXPECT_EQ(said, "");
    }
  }
  if (!checked) GTEST_SKIP() << "none of mandoc, groff or lexgrog is installed";
}

TEST(ManText, HelpTextReachesThePageAsWritten) {
  // Lines that roff would read as requests or escapes, and text beyond ASCII.
  const std::string tricky =
      ".starts with a dot\n'starts with a quote\nback\\slash and a dash \xe2\x80\x94 here\n\n"
      "  jelbo grp do --now";
  // A small tree of its own, so the text can be as awkward as needed without touching a real
  // command.
  CLI::App root("jelbo \xe2\x80\x94 tool", "jelbo");
  Registry reg;
  auto* grp = root.add_subcommand("grp", "A group");
  auto* leaf = grp->add_subcommand("do", "Does it");
  leaf->footer(tricky);
  bool now = false;
  leaf->add_flag("--now", now, ".also a dot");
  // The handler does nothing; it is there so that the leaf is registered as a command that can be
  // run.
  reg.on(leaf, [] { return core::Status(); });

  auto pages = manPages(&root, reg, "2024-01-01");
  ASSERT_TRUE(pages.contains("jelbo-grp.1"));
  jelbo::testing::TempDir dir;
  ASSERT_TRUE(sys::writeFileAtomic(dir.file("jelbo-grp.1"), pages["jelbo-grp.1"], 0644));
  std::string render;
  // The 200-column width keeps each phrase on one line. mandoc shows bold by printing a character,
  // a backspace and the character again, and sed deletes the first two, working byte by byte under
  // LC_ALL=C. For groff the -P options turn such markup off.
  if (have("mandoc"))
    render = "mandoc -T utf8 -O width=200 '" + dir.file("jelbo-grp.1") +
             "' | LC_ALL=C sed 's/.\\x08//g'";
  else if (have("groff"))
    render = "groff -man -Tutf8 -rLL=200n -P-cbou '" + dir.file("jelbo-grp.1") + "'";
  else
    GTEST_SKIP() << "neither mandoc nor groff is installed";
  auto [code, text] = shell(render);
  ASSERT_EQ(code, 0) << text;
  // The rendered text is searched, not the source: roff would take an unescaped line starting with
  // a dot for a request, and its words would be missing here.
  for (const char* want :
       {".starts with a dot", "'starts with a quote", "back\\slash and a dash \xe2\x80\x94 here",
        "jelbo grp do --now", ".also a dot"})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
}

}  // namespace
}  // namespace jelbo::cmd::testing
