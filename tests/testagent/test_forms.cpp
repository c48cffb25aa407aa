// The forms derived from a secret value: what each encoding gives for values that need
// escaping, where the derivation stops, and base64 as the real tool writes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testagent/forms.hpp"

namespace jelbo::testagent {
namespace {

bool holds(const std::vector<std::string>& forms, const std::string& f) {
  return std::find(forms.begin(), forms.end(), f) != forms.end();
}

TEST(SecretForms, Derivations) {
  struct Case {
    const char* name;
    std::string value;
    std::vector<std::string> in, out;  // forms that must and must not be derived
  };
  const Case cases[] = {
      {"too short to mask", "abc", {}, {"abc", "YWJj"}},
      {"too short to encode", "s3cr3t!", {"s3cr3t!", "s3cr3t%21"}, {"czNjcjN0IQ==", "czNjcjN0IQ"}},
      {"base64 forms",
       "hunter22?>",
       {"aHVudGVyMjI/Pg==", "aHVudGVyMjI/Pg", "aHVudGVyMjI_Pg==", "aHVudGVyMjI_Pg",
        // echo $X | base64
        "aHVudGVyMjI/Pgo=", "aHVudGVyMjI_Pgo", "aHVudGVyMjI/Pgo"},
       {}},
      {"JSON escapes",
       "a\"b\\c/d\te\nf\rg\x01h",
       {"a\\\"b\\\\c/d\\te\\nf\\rg\\u0001h", "a\\\"b\\\\c\\/d\\te\\nf\\rg\\u0001h",
        "a\\\"b\\\\c/d\\te\\nf\\u000dg\\u0001h"},
       {}},
      {"JSON beyond ASCII and HTML-safe",
       "p\u00e4ss<\U0001F511>&",
       {"p\\u00e4ss<\\ud83d\\udd11>&", "p\u00e4ss\\u003c\U0001F511\\u003e\\u0026",
        "p\\u00e4ss\\u003c\\ud83d\\udd11\\u003e\\u0026"},
       {}},
      {"URL encodings",
       "p@ss w:rd/(x)+%",
       {"p%40ss+w%3Ard%2F%28x%29%2B%25", "p%40ss%20w%3Ard%2F%28x%29%2B%25",
        "p%40ss%20w%3Ard%2F(x)%2B%25", "p%40ss%20w%3Ard/%28x%29%2B%25"},
       {}},
      {"lines of a multi-line value, trimmed",
       "-----BEGIN KEY-----\r\n  MIIBOgIBAAJB\r\n ab \n\t\n-----END KEY-----",
       {"-----BEGIN KEY-----", "MIIBOgIBAAJB", "-----END KEY-----"},
       {"ab", " ab ", "  MIIBOgIBAAJB\r"}},
  };
  for (const auto& tc : cases) {
    auto forms = secretForms(tc.value);
    if (tc.value.size() >= 4) {
      ASSERT_FALSE(forms.empty()) << tc.name;
      EXPECT_EQ(forms.front(), tc.value) << tc.name;
    } else {
      EXPECT_TRUE(forms.empty()) << tc.name;
    }
    for (const auto& f : tc.in) EXPECT_TRUE(holds(forms, f)) << tc.name << ": missing " << f;
    for (const auto& f : tc.out) EXPECT_FALSE(holds(forms, f)) << tc.name << ": has " << f;
    for (const auto& f : forms) EXPECT_GE(f.size(), 4u) << tc.name << ": " << f;
    auto sorted = forms;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << tc.name;
  }
  // A value needing no escape has its own form and its base64 forms, nothing else.
  EXPECT_EQ(secretForms("plainvalue"),
            (std::vector<std::string>{"plainvalue", "cGxhaW52YWx1ZQ==", "cGxhaW52YWx1ZQ",
                                      "cGxhaW52YWx1ZQo=", "cGxhaW52YWx1ZQo"}));
}

// What the system's base64 prints for a value, wrapped at its default 76 columns, with the
// value given on standard input as `echo "$X" | base64` and `printf %s "$X" | base64` would.
std::string systemBase64(const std::string& input) {
  auto dir = std::filesystem::temp_directory_path() / ("jelbo-forms-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "in", std::ios::binary) << input; }
  std::string cmd = "base64 < '" + (dir / "in").string() + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
  }
  std::filesystem::remove_all(dir);
  return out;
}

TEST(SecretForms, WrappedBase64LinesAsTheToolPrintsThem) {
  for (std::size_t size : {8u, 56u, 57u, 58u, 200u, 1000u}) {
    std::string value;
    for (std::size_t i = 0; i < size; ++i) value += static_cast<char>('!' + (i * 37) % 90);
    auto forms = secretForms(value);
    for (const std::string& input : {value, value + "\n"}) {
      std::string printed = systemBase64(input);
      ASSERT_FALSE(printed.empty());
      std::size_t lines = 0;
      for (std::size_t from = 0; from < printed.size(); ++lines) {
        std::size_t nl = printed.find('\n', from);
        std::string line = printed.substr(from, nl - from);
        from = nl + 1;
        if (line.size() >= 4) {
          EXPECT_TRUE(holds(forms, line)) << size << ": " << line;
        }
      }
      // The unwrapped form too (base64 -w0).
      std::string whole = printed;
      std::erase(whole, '\n');
      EXPECT_TRUE(holds(forms, whole)) << size;
      EXPECT_EQ(lines > 1, whole.size() > 76) << size;
    }
  }
}

}  // namespace
}  // namespace jelbo::testagent
