// Completion in real bash, zsh, fish and (where installed) PowerShell: each shell loads the script
// `jelbo completion <shell>` prints and drives its completion function without a terminal, against
// the platform double.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "core/files.hpp"
#include "core/strings.hpp"
#include "fakes/fakes.hpp"
#include "platform/platform_double.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"

namespace jelbo {
namespace {

// Runs `script` in `shell`, which prints one candidate per line; returns their values.
using Driver = std::string (*)(const std::string& scriptFile, const std::string& line);

// The words of `line` as single-quoted shell words; the line ends in the word being completed.
std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  if (line.empty() || line.back() == ' ') words.push_back("");
  return words;
}

std::string quoted(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += " '" + w + "'";
  return out;
}

// bash: fill COMP_WORDS and COMP_CWORD as readline would, call the function, print COMPREPLY.
std::string bashDriver(const std::string& scriptFile, const std::string& line) {
  auto words = wordsOf("jelbo " + line);
  return fmt::format(
      "source '{}'; COMP_WORDS=({}); COMP_CWORD={}; _jelbo; "
      "(( ${{#COMPREPLY[@]}} )) && printf '%s\\n' \"${{COMPREPLY[@]}}\"",
      scriptFile, quoted(words), words.size() - 1);
}

// zsh: the completion system's _describe is replaced by one that prints its candidates, each
// "value:description" as the system would show them.
std::string zshDriver(const std::string& scriptFile, const std::string& line) {
  auto words = wordsOf("jelbo " + line);
  return fmt::format(
      "compdef() {{ : }}; _describe() {{ print -rl -- \"${{(@P)4}}\" }}; source '{}'; "
      "words=({}); CURRENT={}; _jelbo",
      scriptFile, quoted(words), words.size());
}

// fish: its own completion of a command line, as "value<TAB>description".
std::string fishDriver(const std::string& scriptFile, const std::string& line) {
  std::string quoted;
  for (char c : line) {
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  return fmt::format("source '{}'; complete -C 'jelbo {}'", scriptFile, quoted);
}

struct Shell {
  std::string name;
  std::vector<std::string> argv;  // the shell, ready for a -c script
  Driver driver;
};

class Shells : public ::testing::Test {
 protected:
  void SetUp() override {
    platform.start();
    platform.addCluster({{"name", "prod"}, {"health", "healthy"}});
    platform.addCluster({{"name", "stage"}, {"health", "degraded"}});
    platform.addSuite({{"suite", {{"name", "smoke"}}}, {"appName", "shop"}});
    std::filesystem::create_symlink(JELBO_BIN, bin.file("jelbo"));
  }
  void TearDown() override { platform.stop(); }

  std::vector<std::string> env(bool signedIn) {
    std::vector<std::string> e = {
        "PATH=" + bin.path() + ":/usr/bin:/bin", "HOME=" + home.path(),
        "JELBO_CONFIG_DIR=" + home.path(),       "JELBO_NO_KEYRING=1",
        "XDG_CONFIG_HOME=" + home.path(),        "XDG_DATA_HOME=" + home.path(),
        "JELBO_API_URL=" + platform.url()};
    if (signedIn) e.push_back("JELBO_TOKEN=" + std::string(testing::kDefaultToken));
    return e;
  }

  // The file holding what `jelbo completion <shell>` prints.
  std::string script(const std::string& shell) {
    std::string file = home.file("jelbo." + shell);
    if (!std::filesystem::exists(file)) {
      auto printed = sys::runCapture({JELBO_BIN, "completion", shell}, "", env(false));
      EXPECT_TRUE(printed && printed->status.code == 0);
      EXPECT_TRUE(sys::writeFileAtomic(file, printed ? printed->out : "", 0644));
    }
    return file;
  }

  // The values a shell offers at the end of `line` (the first field of each candidate), sorted.
  std::vector<std::string> offered(const Shell& shell, const std::string& line, bool signedIn) {
    std::string scriptFile = script(shell.name);
    auto argv = shell.argv;
    argv.push_back(shell.driver(scriptFile, line));
    auto r = sys::runCapture(argv, "", env(signedIn));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    if (!r) return {};
    EXPECT_EQ(r->err, "") << shell.name << ": " << line;
    std::vector<std::string> values;
    std::istringstream in(r->out);
    for (std::string l; std::getline(in, l);) {
      if (l.empty()) continue;
      auto cut = l.find(shell.name == "zsh" ? ':' : '\t');
      values.push_back(l.substr(0, cut));
    }
    std::sort(values.begin(), values.end());
    return values;
  }

  std::vector<Shell> shells() {
    std::vector<Shell> out;
    if (std::filesystem::exists("/bin/bash"))
      out.push_back({"bash", {"/bin/bash", "--norc", "--noprofile", "-c"}, bashDriver});
    if (std::filesystem::exists("/usr/bin/zsh"))
      out.push_back({"zsh", {"/usr/bin/zsh", "-f", "-c"}, zshDriver});
    if (std::filesystem::exists("/usr/bin/fish"))
      out.push_back({"fish", {"/usr/bin/fish", "--no-config", "-c"}, fishDriver});
    return out;
  }

  testing::PlatformDouble platform;
  testing::TempDir home, bin;
};

TEST_F(Shells, CompleteCommandsFlagsAndPlatformNames) {
  auto all = shells();
  if (all.size() < 3) GTEST_SKIP() << "bash, zsh and fish are needed (scripts/bootstrap)";
  using V = std::vector<std::string>;
  struct Case {
    std::string line;
    bool signedIn;
    V want;
  } cases[] = {
      {"clusters get ", true, V{"prod", "stage"}},
      {"clusters get s", true, V{"stage"}},
      {"agents status --cluster p", true, V{"prod"}},
      {"test run ", true, V{"smoke"}},
      {"te", true, V{"test"}},
      {"test preset ", true, V{"list", "put", "rm"}},
      {"import scan -o ", true, V{"json", "table"}},
      {"import scan --cluster prod -o json --w", true, V{"--wait"}},
      {"import scan --cluster prod --t", true, V{"--timeout", "--token", "--tool"}},
      {"import scan --tool flux --token x --t", true, V{"--timeout"}},
      // Not signed in: names are left out, silently.
      {"clusters get ", false, V{}},
  };
  for (const auto& shell : all)
    for (const auto& c : cases)
      EXPECT_EQ(offered(shell, c.line, c.signedIn), c.want) << shell.name << ": " << c.line;
}

// zsh's own completion system in an interactive zsh on a pseudo-terminal: each line is typed
// with a Tab, then a key bound to a widget appends the edited line to a file and clears it.
constexpr const char* kZshTyping = R"(zmodload zsh/zpty
local script=$1 out=$2; shift 2
zpty z zsh -f -i
zpty -w z "autoload -U compinit; compinit -u -D; source ${(q)script}; dump() { print -r -- \"\$BUFFER\" >> ${(q)out}; BUFFER=; }; zle -N dump; bindkey '^X' dump"
for line in "$@"; do zpty -w -n z "$line"$'\t\C-x'; done
for i in {1..300}; do [[ -s $out && $(wc -l < $out) -ge $# ]] && break; sleep 0.1; done
zpty -d z
cat $out
)";

TEST_F(Shells, ZshCompletesLinesAsTyped) {
  if (!std::filesystem::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is needed (scripts/bootstrap)";
  ASSERT_TRUE(sys::writeFileAtomic(home.file("type.zsh"), kZshTyping, 0644));
  std::vector<std::string> argv = {"/usr/bin/zsh", "-f", home.file("type.zsh"), script("zsh"),
                                   home.file("lines")};
  for (const char* typed : {"jelbo clusters g", "jelbo clusters get st",
                            "jelbo import scan -o json --wa", "jelbo can-i --scope=cl"})
    argv.push_back(typed);
  auto r = sys::runCapture(argv, "", env(true));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out,
            "jelbo clusters get \njelbo clusters get stage \njelbo import scan -o json --wait \n"
            "jelbo can-i --scope=cluster \n");
}

// bash's own completion in an interactive bash on a pseudo-terminal, driven from zsh's zpty: each
// line is typed with a Tab, then a key bound to a shell function appends the edited line to a file
// and clears it. This is where bash splits "--output=" at the "=" and keeps quotes in the words.
constexpr const char* kBashTyping = R"(zmodload zsh/zpty
local script=$1 out=$2 dir=$3; shift 3
zpty b bash --norc --noprofile -i
zpty -w b "cd ${(q)dir}; source ${(q)script}; dump() { printf '%s\\n' \"\$READLINE_LINE\" >> ${(q)out}; READLINE_LINE=; }; bind -x '\"\\C-x\": dump'"
for line in "$@"; do zpty -w -n b "$line"$'\t\C-x'; done
for i in {1..300}; do [[ -s $out && $(wc -l < $out) -ge $# ]] && break; sleep 0.1; done
zpty -d b
cat $out
)";

TEST_F(Shells, BashCompletesLinesAsTyped) {
  if (!std::filesystem::exists("/usr/bin/zsh") || !std::filesystem::exists("/bin/bash"))
    GTEST_SKIP() << "bash and zsh are needed (scripts/bootstrap)";
  platform.addCluster({{"name", "dev box"}});
  ASSERT_TRUE(sys::writeFileAtomic(home.file("type.zsh"), kBashTyping, 0644));
  testing::TempDir cwd;
  ASSERT_TRUE(sys::writeFileAtomic(cwd.file("preset.yaml"), "key: k\n", 0644));
  std::filesystem::create_directory(cwd.file("runner-dir"));
  struct Case {
    std::string typed, want;
  } cases[] = {
      {"jelbo import scan --output=j", "jelbo import scan --output=json "},
      {"jelbo can-i --scope=cl", "jelbo can-i --scope=cluster "},
      {"jelbo clusters get \"st", "jelbo clusters get \"stage\" "},
      {"jelbo clusters get 'pr", "jelbo clusters get 'prod' "},
      {"jelbo clusters get dev\\ b", "jelbo clusters get dev\\ box "},
      {"jelbo clusters get de", "jelbo clusters get dev\\ box "},
      {"jelbo test preset put pre", "jelbo test preset put preset.yaml "},
      {"jelbo runner status --dir runner-", "jelbo runner status --dir runner-dir/"},
      {"jelbo runner status --dir=runner-", "jelbo runner status --dir=runner-dir/"},
      {"jelbo help run", "jelbo help runner "},
  };
  std::vector<std::string> argv = {
      "/usr/bin/zsh", "-f", home.file("type.zsh"), script("bash"), home.file("lines"), cwd.path()};
  std::string want;
  for (const auto& c : cases) {
    argv.push_back(c.typed);
    want += c.want + "\n";
  }
  auto r = sys::runCapture(argv, "", env(true));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, want);
}

// Quoted words and file names in zsh and fish, each through its own completion system.
TEST_F(Shells, QuotedWordsAndFilesInZshAndFish) {
  if (!std::filesystem::exists("/usr/bin/zsh") || !std::filesystem::exists("/usr/bin/fish"))
    GTEST_SKIP() << "zsh and fish are needed (scripts/bootstrap)";
  testing::TempDir cwd;
  ASSERT_TRUE(sys::writeFileAtomic(cwd.file("preset.yaml"), "key: k\n", 0644));
  std::filesystem::create_directory(cwd.file("runner-dir"));
  ASSERT_TRUE(sys::writeFileAtomic(home.file("type.zsh"),
                                   fmt::format("cd '{}'\n{}", cwd.path(), kZshTyping), 0644));
  auto r = sys::runCapture(
      {"/usr/bin/zsh", "-f", home.file("type.zsh"), script("zsh"), home.file("zlines"),
       "jelbo clusters get \"st", "jelbo test preset put pre", "jelbo help ru"},
      "", env(true));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(
      r->out,
      "jelbo clusters get \"stage\" \njelbo test preset put preset.yaml \njelbo help runner \n");

  Shell fish{"fish", {"/usr/bin/fish", "--no-config", "-c"}, fishDriver};
  using V = std::vector<std::string>;
  struct Case {
    std::string line;
    V want;
  } cases[] = {
      {"clusters get \"st", V{"stage"}},
      {"clusters get 'pr", V{"prod"}},
      {"test preset put " + cwd.path() + "/pre", V{cwd.path() + "/preset.yaml"}},
      {"runner status --dir " + cwd.path() + "/runner-", V{cwd.path() + "/runner-dir/"}},
      {"runner status --dir=" + cwd.path() + "/runner-", V{"--dir=" + cwd.path() + "/runner-dir/"}},
      {"help ru", V{"runner"}},
  };
  for (const auto& c : cases) EXPECT_EQ(offered(fish, c.line, true), c.want) << c.line;
}

TEST_F(Shells, NamesWithBlanksStayOneWord) {
  auto all = shells();
  if (all.size() < 3) GTEST_SKIP() << "bash, zsh and fish are needed (scripts/bootstrap)";
  platform.addCluster({{"name", "dev box"}});
  EXPECT_EQ(offered(all[0], "clusters get d", true), std::vector<std::string>{"dev\\ box"});
  ASSERT_TRUE(sys::writeFileAtomic(home.file("type.zsh"), kZshTyping, 0644));
  auto r = sys::runCapture({"/usr/bin/zsh", "-f", home.file("type.zsh"), script("zsh"),
                            home.file("lines"), "jelbo clusters get de"},
                           "", env(true));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "jelbo clusters get dev\\ box \n");
}

// PowerShell's own completion (TabExpansion2) with the script dot-sourced, where PowerShell is
// installed (it is no Debian package, so not on this project's machines; the script's shape is
// checked in tests/cmd). Replies that would not stay one word come quoted for PowerShell.
TEST_F(Shells, PowerShellCompletesThroughItsOwnCompleter) {
  std::string pwsh;
  for (const char* p : {"/usr/bin/pwsh", "/usr/local/bin/pwsh", "/opt/microsoft/powershell/7/pwsh"})
    if (std::filesystem::exists(p)) pwsh = p;
  if (pwsh.empty()) GTEST_SKIP() << "PowerShell (pwsh) is not installed";
  platform.addCluster({{"name", "dev box"}});
  std::string ps1 = home.file("jelbo.ps1");
  ASSERT_TRUE(sys::writeFileAtomic(ps1, core::readFile(script("powershell")).value_or(""), 0644));
  using V = std::vector<std::string>;
  struct Case {
    std::string line;
    V want;
  } cases[] = {
      {"clusters get s", V{"stage"}},
      {"clusters get d", V{"'dev box'"}},
      {"te", V{"test"}},
      {"import scan -o ", V{"json", "table"}},
      {"import scan --cluster prod --t", V{"--timeout", "--token", "--tool"}},
      {"can-i --scope=cl", V{"--scope=cluster"}},
      {"clusters get 'pr", V{"prod"}},
  };
  for (const auto& c : cases) {
    std::string line = "jelbo " + c.line, quotedLine;
    for (char ch : line) quotedLine += ch == '\'' ? std::string("''") : std::string(1, ch);
    auto r = sys::runCapture(
        {pwsh, "-NoProfile", "-NonInteractive", "-Command",
         fmt::format("& {{ . '{}'; $line = '{}'; (TabExpansion2 -inputScript $line -cursorColumn "
                     "$line.Length).CompletionMatches | ForEach-Object {{ $_.CompletionText }} }}",
                     ps1, quotedLine)},
        "", env(true));
    ASSERT_TRUE(r) << r.error().text();
    std::vector<std::string> got;
    std::istringstream in(r->out);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) got.push_back(l);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.line << "\n" << r->err;
  }
}

}  // namespace
}  // namespace jelbo
