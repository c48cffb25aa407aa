/*
 * Turns environment variables into the agent's run configuration, and derives from them the test
 * command's environment, the secret masker and the words of a command run without a shell.
 * Variables are read through an EnvLookup, which answers from the process or from a fixed list, so
 * the parsing is the same for both. FromEnv stores only the names of secret variables; their
 * values are looked up when secretMasker is given such names. The functions keep no state between
 * calls.
 */
#include "testagent/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "testagent/forms.hpp"

namespace jelbo::testagent {

namespace {

// Parts that are blank after trimming are left out, so "a, ,b," gives "a" and "b", and an empty
// text gives an empty list. The parts are copied, so the result may outlive the text.
std::vector<std::string> splitTrimmed(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = s.find(sep, start);
    std::string_view part = trimSpace(s.substr(start, end == s.npos ? s.npos : end - start));
    if (!part.empty()) out.emplace_back(part);
    if (end == s.npos) break;
    start = end + 1;
  }
  return out;
}

// A decimal integer with an optional sign, nothing else.
std::optional<long long> parseInt(std::string_view s) {
  // std::from_chars takes a minus sign but no plus sign, so a plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must reach the end of the text, which turns away "30s"; a number too large for
  // long long arrives here as an error code.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool isSpecialVar(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' ||
         (c >= '0' && c <= '9');
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name after a dollar sign and how many bytes it takes; an empty name with a width means
// bad syntax that is dropped, an empty name without one leaves the dollar sign alone.
std::pair<std::string_view, std::size_t> shellName(std::string_view s) {
  // The text must not be empty, as its first byte is read unchecked; expand calls this only when a
  // byte follows the dollar sign.
  if (s[0] == '{') {
    if (s.size() > 2 && isSpecialVar(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // Without a closing brace only "${" is dropped: "${AB" comes out as "AB".
    return {{}, 1};
  }
  // A special name is a single byte, so "$12" looks up "1" and leaves "2" as text.
  if (isSpecialVar(s[0])) return {s.substr(0, 1), 1};
  std::size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

// Copies the text in stretches: i is the start of what is not yet written, j the byte being looked
// at. An unset variable expands to nothing, and looked-up values are not expanded again.
std::string expand(std::string_view s, const EnvLookup& env) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t j = 0; j < s.size(); ++j) {
    if (s[j] == '$' && j + 1 < s.size()) {
      out.append(s.substr(i, j - i));
      auto [name, w] = shellName(s.substr(j + 1));
      if (name.empty() && w > 0) {
        // bad syntax: dropped
      } else if (name.empty()) {
        out.push_back('$');
      } else if (auto v = env(name)) {
        out.append(*v);
      }
      // Moves j to the last byte of the name, since the loop adds one more. In "a$HOME/b" the
      // dollar is at 1 and the width is 4, so j becomes 5 and the next stretch starts at 6, the
      // slash.
      j += w;
      i = j + 1;
    }
  }
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

}  // namespace

// The result points into the given text and must not outlive it.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == s.npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

EnvLookup processEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminating zero byte, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

EnvLookup listEnv(std::vector<std::string> entries) {
  return [entries = std::move(entries)](std::string_view name) -> std::optional<std::string> {
    // Walks backwards so that the last entry of a name wins. The size check keeps the index of the
    // equals sign in range, and that sign must follow the name directly, so "PAT" does not match
    // "PATH=x".
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (it->size() > name.size() && it->starts_with(name) && (*it)[name.size()] == '=')
        return it->substr(name.size() + 1);
    return std::nullopt;
  };
}

bool agentOnly(std::string_view name) {
  // The tests and results directories stay: the test reads the one and writes the other.
  static constexpr std::string_view kAgentOnly[] = {"JELBO_CALLBACK_URL",
                                                    "JELBO_RUN_ID",
                                                    "JELBO_RUN_TOKEN",
                                                    "JELBO_COMMAND",
                                                    "JELBO_SHELL",
                                                    "JELBO_RESULTS_FORMAT",
                                                    "JELBO_RESULTS_PATH",
                                                    "JELBO_TIMEOUT_SECONDS",
                                                    "JELBO_SECRET_ENV_NAMES",
                                                    "JELBO_AWAIT_CALLBACK_SECONDS"};
  return std::ranges::find(kAgentOnly, name) != std::end(kAgentOnly);
}

std::vector<std::string> commandEnvironment(const std::vector<std::string>& agentEnv,
                                            const Config& cfg) {
  std::vector<std::string> out;
  for (const std::string& e : agentEnv) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    // An inherited JELBO_TESTS_DIR is dropped too, so the entry added below is the only one and
    // carries the configured directory, default included.
    if (!agentOnly(name) && name != "JELBO_TESTS_DIR") out.push_back(e);
  }
  out.push_back("JELBO_TESTS_DIR=" + cfg.TestsDir);
  return out;
}

core::Result<Config> FromEnv(const EnvLookup& env, std::string version) {
  // Unset and empty become the same here, so a required variable set to an empty text counts as
  // missing.
  auto get = [&](std::string_view name) { return env(name).value_or(""); };
  Config c;
  c.CallbackURL = get("JELBO_CALLBACK_URL");
  c.RunID = get("JELBO_RUN_ID");
  c.Token = get("JELBO_RUN_TOKEN");
  std::string missing;
  // The pairs point at fields of c, which must be filled before this loop. All missing names are
  // gathered for one error.
  for (auto [name, value] :
       {std::pair{"JELBO_CALLBACK_URL", &c.CallbackURL}, std::pair{"JELBO_RUN_ID", &c.RunID},
        std::pair{"JELBO_RUN_TOKEN", &c.Token}}) {
    if (!value->empty()) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (!missing.empty())
    return core::fail(core::wrapw(core::Error(ErrMissingEnvironment), "%w: {}", missing));
  c.Command = get("JELBO_COMMAND");
  // Only the exact text "false" turns the shell off; unset leaves it on.
  c.Shell = get("JELBO_SHELL") != "false";
  c.Format = get("JELBO_RESULTS_FORMAT");
  c.ResultsPath = get("JELBO_RESULTS_PATH");
  c.ResultsDir = get("JELBO_RESULTS_DIR");
  if (c.ResultsDir.empty()) c.ResultsDir = "/jelbo/results";
  c.TestsDir = get("JELBO_TESTS_DIR");
  if (c.TestsDir.empty()) c.TestsDir = "/jelbo/tests";
  // A zero, negative or malformed number leaves the timeout unset rather than failing the run.
  if (auto secs = parseInt(get("JELBO_TIMEOUT_SECONDS")); secs && *secs > 0)
    c.Timeout = std::chrono::seconds(*secs);
  c.SecretNames = splitTrimmed(get("JELBO_SECRET_ENV_NAMES"), ',');
  c.Version = std::move(version);
  c.ArtifactPaths = splitTrimmed(get("JELBO_ARTIFACT_PATHS"), '\n');
  return c;
}

std::shared_ptr<const Masker> secretMasker(const std::vector<std::string>& names,
                                           const EnvLookup& env,
                                           const std::vector<std::string>& values) {
  std::vector<std::string> forms;
  auto add = [&](const std::string& v) {
    for (std::string& form : secretForms(v)) forms.push_back(std::move(form));
  };
  for (const auto& n : names)
    if (auto v = env(n)) add(*v);
  for (const auto& v : values) add(v);
  // The Masker drops forms under 4 bytes, so it can end up empty even when some were passed in.
  auto m = std::make_shared<const Masker>(std::move(forms));
  if (m->empty()) return nullptr;
  return m;
}

Mask Redactor(const std::vector<std::string>& names, const EnvLookup& env) {
  auto m = secretMasker(names, env);
  if (!m) return [](std::string_view t) { return std::string(t); };
  // The function shares ownership of the masker, which therefore lives as long as any copy of the
  // function.
  return [m](std::string_view t) { return (*m)(t); };
}

core::Result<std::vector<std::string>> SplitArgs(std::string_view s, const EnvLookup& env) {
  std::vector<std::string> words;
  std::string cur;
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        cur.push_back(c);
      continue;
    }
    if (quote == '"') {
      if (c == '"')
        quote = 0;
      else if (c == '\\' && i + 1 < s.size())
        cur.push_back(s[++i]);
      else if (c != '\\')
        cur.push_back(c);
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
        // inWord, not the length of cur, decides whether a word ends here: '' gives an empty word,
        // while a run of blanks gives none.
        if (inWord) words.push_back(std::exchange(cur, {}));
        inWord = false;
        break;
      case '\\':
        inWord = true;
        if (i + 1 < s.size()) cur.push_back(s[++i]);
        break;
      case '\'':
      case '"':
        quote = c;
        inWord = true;
        break;
      default:
        cur.push_back(c);
        inWord = true;
    }
  }
  if (quote) return core::fail(core::errorf("unterminated {} quote in command", quote));
  if (inWord) words.push_back(std::move(cur));
  // Expansion comes after splitting, so a value with blanks in it stays within one word, and a
  // word that expands to nothing is kept as an empty argument.
  for (auto& w : words) w = expand(w, env);
  return words;
}

}  // namespace jelbo::testagent
