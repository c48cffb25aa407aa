// The output pump: lines far longer than one read piece, cut wherever the reads happen to end,
// must be masked and read as if they had arrived whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

#include "oracles/mask.hpp"
#include "testagent/mask.hpp"
#include "testagent/run.hpp"
#include "testagent/texts.hpp"

namespace jelbo::testagent {
namespace {

using testing::firstDifference;

using namespace std::chrono_literals;

// Accepts every request; the tests read the log through Echo.
class AcceptAll : public net::HttpClient {
 public:
  core::Result<net::Response> send(const net::Request&) override {
    return net::Response{200, {}, "{}"};
  }
};

// A stream handing out `text` in reads of the planned sizes (cycled), never more than asked.
ReadOutput plannedReads(const std::string& text, std::vector<std::size_t> sizes) {
  auto at = std::make_shared<std::size_t>(0);
  auto next = std::make_shared<std::size_t>(0);
  return [&text, sizes = std::move(sizes), at, next](std::span<char> buf) {
    std::size_t want = sizes[(*next)++ % sizes.size()];
    std::size_t n = std::min({want, buf.size(), text.size() - *at});
    std::memcpy(buf.data(), text.data() + *at, n);
    *at += n;
    return core::Result<std::size_t>(n);
  };
}

// Runs the pump over `text` and returns what reached the log of the stream.
std::string pumped(const std::string& text, const std::vector<std::string>& values,
                   std::vector<std::size_t> reads, GoCollector* collector = nullptr) {
  Client client("http://cb", "tok", std::make_shared<AcceptAll>());
  Logs logs(core::Context(), client, std::make_shared<const Masker>(values), 1h);
  std::mutex mu;
  std::string got;
  logs.Echo = [&](const std::string& stream, std::string_view t) {
    std::lock_guard lock(mu);
    if (stream == "stdout") got.append(t);
  };
  pumpOutput(plannedReads(text, std::move(reads)), "stdout", logs, collector);
  logs.Close(core::Context());
  return got;
}

TEST(Pump, SecretsInLongLinesAreMaskedWhereverTheReadsEnd) {
  const std::string bullet = "\u2022";
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::string alphabet;  // of the filler around the secrets
  };
  const Case cases[] = {
      {"one value", {"hunter2-SECRET-value-0123456789"}, "abcdefgh "},
      {"values inside each other", {"abcdSECRETefgh", "SECRET", "efgh"}, "abcdefghSECRT"},
      {"values overlapping themselves", {"abab", "babab1"}, "ab1"},
      // Values holding bytes of the bullets may match across the bullets that replaced an
      // earlier value.
      {"values joining bullets", {"LONG-SECRET-VALUE", bullet + "tail", "x" + bullet}, "tailx"},
  };
  std::mt19937 rng(7);
  for (const auto& tc : cases) {
    // One line of about 1.3 MiB: secrets around every multiple of 256 KiB and of 1 MiB, and
    // at random places.
    std::uniform_int_distribution<std::size_t> pick(0, tc.alphabet.size() - 1);
    std::string text(1300 * 1024, ' ');
    for (char& c : text) c = tc.alphabet[pick(rng)];
    std::vector<std::size_t> marks = {256 * 1024, 512 * 1024, 768 * 1024, 1024 * 1024};
    for (std::size_t m : marks)
      for (std::size_t back = 1; back < 40; back += 3) {
        const std::string& v = tc.values[back % tc.values.size()];
        text.replace(m - back, v.size(), v);
        std::size_t r = std::uniform_int_distribution<std::size_t>(0, text.size() - 64)(rng);
        text.replace(r, v.size(), v);
      }
    text += "\n";
    const std::string want = oracles::maskValueByValue(tc.values, text);
    const std::vector<std::vector<std::size_t>> plans = {
        {1 << 20}, {65536}, {4093, 200000, 77}, {300 * 1024, 1}};
    for (const auto& plan : plans) {
      std::string got = pumped(text, tc.values, plan);
      EXPECT_EQ(firstDifference(got, want), "") << tc.name << ", first read " << plan[0];
    }
  }
}

// A run of overlapping occurrences longer than a read piece cannot be cut cleanly anywhere;
// no secret may come through even then.
TEST(Pump, EndlessChainOfOccurrencesLeaksNothing) {
  for (const std::string& v : {std::string("aaaa"), std::string("abab")}) {
    std::string text;
    while (text.size() < 320 * 1024) text += v;
    text += "\n";
    std::string got = pumped(text, {v}, {1 << 20});
    EXPECT_EQ(got.find(v), std::string::npos) << v;
    EXPECT_NE(got.find("\u2022\u2022\u2022\u2022"), std::string::npos);
  }
}

// A value longer than a read piece arrives in several pieces wherever it lies in the line.
TEST(Pump, ValuesLongerThanAReadPieceAreMaskedWhole) {
  std::mt19937 rng(11);
  auto draw = [&](std::size_t n, std::string_view alphabet) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  const std::string value = draw(300 * 1024, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  const std::vector<std::string> values = {value, "short-secret"};
  for (std::size_t before : {std::size_t{0}, std::size_t{1000}, std::size_t{200 * 1024},
                             std::size_t{255 * 1024}, std::size_t{600 * 1024}}) {
    std::string text = draw(before, "abcdefgh ") + value + draw(70000, "abcdefgh ") + "\n";
    const std::string want = oracles::maskValueByValue(values, text);
    for (const std::vector<std::size_t>& plan :
         {std::vector<std::size_t>{1 << 20}, std::vector<std::size_t>{65536}}) {
      std::string got = pumped(text, values, plan);
      EXPECT_EQ(firstDifference(got, want), "") << before << " bytes before, reads of " << plan[0];
    }
  }
}

TEST(Pump, LongGoJsonEventLinesAreReadWhole) {
  const std::string output(300 * 1024, 'x');
  std::string text = R"({"Action":"run","Package":"p","Test":"TestA"})"
                     "\n"
                     R"({"Action":"output","Package":"p","Test":"TestA","Output":")" +
                     output +
                     R"(\n"})"
                     "\n"
                     R"({"Action":"fail","Package":"p","Test":"TestA","Elapsed":1})"
                     "\n";
  for (std::size_t read : {std::size_t{1} << 20, std::size_t{4096}}) {
    GoCollector collector;
    EXPECT_EQ(collector.unread(), 0);
    EXPECT_TRUE(pumped(text, {"unused-secret"}, {read}, &collector) == output + "\n") << read;
    auto cases = collector.Cases();
    ASSERT_EQ(cases.size(), 1u);
    EXPECT_EQ(cases[0].status, "failed");
    EXPECT_TRUE(cases[0].failure == cutFailure(output));
  }
}

// A line too long to be an event the collector reads is shown as it is, and counted.
TEST(Pump, OverlongGoJsonLineIsShownAndCounted) {
  std::string line = "{\"Action\":\"output\",\"Output\":\"" + std::string(17 << 20, 'y') + "\"}";
  GoCollector collector;
  std::string got = pumped(line + "\nplain\n", {"unused-secret"}, {1 << 20}, &collector);
  EXPECT_TRUE(got == line + "\nplain\n") << got.size();
  EXPECT_EQ(collector.unread(), 1);
}

}  // namespace
}  // namespace jelbo::testagent
