// The hidden completion entry point: the tree's commands and flags, and names from the platform.
#include "cmd/completion.hpp"
#include "harness.hpp"

namespace jelbo::cmd::testing {
namespace {

// Seeds the platform double with named clusters, a deployment with a pod, suites and a preset,
// then asks the hidden command for candidates. Expected strings further down quote these names and
// their states, so a change to the seed changes those strings too.
class Completion : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The ids are kept because `exec --cluster` offers the id with the name as its description,
    // while `clusters get` offers the name with the health.
    prodId = platform.addCluster({{"name", "prod"}, {"health", "healthy"}});
    stageId = platform.addCluster({{"name", "stage"}, {"health", "degraded"}});
    std::string shop = platform.addDeployment({{"name", "shop-api"}});
    platform.addPod(shop,
                    {{"name", "shop-api-7d4b9"}, {"status", "Running"}, {"clusterId", prodId}});
    platform.addSuite({{"suite", {{"name", "smoke"}}}, {"appName", "shop"}});
    // This name and the next differ just in case and belong to two apps. They are therefore
    // offered with the app in front, as shop/e2e and billing/E2E, while smoke, which has no such
    // twin, stays bare.
    platform.addSuite({{"suite", {{"name", "e2e"}}}, {"appName", "shop"}});
    platform.addSuite({{"suite", {{"name", "E2E"}}}, {"appName", "billing"}});
    platform.addPreset({{"key", "pytest"}, {"name", "Python"}, {"source", "custom"}});
  }

  // The last word is the one being completed, so an empty last word asks for whatever fits at that
  // place. The `--` keeps words such as --cluster from being read as flags of __complete itself:
  // {"exec", "--cluster", ""} runs as `__complete -- exec --cluster ""`.
  Outcome complete(std::vector<std::string> words, std::map<std::string, std::string> env) {
    words.insert(words.begin(), {"__complete", "--"});
    return run(words, std::move(env));
  }

  std::string prodId, stageId;
};

TEST_F(Completion, OffersWhatMayComeNext) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"clu"},
       "cluster\tConnect a Kubernetes cluster to Jelbo\nclusters\tRegistered clusters with live "
       "status\n"},
      {{"clusters", "get", ""}, "prod\thealthy\nstage\tdegraded\n"},
      {{"clusters", "get", "s"}, "stage\tdegraded\n"},
      {{"clusters", "get", "prod", ""}, ""},
      {{"agents", "status", "--cluster", ""}, "prod\thealthy\nstage\tdegraded\n"},
      {{"agents", "disable", "--cluster=st"}, "--cluster=stage\tdegraded\n"},
      {{"import", "link", "--from", "prod", "--to", "p"}, "prod\thealthy\n"},
      {{"exec", ""}, "shop-api\n"},
      {{"exec", "--cluster", ""}, prodId + "\tprod\n" + stageId + "\tstage\n"},
      {{"exec", "shop-api", "--", ""}, ":files\t\n"},
      {{"test", "run", ""}, "smoke\tshop\nshop/e2e\tshop\nbilling/E2E\tbilling\n"},
      {{"test", "run", "smoke", "--on", "sh"}, "shop-api\n"},
      {{"test", "preset", "rm", ""}, "pytest\tPython\n"},
      {{"test", "preset", ""},
       "list\tList the presets, built in and your own\nput\tAdd or replace a preset from a YAML "
       "or JSON file\nrm\tRemove a preset your organization added\n"},
      {{"import", "scan", "-o", ""}, "table\njson\n"},
      {{"import", "scan", "--tool", "a"}, "argocd\n"},
      {{"completion", ""}, "bash\nzsh\nfish\npowershell\n"},
      {{"__test-agent", ""}, ""},
      {{"exec", "shop-api", ""}, "shop-api-7d4b9\tRunning\n"},
      {{"runner", "start", "--engine", ""}, "docker\npodman\n"},
      {{"runner", "start", "--sandbox=o"}, "--sandbox=off\n"},
      {{"agents", "enable", "--pull-policy", "I"}, "IfNotPresent\n"},
      // help takes a command path, one word at a time.
      {{"help", "ru"}, "runner\tRun Jelbo's tests and agents on this machine\n"},
      {{"help", "test", "preset", "r"}, "rm\tRemove a preset your organization added\n"},
      {{"help", "nosuch", ""}, ""},
      // Words as typed: quotes and escapes are read as the shell will read them.
      {{"clusters", "get", "\"st"}, "stage\tdegraded\n"},
      {{"clusters", "get", "'pr"}, "prod\thealthy\n"},
      {{"agents", "status", "--cluster", "\"p\"r"}, "prod\thealthy\n"},
      {{"test", "run", "\\sm"}, "smoke\tshop\n"},
      // Paths go to the shell's own completion of names on disk.
      {{"test", "preset", "put", "pre"}, ":files\tpre\n"},
      {{"bundle", "push", "\"my dir/a"}, ":files\tmy dir/a\n"},
      {{"bundle", "toolchains", "b.tar", "--out", ""}, ":dirs\t\n"},
      {{"bundle", "create", "-o", "x"}, ":files\tx\n"},
      {{"cluster", "connect", "--kubeconfig=~/.k"}, ":files\t~/.k\n"},
      {{"agents", "enable", "--model-key-file", ""}, ":files\t\n"},
      {{"runner", "status", "--dir", "/tm"}, ":dirs\t/tm\n"},
      {{"exec", "shop-api", "--", "ls", "/e"}, ":files\t/e\n"},
      // -o of the listing commands is the output format, not a file.
      {{"clusters", "-o", ""}, "table\njson\n"},
      // The PowerShell script sends every word in single quotes, a quote inside as '\'': the
      // words arrive whole, backslashes of Windows paths included.
      {{"'clusters'", "'get'", "'st'"}, "stage\tdegraded\n"},
      {{"'cluster'", "'connect'", "'--kubeconfig'", "'C:\\Users\\me\\.k'"},
       ":files\tC:\\Users\\me\\.k\n"},
      {{"'runner'", "'status'", "'--dir=C:\\Program Files\\'"}, ":dirs\tC:\\Program Files\\\n"},
      {{"'bundle'", "'push'", "'it'\\''s'"}, ":files\tit's\n"},
      {{"'runner'", "'start'", "'--engine'", "''"}, "docker\npodman\n"},
  };
  for (const auto& c : cases) {
    auto o = complete(c.words, signedIn());
    EXPECT_EQ(o.code, 0) << c.words.front();
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, c.want) << fmt::format("{}", fmt::join(c.words, " "));
  }
}

// The environment is empty here: command names and flags come from the tree and need neither an
// address nor a token.
TEST_F(Completion, CommandsComeFromTheTreeAndHiddenOnesStayHidden) {
  auto top = complete({""}, {}).out;
  // The newline before and the tab after pin a whole name at the start of a line, so "cluster\t"
  // or a word inside a description cannot pass for "clusters\t".
  for (const char* name : {"can-i\t", "clusters\t", "completion\t", "version\t"})
    EXPECT_NE(top.find(std::string("\n") + name), std::string::npos) << name << "\n" << top;
  EXPECT_EQ(top.find("__"), std::string::npos) << top;
  auto login = complete({"login", "--"}, {}).out;
  EXPECT_NE(login.find("--server\tthe server to log in to"), std::string::npos) << login;
}

TEST_F(Completion, FlagsAreOfferedOnceAndNotAgain) {
  auto fresh = complete({"import", "scan", "-"}, {}).out;
  for (const char* flag :
       {"--cluster\t", "--output\ttable or json", "--wait\t", "--api\t", "--token\t", "--help\t"}) {
    EXPECT_NE(fresh.find(flag), std::string::npos) << flag << "\n" << fresh;
  }
  // find and rfind agree when there is a single occurrence. They would also agree on none, but the
  // loop above has already found both flags.
  for (const char* once : {"--help\t", "--api\t"})
    EXPECT_EQ(fresh.find(once), fresh.rfind(once)) << once;
  EXPECT_EQ(fresh.find("--version"), std::string::npos);

  // The used flags come in three spellings: a short name, a long name joined with `=`, and a long
  // name with a separate value. Giving -o must also withdraw --output. The unused --tool shows
  // that the list was not simply empty.
  auto used = complete({"import", "scan", "-o", "json", "--cluster=prod", "--api", "x", "--"}, {});
  EXPECT_EQ(used.out.find("--output"), std::string::npos) << used.out;
  EXPECT_EQ(used.out.find("--cluster"), std::string::npos) << used.out;
  EXPECT_EQ(used.out.find("--api"), std::string::npos) << used.out;
  EXPECT_NE(used.out.find("--tool"), std::string::npos) << used.out;

  // A flag that takes several values is offered again.
  auto env = complete({"test", "run", "smoke", "--env", "A=1", "--e"}, {}).out;
  EXPECT_EQ(env, "--env\ta variable for this run only, NAME=value (repeatable)\n");
}

// A lookup that cannot be answered ends like one with no matches: status 0 and nothing on either
// stream.
TEST_F(Completion, PlatformNamesNeedASignInAndFailSilently) {
  // Not signed in: nothing is asked and nothing is said.
  auto out = complete({"clusters", "get", ""}, {{"JELBO_API_URL", platform.url()}});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "");
  // An empty request log shows that the lookup stopped before the network, not that its answer was
  // dropped.
  EXPECT_TRUE(platform.requests().empty());

  // The address and token on the line being completed count, as they would when it runs.
  auto own = complete({"--api", platform.url(), "--token",
                       std::string(jelbo::testing::kDefaultToken), "clusters", "get", "p"},
                      {});
  EXPECT_EQ(own.out, "prod\thealthy\n") << own.err;

  // kAlways keeps the fault in place until clearFaults, so a repeated request would meet it too.
  platform.failPathWith("GET", "/clusters", 500, "boom", "it broke", jelbo::testing::kAlways);
  auto failed = complete({"clusters", "get", ""}, signedIn());
  EXPECT_EQ(failed.code, 0);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "");
  platform.clearFaults();

  // A server slower than the limit gives nothing rather than holding up the shell.
  platform.delayPath("GET", "/clusters", std::chrono::milliseconds(4000), jelbo::testing::kAlways);
  auto slow = complete({"clusters", "get", ""}, signedIn());
  // Waiting out the four seconds would have printed prod and stage, so the empty output below
  // shows that the lookup gave up first.
  EXPECT_EQ(slow.code, 0);
  EXPECT_EQ(slow.out, "");
  EXPECT_EQ(slow.err, "");
}

// No PowerShell runs here (it is no Debian package), so the script is read as PowerShell would
// tokenize it: strings ('' and `" escapes) and comments aside, every bracket closes in order and
// the script block ends the script.
TEST_F(Completion, ThePowerShellScriptIsWhole) {
  auto script = completionScript("powershell");
  ASSERT_TRUE(script);
  std::string open;
  size_t line = 1;
  const std::string& s = *script;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '\n') line++;
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') i++;
      line++;
    } else if (c == '\'') {
      for (i++; i < s.size() && !(s[i] == '\'' && (i + 1 == s.size() || s[i + 1] != '\'')); i++) {
        if (s[i] == '\'') i++;
      }
      ASSERT_LT(i, s.size()) << "a string opened on line " << line << " never closes";
    } else if (c == '"') {
      for (i++; i < s.size() && s[i] != '"'; i++) {
        if (s[i] == '`') i++;
      }
      ASSERT_LT(i, s.size()) << "a string opened on line " << line << " never closes";
    } else if (c == '(' || c == '{' || c == '[') {
      open += c;
    } else if (c == ')' || c == '}' || c == ']') {
      char want = c == ')' ? '(' : c == '}' ? '{' : '[';
      ASSERT_FALSE(open.empty()) << "line " << line << ": " << c << " closes nothing";
      ASSERT_EQ(open.back(), want) << "line " << line << ": " << c << " closes " << open.back();
      open.pop_back();
      if (open.empty() && c == '}') {
        EXPECT_EQ(s.substr(i + 1), "\n") << "after line " << line;
      }
    }
  }
  EXPECT_EQ(open, "");
  EXPECT_TRUE(s.starts_with("# jelbo completion for PowerShell\nRegister-ArgumentCompleter "));
}

}  // namespace
}  // namespace jelbo::cmd::testing
