/*
 * Feeds the agent's configuration code fixed variable maps instead of the real process
 * environment, so each case controls exactly what is set. The FromEnv tests start from one minimal
 * valid set and alter a copy, which ties an outcome to the variables they touch. The masking and
 * word-splitting tests use the same kind of lookup, while commandEnvironment takes a plain list of
 * NAME=value entries. Results that may be absent are asserted before they are dereferenced, so a
 * failure ends the test there.
 */
#include <gtest/gtest.h>

#include "env_fake.hpp"
#include "testagent/config.hpp"

namespace jelbo::testagent {
namespace {

using namespace std::chrono_literals;

// Returned by value, so a test can blank, erase or add entries without affecting another test.
std::map<std::string, std::string> required() {
  return {{"JELBO_CALLBACK_URL", "http://cb"}, {"JELBO_RUN_ID", "r1"}, {"JELBO_RUN_TOKEN", "t"}};
}

TEST(FromEnv, MissingRequiredVariablesAreNamed) {
  auto vars = required();
  vars["JELBO_RUN_ID"] = "";  // empty counts as missing
  vars.erase("JELBO_RUN_TOKEN");
  auto c = FromEnv(mapEnv(vars), "1.0");
  ASSERT_FALSE(c);
  EXPECT_TRUE(core::is(c.error(), ErrMissingEnvironment));
  // Both absent names arrive in one error, whether the variable was empty or not there at all.
  EXPECT_EQ(c.error().text(), "missing required environment: JELBO_RUN_ID, JELBO_RUN_TOKEN");
}

TEST(FromEnv, DefaultsAndLists) {
  auto vars = required();
  // Items are trimmed and blank ones dropped, so the spaces between commas and the trailing comma
  // add no names.
  vars["JELBO_SECRET_ENV_NAMES"] = " A , ,B,";
  // Paths are split at newlines; the line holding only a carriage return counts as blank.
  vars["JELBO_ARTIFACT_PATHS"] = "  out/**  \n\n\r\nlogs/*.txt\n";
  auto c = FromEnv(mapEnv(vars), "1.0");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->Shell);
  EXPECT_EQ(c->ResultsDir, "/jelbo/results");
  EXPECT_EQ(c->TestsDir, "/jelbo/tests");
  EXPECT_EQ(c->Dir, "");
  EXPECT_FALSE(c->Timeout);
  EXPECT_EQ(c->Version, "1.0");
  EXPECT_EQ(c->SecretNames, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(c->ArtifactPaths, (std::vector<std::string>{"out/**", "logs/*.txt"}));
}

TEST(FromEnv, ShellAndTimeout) {
  struct Case {
    // An empty optional leaves the variable out of the map, which differs from setting it to "".
    std::optional<std::string> shell, timeout;
    bool wantShell;
    std::optional<std::chrono::seconds> wantTimeout;
  };
  // Only the exact text "false" turns the shell off. A timeout that is zero, negative, not a
  // number or led by a space gives no limit, and FromEnv still succeeds.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, std::nullopt},
      {"false", "0", false, std::nullopt},
      {"False", "abc", true, std::nullopt},
      {"0", "30", true, 30s},
      {"true", "-5", true, std::nullopt},
      {"", " 30", true, std::nullopt},
  };
  for (const auto& tc : cases) {
    auto vars = required();
    if (tc.shell) vars["JELBO_SHELL"] = *tc.shell;
    if (tc.timeout) vars["JELBO_TIMEOUT_SECONDS"] = *tc.timeout;
    auto c = FromEnv(mapEnv(vars), "v");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Shell, tc.wantShell) << tc.shell.value_or("<unset>");
    EXPECT_EQ(c->Timeout, tc.wantTimeout) << tc.timeout.value_or("<unset>");
  }
}

TEST(Redactor, MasksLongerValuesFirstAndIgnoresShortOnes) {
  auto env =
      mapEnv({{"SHORT", "abc"}, {"TOKEN", "s3cr3t"}, {"LONGER", "xx-s3cr3t-yy"}, {"FOUR", "wxyz"}});
  // Replacing TOKEN first would leave "xx-" and "-yy" around the bullets. Three bytes are too few
  // to mask, four are enough, and "wxyzwxyz" becomes two masks, hence eight bullets.
  Mask m = Redactor({"SHORT", "TOKEN", "LONGER", "FOUR", "UNSET"}, env);
  EXPECT_EQ(m("abc s3cr3t xx-s3cr3t-yy wxyzwxyz"),
            "abc \u2022\u2022\u2022\u2022 \u2022\u2022\u2022\u2022 "
            "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  Mask none = Redactor({"SHORT"}, env);
  EXPECT_EQ(none("abc"), "abc");
}

TEST(SecretMasker, MasksGivenValuesLikeTheSecrets) {
  // The extra values obey the same length limit, so "abc" stays readable.
  auto m = secretMasker({"TOKEN"}, mapEnv({{"TOKEN", "s3cr3t"}}), {"run-token-1", "abc"});
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)("s3cr3t run-token-1 abc"),
            "\u2022\u2022\u2022\u2022 \u2022\u2022\u2022\u2022 abc");
}

TEST(CommandEnvironment, KeepsOnlyWhatTheTestNeeds) {
  Config cfg;
  cfg.TestsDir = "/jelbo/tests";
  const std::vector<std::string> agent = {
      "PATH=/usr/bin",
      "JELBO_CALLBACK_URL=http://cb",
      "JELBO_RUN_ID=r1",
      "JELBO_RUN_TOKEN=tok",
      "JELBO_COMMAND=make test",
      "JELBO_SHELL=true",
      "JELBO_RESULTS_FORMAT=junit",
      "JELBO_RESULTS_PATH=out.xml",
      "JELBO_RESULTS_DIR=/jelbo/results",
      "JELBO_TESTS_DIR=/elsewhere",
      "JELBO_TIMEOUT_SECONDS=30",
      "JELBO_SECRET_ENV_NAMES=API_KEY",
      "JELBO_AWAIT_CALLBACK_SECONDS=20",
      "JELBO_TARGET_URL=http://app.example:8080",
      "JELBO_ARTIFACT_PATHS=shots/",
      "API_KEY=k-123",
      "JELBO_RUN_TOKEN_NOT=kept",
      "EMPTY=",
  };
  // Order matters in this comparison: kept entries stay in sequence, and the configured
  // JELBO_TESTS_DIR comes last in place of the inherited one. Names must match whole, so
  // JELBO_RUN_TOKEN_NOT survives.
  EXPECT_EQ(
      commandEnvironment(agent, cfg),
      (std::vector<std::string>{
          "PATH=/usr/bin", "JELBO_RESULTS_DIR=/jelbo/results",
          "JELBO_TARGET_URL=http://app.example:8080", "JELBO_ARTIFACT_PATHS=shots/",
          "API_KEY=k-123", "JELBO_RUN_TOKEN_NOT=kept", "EMPTY=", "JELBO_TESTS_DIR=/jelbo/tests"}));
}

TEST(SplitArgs, Words) {
  auto env = mapEnv({{"HOME", "/home/me"}, {"X", "ex"}, {"1", "one"}});
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // Variables expand even inside single quotes, where a backslash stays literal. An unset name
  // still yields an empty word, as $X_ does, and a carriage return does not separate words.
  const Case cases[] = {
      {"a '$HOME' \"b c\"", {"a", "/home/me", "b c"}},
      {"  a\t\tb\nc  ", {"a", "b", "c"}},
      {"a\rb", {"a\rb"}},
      {R"('a\b' "c\"d" e\ f \\)", {"a\\b", "c\"d", "e f", "\\"}},
      {"x'y'\"z\"", {"xyz"}},
      {"'' \"\"", {"", ""}},
      {"a \\", {"a", ""}},
      {"${X}1 $X_ $1 ${} ${unclosed $ a$ $%", {"ex1", "", "one", "", "unclosed", "$", "a$", "$%"}},
      {"${1}x $$", {"onex", ""}},
      {"", {}},
  };
  for (const auto& tc : cases) {
    auto got = SplitArgs(tc.in, env);
    ASSERT_TRUE(got) << tc.in;
    EXPECT_EQ(*got, tc.want) << tc.in;
  }
}

TEST(SplitArgs, UnterminatedQuotes) {
  auto env = mapEnv({});
  // In the third input the backslash escapes the second quote, so the first one is never closed.
  for (auto [in, want] : {std::pair{"echo \"abc", "unterminated \" quote in command"},
                          std::pair{"echo 'abc", "unterminated ' quote in command"},
                          std::pair{"echo \"a\\\"", "unterminated \" quote in command"}}) {
    auto got = SplitArgs(in, env);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().text(), want);
  }
}

}  // namespace
}  // namespace jelbo::testagent
