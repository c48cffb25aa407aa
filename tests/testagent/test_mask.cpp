#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "oracles/mask.hpp"
#include "testagent/mask.hpp"
#include "testagent/texts.hpp"

namespace jelbo::testagent {
namespace {

using testing::firstDifference;

const std::string kBullets = "\u2022\u2022\u2022\u2022";

// The shape of a random masking case: how many values (1 to `values`), their lengths
// (`minLength` plus up to `lengthSpread` - 1), the length of the text around them (up to
// `textLength` - 1), how many values are put into it (up to `pieces` - 1), and how rarely one is
// followed by some of the bullets (one in `bulletOdds`).
struct CaseShape {
  std::size_t values, minLength, lengthSpread, textLength, pieces, bulletOdds;
};

struct RandomCase {
  std::vector<std::string> values;
  std::string text;
};

// Values and a text over one of `alphabets`, with values (some followed by bullets) inserted.
template <std::size_t N>
RandomCase randomCase(std::mt19937& rng, const std::string (&alphabets)[N], CaseShape shape) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::string& alpha = alphabets[pick(N)];
  auto word = [&](std::size_t n) {
    std::string w;
    for (std::size_t i = 0; i < n; ++i) w += alpha[pick(alpha.size())];
    return w;
  };
  RandomCase c;
  for (std::size_t i = 0, n = 1 + pick(shape.values); i < n; ++i)
    c.values.push_back(word(shape.minLength + pick(shape.lengthSpread)));
  c.text = word(pick(shape.textLength));
  for (std::size_t i = 0, n = pick(shape.pieces); i < n; ++i) {
    std::string piece = c.values[pick(c.values.size())];
    if (pick(shape.bulletOdds) == 0) piece += kBullets.substr(0, 1 + pick(kBullets.size()));
    c.text.insert(pick(c.text.size() + 1), piece);
  }
  return c;
}

// Every scan this processor runs: each must give the plain definition's result.
std::vector<Masker::Scan> scans() {
  std::vector<Masker::Scan> out;
  for (auto s : {Masker::Scan::scalar, Masker::Scan::avx2, Masker::Scan::avx512})
    if (Masker::supported(s)) out.push_back(s);
  return out;
}

const char* name(Masker::Scan s) {
  switch (s) {
    case Masker::Scan::scalar:
      return "scalar";
    case Masker::Scan::avx2:
      return "avx2";
    case Masker::Scan::avx512:
      return "avx512";
  }
  return "?";
}

// Masks with `m` both ways and checks both against the plain definition.
void expectMasks(const Masker& m, const std::vector<std::string>& values, const std::string& text) {
  std::string want = oracles::maskValueByValue(values, text);
  EXPECT_EQ(firstDifference(m(text), want), "") << "masked";
  EXPECT_EQ(firstDifference(m.changed(text).value_or(text), want), "") << "changed";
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
      // Given twice, such a value is replaced again where the first pass made it anew.
      {{"\x80\xA2zz", "\x80\xA2zz"}, "\x80\xA2zzzz", b.substr(0, 10) + b},
      {{"\x80\xA2zz"}, "\x80\xA2zzzz", b + "zz"},
  };
  for (auto scan : scans()) {
    for (const auto& tc : cases) {
      Masker m(tc.values, scan);
      EXPECT_EQ(m(tc.text), tc.want) << name(scan) << ": " << tc.text;
      EXPECT_EQ(oracles::maskValueByValue(tc.values, tc.text), tc.want) << tc.text;
      EXPECT_EQ(m.changed(tc.text).has_value(), tc.text != tc.want)
          << name(scan) << ": " << tc.text;
    }
  }
  EXPECT_TRUE(Masker({"abc", ""}).empty());
}

// Random values and texts over small alphabets, so that values overlap, contain each other and
// run into the bytes of the bullets; the masker must agree with the plain definition.
TEST(Masker, AgreesWithThePlainDefinition) {
  for (auto scan : scans()) {
    SCOPED_TRACE(name(scan));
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
      Masker m(values, scan);
      // Values of every length take the wide scans too (short ones at every byte or two).
      ASSERT_EQ(m.scan(), scan);
      std::string want = oracles::maskValueByValue(values, text);
      ASSERT_EQ(m(text), want) << "round " << round;
      auto c = m.changed(text);
      ASSERT_EQ(c.value_or(text), want) << "round " << round;
    }
  }
}

// Text masked in parts, each cut where cutBeforeMore says while more is to come, must read as
// the whole text masked at once; a cut that had to blank (a run of occurrences filling half a
// part) must still leave no value in the clear.
TEST(Masker, PartsCutBeforeMoreAddUpToTheWhole) {
  std::mt19937 rng(99);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::string alphabets[] = {"ab", "abc", "abcdefgh", "ab\xE2\x80\xA2", "xyz\xA2\x80"};
  int cuts = 0;
  for (int round = 0; round < 3000; ++round) {
    auto [values, text] = randomCase(rng, alphabets, {4, 4, 8, 3000, 30, 4});
    Masker m(values);
    // The reading side: parts of at most `room` bytes, the kept rest first.
    const std::size_t room = 64 + pick(960);
    std::string out, part;
    bool blanked = false;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t take = std::min(room - part.size(), text.size() - at);
      part.append(text, at, take);
      at += take;
      if (part.size() < room || at == text.size()) continue;
      auto cut = m.cutBeforeMore(part);
      ASSERT_LE(cut.blank, cut.keep);
      ASSERT_GT(cut.keep, 0u);
      out += m(std::string_view(part).substr(0, cut.blank));
      if (cut.blank < cut.keep) {
        out += kBullets;
        blanked = true;
      }
      part.erase(0, cut.keep);
      ++cuts;
    }
    out += m(part);
    if (!blanked) {
      ASSERT_EQ(out, oracles::maskValueByValue(values, text)) << "round " << round;
    } else {
      for (const auto& v : values)
        if (v.find_first_of(kBullets) == std::string::npos) {
          ASSERT_EQ(out.find(v), out.npos) << "round " << round;
        }
    }
  }
  EXPECT_GT(cuts, 1000);
}

// Values holding bytes of the bullets match across the bullets that replaced other values
// near them. A part that offers no clean cut must then blank rather than pass for one, and a
// part too short to show what may reach back across any cut is not cut at all.
TEST(Masker, CutsBesideValuesJoiningBulletsAddUpToTheWhole) {
  std::mt19937 rng(5);
  const std::string alphabets[] = {"ab\xE2\x80\xA2", "xyz\xA2\x80", "a\xE2\x80\xA2",
                                   "ab\xE2\x80\xA2\n"};
  int clean = 0;
  for (int round = 0; round < 20000; ++round) {
    auto [values, text] = randomCase(rng, alphabets, {3, 4, 5, 200, 8, 3});
    Masker m(values);
    auto cut = m.cutBeforeMore(text);
    ASSERT_LE(cut.blank, cut.keep);
    if (cut.keep == 0 || cut.blank < cut.keep) continue;
    ++clean;
    const std::string_view t(text);
    ASSERT_EQ(m(t.substr(0, cut.keep)) + m(t.substr(cut.keep)),
              oracles::maskValueByValue(values, text))
        << "round " << round << ", cut at " << cut.keep << " of " << text.size();
  }
  EXPECT_GT(clean, 1000);
}

// A part shorter than a value may hold the start of it: no cut may pass it on in the clear.
TEST(Masker, PartShorterThanAValueIsNotCut) {
  const std::string value = "0123456789-long-secret-value";
  Masker m({value, "other"});
  for (std::size_t n : {1, 4, 10, 26, 27}) {
    auto cut = m.cutBeforeMore(std::string_view(value).substr(0, n));
    EXPECT_EQ(cut.keep, 0u) << n;
  }
  auto cut = m.cutBeforeMore(value + "-and-more-text-after-the-value-and-more");
  EXPECT_GT(cut.keep, 0u);
  EXPECT_EQ(cut.blank, cut.keep);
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
  for (auto scan : scans()) {
    SCOPED_TRACE(name(scan));
    Masker m(values, scan);
    expectMasks(m, values, text);
    std::string clean(100000, 'q');
    EXPECT_FALSE(m.changed(clean).has_value());
  }
}

// Hundreds of values of every length, as the derived forms of a few secrets make them: the
// short ones are probed at every byte, the long ones in a lane of their own whose windows
// outgrow the small filters and get a larger one.
TEST(Masker, ManyValuesOfMixedLengths) {
  std::mt19937 rng(5);
  auto word = [&](std::size_t n) {
    std::string w;
    for (std::size_t i = 0; i < n; ++i) w += "abcdefghijklmnopqrstuvwxyz0123456789+/="[rng() % 39];
    return w;
  };
  std::vector<std::string> values;
  for (int i = 0; i < 12; ++i) values.push_back(word(4 + rng() % 7));
  for (int i = 0; i < 400; ++i) values.push_back(word(11 + rng() % 80));
  std::string text;
  while (text.size() < 200000) {
    text += word(rng() % 300) + " ";
    if (rng() % 3 == 0) text += values[rng() % values.size()];
    if (rng() % 50 == 0) text += values[rng() % 12] + values[12 + rng() % 400];
  }
  for (auto scan : scans()) {
    SCOPED_TRACE(name(scan));
    expectMasks(Masker(values, scan), values, text);
  }
}

// The masker works through long texts a block at a time: occurrences and chains of
// overlapping occurrences on block edges, a chain as long as the text, and output that grows
// past the text's size must all come out as the plain definition has them.
TEST(Masker, LongTextsAcrossBlocks) {
  auto filler = [](std::size_t size) {
    std::mt19937 rng(3);
    std::string t;
    while (t.size() < size) t += "ok " + std::to_string(rng() % 1000) + (rng() % 5 ? " " : "\n");
    return t;
  };
  // Plants `piece` so that it starts `off` bytes before every multiple of `edge`.
  auto onEdges = [](std::string t, const std::string& piece, std::size_t edge, std::size_t off) {
    for (std::size_t at = edge; at + piece.size() < t.size(); at += edge)
      t.replace(at - off, piece.size(), piece);
    return t;
  };
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::string text;
  };
  const std::string chain = "abcdefghijklmnopqrstu";  // both values, overlapping in "ijkl"
  std::vector<Case> cases;
  for (std::size_t off : {1, 3, 7, 8, 9, 12, 13, 20}) {
    cases.push_back({"value on an edge",
                     {"s3cr3t-t0ken", "an0ther-secret-value"},
                     onEdges(filler(50000), "s3cr3t-t0ken", 4096, off)});
    cases.push_back({"chain on an edge",
                     {"abcdefghijkl", "ijklmnopqrstu"},
                     onEdges(filler(50000), chain, 4096, off)});
    cases.push_back({"short values on an edge",
                     {"pa55w0rd", "w0rd-and-more"},
                     onEdges(filler(30000), "pa55w0rd-and-more", 4096, off)});
  }
  std::string ab;
  while (ab.size() < 90000) ab += "ab";
  cases.push_back({"one chain through the text", {"abababab", "babababa"}, ab});
  cases.push_back({"one chain, stride 8", {"abababababab", "bababababababa"}, ab});
  std::string many;
  while (many.size() < 70000) many += "pass123 ";
  cases.push_back({"output longer than the text", {"pass123"}, many});
  cases.push_back({"nothing to replace", {"pass123-not-there"}, many});

  for (auto scan : scans()) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(name(scan)) + ": " + tc.name);
      Masker m(tc.values, scan);
      expectMasks(m, tc.values, tc.text);
    }
  }
}

}  // namespace
}  // namespace jelbo::testagent
