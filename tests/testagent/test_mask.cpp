#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "testagent/mask.hpp"

namespace jelbo::testagent {
namespace {

const std::string kBullets = "\u2022\u2022\u2022\u2022";

// The plain definition: values of 4 bytes or more, longest first, each replaced everywhere in
// the text the values before it left.
std::string reference(std::vector<std::string> values, std::string text) {
  std::erase_if(values, [](const std::string& v) { return v.size() < 4; });
  std::stable_sort(values.begin(), values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  values.erase(std::unique(values.begin(), values.end()), values.end());
  for (const auto& v : values) {
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(v, from)) != text.npos; from = at + v.size())
      next.append(text, from, at - from).append(kBullets);
    text = next.append(text, from);
  }
  return text;
}

TEST(Masker, Examples) {
  struct Case {
    std::vector<std::string> values;
    std::string text, want;
  };
  const std::string b = kBullets;
  const Case cases[] = {
      {{"abc", "s3cr3t"}, "abc s3cr3t", "abc " + b},
      {{"s3cr3t", "xx-s3cr3t-yy"}, "s3cr3t xx-s3cr3t-yy", b + " " + b},
      {{"aaaa"}, "aaaaaaaaa", b + b + "a"},
      // The longer value wins where the two overlap.
      {{"abcd", "cdefgh"}, "abcdefgh", "ab" + b},
      {{"abcdef", "defg"}, "abcdefg", b + "g"},
      {{"wxyz"}, "", ""},
      {{"wxyz"}, "wxy", "wxy"},
      // A value made of bullet bytes can only match across replacements made before it.
      {{"\xA2-a-b", "-a-b-x"}, "-a-b-x-a-b", b.substr(0, 11) + b},
      {{"\x80\xA2\xE2\x80", "zzzzzz"},
       "zzzzzzzzzzzz",
       "\xE2" + b + "\xA2\xE2" + b + "\xA2\xE2" + b + "\xA2\xE2" + b + "\xA2"},
  };
  for (const auto& tc : cases) {
    Masker m(tc.values);
    EXPECT_EQ(m(tc.text), tc.want) << tc.text;
    EXPECT_EQ(reference(tc.values, tc.text), tc.want) << tc.text;
    EXPECT_EQ(m.changed(tc.text).has_value(), tc.text != tc.want) << tc.text;
  }
  EXPECT_TRUE(Masker({"abc", ""}).empty());
}

// Random values and texts over small alphabets, so that values overlap, contain each other and
// run into the bytes of the bullets; the masker must agree with the plain definition.
TEST(Masker, AgreesWithThePlainDefinition) {
  std::mt19937 rng(20240611);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::string alphabets[] = {"ab", "abc", "abcd\n", "ab\xE2\x80\xA2", "x\xA2\x80"};
  for (int round = 0; round < 20000; ++round) {
    const std::string& alpha = alphabets[pick(std::size(alphabets))];
    auto word = [&](std::size_t n) {
      std::string w;
      for (std::size_t i = 0; i < n; ++i) w += alpha[pick(alpha.size())];
      return w;
    };
    std::size_t shortest = 3 + pick(12);
    std::vector<std::string> values;
    for (std::size_t i = 0, n = 1 + pick(6); i < n; ++i) {
      if (!values.empty() && pick(8) == 0)
        values.push_back(values[pick(values.size())]);  // the same value under two names
      else
        values.push_back(word(shortest + pick(6)));
    }
    std::string text = word(pick(400));
    // Plant some values, sometimes back to back, sometimes bullets next to them.
    for (std::size_t i = 0, n = pick(6); i < n; ++i) {
      std::string piece = values[pick(values.size())];
      if (pick(4) == 0) piece += kBullets.substr(0, 1 + pick(kBullets.size()));
      if (pick(3) == 0) piece += values[pick(values.size())];
      text.insert(pick(text.size() + 1), piece);
    }
    Masker m(values);
    ASSERT_EQ(m(text), reference(values, text)) << "round " << round;
  }
}

// Long texts take the unrolled probing path with wide strides.
TEST(Masker, LongTextsWithFewSecrets) {
  std::mt19937 rng(7);
  std::vector<std::string> values;
  for (int i = 0; i < 20; ++i) {
    std::string v;
    for (int k = 0; k < 12 + 2 * i; ++k) v += static_cast<char>('a' + rng() % 26);
    values.push_back(v);
  }
  std::string text;
  while (text.size() < 300000) {
    text += "line " + std::to_string(rng() % 100000) + " of some output\n";
    if (rng() % 500 == 0) text += values[rng() % values.size()];
  }
  text += values[0];  // right at the end
  Masker m(values);
  EXPECT_EQ(m(text), reference(values, text));
  std::string clean(100000, 'q');
  EXPECT_FALSE(m.changed(clean).has_value());
}

}  // namespace
}  // namespace jelbo::testagent
