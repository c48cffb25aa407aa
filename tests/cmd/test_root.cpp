#include <CLI/CLI.hpp>
#include <algorithm>
#include <regex>

#include "cmd/completion.hpp"
#include "core/files.hpp"
#include "harness.hpp"
#include "sys/files.hpp"

namespace jelbo::cmd::testing {
namespace {

using jelbo::testing::kDefaultToken;

class Root : public CommandTest {};

TEST_F(Root, VersionStreams) {
  auto v = run({"version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "");
  EXPECT_EQ(v.err, "jelbo 0.1.0\n");
  auto flag = run({"--version"});
  EXPECT_EQ(flag.code, 0);
  EXPECT_EQ(flag.out, "jelbo version 0.1.0\n");
  EXPECT_EQ(flag.err, "");
}

TEST_F(Root, ParserErrorsAreOneLineWithSuggestions) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"lgoin"},
       "error: unknown command \"lgoin\" for \"jelbo\" (did you mean \"login\"?). See 'jelbo "
       "--help'.\n"},
      {{"whoami", "--tokne", "x"},
       "error: unknown flag: --tokne (did you mean --token?). See 'jelbo whoami --help'.\n"},
      {{"can-i"}, "error: missing argument <permission>. See 'jelbo can-i --help'.\n"},
      {{"whoami", "extra"}, "error: unexpected argument \"extra\". See 'jelbo whoami --help'.\n"},
      {{"whoami", "--api"}, "error: flag needs an argument: --api. See 'jelbo whoami --help'.\n"},
      {{"test", "runs", "--limit", "abc"},
       "error: invalid value \"abc\" for --limit: not a number. See 'jelbo test runs --help'.\n"},
      // Every close match, commands and flags alike; a difference of case alone is the one.
      {{"st"},
       "error: unknown command \"st\" for \"jelbo\" (did you mean \"status\" or \"test\"?). See "
       "'jelbo --help'.\n"},
      {{"whoami", "-O", "json"},
       "error: unknown flag: -O (did you mean -o?). See 'jelbo whoami --help'.\n"},
      // Values that cannot be meant: a poll with no delay, a time limit already over.
      {{"test", "run", "smoke", "--poll", "0"},
       "error: invalid value \"0\" for --poll: must be more than 0s. See 'jelbo test run "
       "--help'.\n"},
      {{"import", "scan", "--poll-interval", "0s"},
       "error: invalid value \"0s\" for --poll-interval: must be more than 0s. See 'jelbo import "
       "scan --help'.\n"},
      {{"import", "scan", "--timeout", "-5s"},
       "error: invalid value \"-5s\" for --timeout: must be more than 0s. See 'jelbo import scan "
       "--help'.\n"},
      {{"runner", "run", "--drain", "-1s"},
       "error: invalid value \"-1s\" for --drain: must not be negative. See 'jelbo runner run "
       "--help'.\n"},
      // Closed sets of values are listed.
      {{"completion"},
       "error: missing argument <shell> (bash, zsh, fish or powershell). See 'jelbo completion "
       "--help'.\n"},
      {{"whoami", "-o"},
       "error: flag needs an argument: --output (table or json). See 'jelbo whoami --help'.\n"},
      {{"clusters", "get"},
       "error: missing argument <name-or-id>. See 'jelbo clusters get --help'.\n"},
      // The two groups a letter apart point at each other.
      {{"cluster", "get", "eu-west"},
       "error: unknown command \"get\" for \"jelbo cluster\" (did you mean `jelbo clusters "
       "get`?). See 'jelbo cluster --help'.\n"},
      {{"clusters", "connect"},
       "error: unknown command \"connect\" for \"jelbo clusters\" (did you mean `jelbo cluster "
       "connect`?). See 'jelbo clusters --help'.\n"},
      // What the person typed is shown escaped, on the one line.
      {{"clus\x1b[31m\nters"},
       "error: unknown command \"clus\\x1b[31m\\nters\" for \"jelbo\". See 'jelbo --help'.\n"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    EXPECT_EQ(o.code, 1) << c.want;
    EXPECT_EQ(o.err, c.want);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(platform.requests().empty());
}

// One command per command line: a later word that names another command is an argument, and
// the chosen command's argument rule refuses it before anything runs.
TEST_F(Root, WordsNamingOtherCommandsAreArgumentsOfTheChosenOne) {
  platform.addPreset({{"key", "k"}, {"name", "K"}, {"source", "custom"}});
  platform.addCluster({{"name", "eu-west"}});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"whoami", "status"}, "error: unexpected argument \"status\". See 'jelbo whoami --help'.\n"},
      {{"login", "logout"}, "error: unexpected argument \"logout\". See 'jelbo login --help'.\n"},
      {{"logout", "login", "--code"},
       "error: unexpected arguments \"login\" \"--code\". See 'jelbo logout --help'.\n"},
      {{"test", "preset", "rm", "k", "list"},
       "error: unexpected argument \"list\". See 'jelbo test preset rm --help'.\n"},
      {{"clusters", "get", "eu-west", "clusters"},
       "error: unexpected argument \"clusters\". See 'jelbo clusters get --help'.\n"},
      {{"can-i", "x", "whoami", "status"},
       "error: unexpected arguments \"whoami\" \"status\". See 'jelbo can-i --help'.\n"},
      {{"test", "run", "smoke", "test", "--on", "api"},
       "error: unexpected argument \"test\". See 'jelbo test run --help'.\n"},
      {{"clusters", "whoami"},
       "error: unknown command \"whoami\" for \"jelbo clusters\". See 'jelbo clusters --help'.\n"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args, signedIn());
    EXPECT_EQ(o.code, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(platform.requests().empty());
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(platform.state().presets.size(), 1u);
}

// "--" ends the flags of any command that takes arguments; what follows is arguments, even when
// it starts with "-" or names a command, and the argument rule still counts them.
TEST_F(Root, DoubleDashEndsTheFlags) {
  platform.withState([](auto& st) { st.presets.clear(); });
  platform.addPreset({{"key", "-k"}, {"name", "K"}, {"source", "custom"}});
  auto rm = run({"test", "preset", "rm", "--", "-k"}, signedIn());
  EXPECT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.out, "Removed the preset -k. Suites made from it keep their settings.\n");
  EXPECT_TRUE(platform.state().presets.empty());

  platform.setPermission("--scope", true);
  auto canI = run({"can-i", "--", "--scope"}, signedIn());
  EXPECT_EQ(canI.code, 0) << canI.err;
  EXPECT_EQ(canI.out, "yes\n");
  EXPECT_EQ(platform.requests().back().json()["permission"], "--scope");

  platform.clearRequests();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"test", "preset", "rm", "--", "a", "b"},
       "error: unexpected argument \"b\". See 'jelbo test preset rm --help'.\n"},
      {{"test", "preset", "rm", "a", "--", "--api", "x"},
       "error: unexpected arguments \"--api\" \"x\". See 'jelbo test preset rm --help'.\n"},
      {{"whoami", "--", "status"},
       "error: unexpected argument \"status\". See 'jelbo whoami --help'.\n"},
      {{"--", "whoami"}, "error: unexpected argument \"whoami\". See 'jelbo --help'.\n"},
      {{"test", "preset", "rm", "--"},
       "error: missing argument <key>. See 'jelbo test preset rm --help'.\n"},
  };
  for (const auto& c : refused) {
    auto o = run(c.args, signedIn());
    EXPECT_EQ(o.code, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(Root, GlobalFlagsBeforeAndAfterTheCommand) {
  platform.setMe({{"name", "Ada"}, {"email", "ada@example.com"}, {"orgRole", "admin"}});
  for (auto args : std::vector<std::vector<std::string>>{
           {"--api", platform.url(), "--token", std::string(kDefaultToken), "whoami"},
           {"whoami", "--api=" + platform.url(), "--token", std::string(kDefaultToken)},
           // Given twice, the last value counts.
           {"--api", "http://127.0.0.1:9", "whoami", "--token", "stale", "--api", platform.url(),
            "--token", std::string(kDefaultToken)}}) {
    auto o = run(args, {{"JELBO_API_URL", "http://127.0.0.1:9"}});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "Ada <ada@example.com>\nrole: admin\n");
  }
}

// An error is one line: control characters from flags, files or the platform are escaped, and
// only errors reported together keep a line each.
TEST_F(Root, ErrorsStayOnOneLine) {
  auto o = run({"--api", "http://127.0.0.1:1\n", "--token", "t", "whoami"});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("error: ")) << o.err;
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
  EXPECT_NE(o.err.find("127.0.0.1:1\\n"), std::string::npos) << o.err;

  core::Error tab("name \"a\tb\x1b[2J\"");
  struct Case {
    core::Error err;
    std::string want;
  } cases[] = {
      {core::wrap(tab, "list\nthings"), "list\\nthings: name \"a\\tb\\x1b[2J\""},
      {core::wrap(core::join({core::Error("write: full"), core::wrap(tab, "close")}), "save"),
       "save: write: full\nclose: name \"a\\tb\\x1b[2J\""},
      {core::wrapw(core::Error("x\ry"), "read {}: %w (again)", "f\n"), "read f\\n: x\\ry (again)"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorLine(c.err), c.want);
}

TEST_F(Root, HelpAndGroupsPrintHelp) {
  auto o = run({"--help"});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("login"), std::string::npos);
  EXPECT_EQ(o.out.find("__test-agent"), std::string::npos);
  // Commands are listed by name, not in the order they were added.
  std::vector<std::size_t> at;
  for (const char* name : {"\n  agents ", "\n  can-i ", "\n  exec ", "\n  login ", "\n  whoami "})
    at.push_back(o.out.find(name));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << o.out;
  auto sub = run({"help", "test"});
  EXPECT_LT(sub.out.find("\n  preset "), sub.out.find("\n  run ")) << sub.out;
  // A group with no long help of its own does not repeat the root's; usage names the whole path.
  EXPECT_EQ(sub.out.find("jelbo is the GitOps platform CLI"), std::string::npos) << sub.out;
  EXPECT_NE(sub.out.find("Usage:\n  jelbo test [command]\n"), std::string::npos) << sub.out;
  EXPECT_EQ(run({"test", "preset", "--help"}).out.find("jelbo is the GitOps"), std::string::npos);
  // A command's own --version is its flag, not the program's version.
  EXPECT_NE(run({"bundle", "create", "--version", "1.4.0", "--help"}).out.find("bundle create"),
            std::string::npos);
  EXPECT_EQ(run({"whoami", "--version"}).out, "jelbo version 0.1.0\n");
  auto h = run({"help", "can-i"});
  EXPECT_EQ(h.code, 0);
  EXPECT_NE(h.out.find("--scope"), std::string::npos);
}

TEST_F(Root, CompletionScriptsComeFromTheTree) {
  // The scripts ask the tree itself, through the hidden entry point, what comes next.
  struct Case {
    std::string shell, call;
  } cases[] = {{"bash", "jelbo __complete -- "},
               {"zsh", "jelbo __complete -- "},
               {"fish", "jelbo __complete -- "},
               // PowerShell would take a "--" on the line for its own end of parameters.
               {"powershell", "@('__complete', '--')"}};
  for (const auto& c : cases) {
    auto o = run({"completion", c.shell});
    EXPECT_EQ(o.code, 0) << c.shell;
    EXPECT_NE(o.out.find(c.call), std::string::npos) << c.shell;
    EXPECT_EQ(o.out.find("__test-agent"), std::string::npos) << c.shell;
  }
  // The PowerShell script registers for the program under both the names it is called by.
  EXPECT_NE(run({"completion", "powershell"})
                .out.find("Register-ArgumentCompleter -Native -CommandName jelbo, jelbo.exe "),
            std::string::npos);
  EXPECT_NE(run({"__complete", "--", ""}).out.find("can-i"), std::string::npos);
  EXPECT_NE(run({"__complete", "--", "login", "--"}).out.find("server"), std::string::npos);
  EXPECT_EQ(run({"__complete", "--", ""}).out.find("__test-agent"), std::string::npos);
  EXPECT_EQ(run({"completion", "tcsh"}).code, 1);
}

// The commands of the top level a tree holds, by name.
std::vector<std::string> topNames(const CLI::App& root) {
  std::vector<std::string> names;
  for (const CLI::App* c : root.get_subcommands([](const CLI::App*) { return true; }))
    names.push_back(c->get_name());
  std::sort(names.begin(), names.end());
  return names;
}

// A start builds the branch of the command it runs, not the whole tree; what shows the top
// level builds all of it.
TEST_F(Root, ACommandLineBuildsOnlyTheBranchItNeeds) {
  Cli cli;
  cli.env = core::mapEnv({});
  auto built = [&](const std::vector<std::string>& args) {
    Registry reg;
    return topNames(*newRootCmd(cli, reg, args));
  };
  Registry reg;
  const std::vector<std::string> all = topNames(*newRootCmd(cli, reg));
  // Every command, hidden ones too, is found in its own branch, which leaves others out; those
  // that may show the top level are the cases below.
  for (const std::string& name : all) {
    if (name == "help" || name == kCompleteCommand || name == "__man") continue;
    std::vector<std::string> names = built({name, "--help"});
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name)) << name;
    EXPECT_LT(names.size(), all.size()) << name << " builds the whole tree";
  }
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;  // empty: the whole tree
  } cases[] = {
      {{"--api", "http://a", "--token=t", "clusters", "get", "x"}, {"clusters"}},
      {{"help", "runner", "status"}, {"help", "runner"}},
      {{"__complete", "--", "--api", "http://a", "runner", "st"},
       {"__complete", "completion", "runner"}},
      {{"__complete", "--", "ru"}, {}},
      {{"__complete", "--", "help", "ru"}, {}},
      {{"__complete", "--", "\"runner\"", ""}, {}},
      {{"help"}, {}},
      {{"help", "nosuch"}, {}},
      {{"--help"}, {}},
      {{}, {}},
      {{"lgoin"}, {}},
      {{"--", "whoami"}, {}},
      {{"__man", "dir"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = c.want.empty() ? all : c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(built(c.args), want) << fmt::format("{}", fmt::join(c.args, " "));
  }
  // The version line needs no command at all.
  EXPECT_EQ(built({"--token", "t", "--version"}), std::vector<std::string>{});
}

TEST_F(Root, ClientBaseURL) {
  struct Case {
    std::string api, want;
  } cases[] = {
      {"https://h/", "https://h/api/v1"},
      {"https://h/api/v1/", "https://h/api/v1"},
      {"https://h/base", "https://h/base/api/v1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Cli cli;
    cli.apiURL = c.api;
    EXPECT_EQ(cli.client().BaseURL, c.want) << c.api;
  }
}

TEST_F(Root, CredentialResolution) {
  // A stored default profile for the double, plus another server.
  std::string other = "https://other.example.com";
  {
    auto store = credstore::New(core::mapEnv({{"JELBO_CONFIG_DIR", config.path()}})).value();
    store->keyring = keyring;
    store->Save({other, "", "", "", ""}, "other-token").value();
    store->Save({platform.url(), "", "", "https://web.example.com", ""}, std::string(kDefaultToken))
        .value();
  }
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string wantAPI, wantToken, wantWeb;
  } cases[] = {
      {"nothing given: the default profile",
       {},
       platform.url(),
       std::string(kDefaultToken),
       "https://web.example.com"},
      {"token only: the default server",
       {{"JELBO_TOKEN", "t"}},
       platform.url(),
       "t",
       "https://web.example.com"},
      {"address of another stored server",
       {{"JELBO_API_URL", other + "/api/v1/"}},
       other + "/api/v1/",
       "other-token",
       ""},
      {"unknown address: no token",
       {{"JELBO_API_URL", "https://nobody.example.com"}},
       "https://nobody.example.com",
       "",
       ""},
      {"both given: store untouched",
       {{"JELBO_API_URL", "https://x"}, {"JELBO_TOKEN", "t"}},
       "https://x",
       "t",
       ""},
  };
  for (const auto& c : cases) {
    Cli cli;
    cli.env = core::mapEnv([&] {
      auto e = c.env;
      e["JELBO_CONFIG_DIR"] = config.path();
      return e;
    }());
    cli.deps.keyring = [this] { return keyring; };
    cli.apiURL = core::getenvOr(cli.env, "JELBO_API_URL");
    cli.token = core::getenvOr(cli.env, "JELBO_TOKEN");
    resolveCredentials(cli);
    EXPECT_EQ(cli.apiURL, c.wantAPI) << c.name;
    EXPECT_EQ(cli.token, c.wantToken) << c.name;
    EXPECT_EQ(cli.webURL, c.wantWeb) << c.name;
  }
}

TEST_F(Root, CorruptConfigDoesNotMatterWithAddressAndToken) {
  ASSERT_TRUE(sys::writeFileAtomic(config.file("config.json"), "{corrupt", 0600));
  platform.setMe({{"name", "Ada"}, {"email", "a@b"}, {"orgRole", "member"}});
  auto o = run({"whoami"}, signedIn());
  EXPECT_EQ(o.code, 0) << o.err;
}

}  // namespace
}  // namespace jelbo::cmd::testing
