// The leak set: twenty secrets of mixed shapes, each printed in every form a test prints it,
// through the output pump with the reads ending at every offset, and inside one 4 MiB line.
// Nothing of them may reach the log, and the log must read as masking each piece the pump
// writes would give.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "leakset/leakset.hpp"
#include "oracles/mask.hpp"
#include "testagent/config.hpp"
#include "testagent/forms.hpp"
#include "testagent/run.hpp"

namespace jelbo::testagent {
namespace {

using namespace std::chrono_literals;

class AcceptAll : public net::HttpClient {
 public:
  core::Result<net::Response> send(const net::Request&) override {
    return net::Response{200, {}, "{}"};
  }
};

// The masker the agent makes for the leak set's variables.
std::shared_ptr<const Masker> leakSetMasker() {
  std::map<std::string, std::string, std::less<>> env;
  std::vector<std::string> names;
  for (const auto& s : leakset::secrets()) {
    env[s.name] = s.value;
    names.push_back(s.name);
  }
  return secretMasker(names, [&](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// One log shipper for many pump runs; each run's output is read through Echo.
class Pumper {
 public:
  explicit Pumper(std::shared_ptr<const Masker> m)
      : client_("http://cb", "tok", std::make_shared<AcceptAll>()),
        logs_(core::Context(), client_, std::move(m), 1h) {
    logs_.Echo = [this](const std::string&, std::string_view t) {
      std::lock_guard lock(mu_);
      got_.append(t);
    };
  }
  ~Pumper() { logs_.Close(core::Context()); }

  // Pumps `text` handed out in reads of the planned sizes (cycled).
  std::string operator()(const std::string& text, const std::vector<std::size_t>& sizes) {
    std::size_t at = 0, next = 0;
    got_.clear();
    pumpOutput(
        [&](std::span<char> buf) {
          std::size_t n = std::min({sizes[next++ % sizes.size()], buf.size(), text.size() - at});
          std::memcpy(buf.data(), text.data() + at, n);
          at += n;
          return core::Result<std::size_t>(n);
        },
        "stdout", logs_, nullptr);
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  Client client_;
  Logs logs_;
  std::mutex mu_;
  std::string got_;
};

// The first text that must stay hidden and is found in `out`, or nothing.
std::string leaked(const std::string& out, const std::vector<leakset::Printing>& ps) {
  for (const auto& p : ps)
    for (const auto& h : p.hidden)
      if (out.find(h) != std::string::npos) return h;
  return "";
}

TEST(LeakSet, EveryFormIsMaskedWhereverTheReadsEnd) {
  auto masker = leakSetMasker();
  ASSERT_TRUE(masker);
  std::vector<std::string> forms;
  for (const auto& s : leakset::secrets())
    for (auto& f : secretForms(s.value)) forms.push_back(std::move(f));
  Pumper pump(masker);
  for (const auto& s : leakset::secrets()) {
    auto ps = leakset::printings(s.value);
    std::string text;
    for (const auto& p : ps) text += p.line;
    // In one read the masker sees the whole text, and agrees with the plain definition.
    ASSERT_EQ(pump(text, {1 << 20}), oracles::maskValueByValue(forms, text)) << s.name;
    // A read ending inside a line holds the line back until it is whole; the lines before
    // are written at once, so a value printed whole across that point goes line by line.
    for (const auto& p : ps) {
      std::map<std::size_t, std::string> byLineStart;
      for (std::size_t k = 1; k < p.line.size(); ++k) {
        std::size_t c = p.line.rfind('\n', k - 1);
        c = c == std::string::npos ? 0 : c + 1;
        auto [it, added] = byLineStart.try_emplace(c);
        if (added) it->second = (*masker)(p.line.substr(0, c)) + (*masker)(p.line.substr(c));
        std::string got = pump(p.line, {k, p.line.size()});
        ASSERT_EQ(leaked(got, {p}), "") << s.name << ", reads end at " << k;
        ASSERT_EQ(got, it->second) << s.name << ", reads end at " << k;
      }
    }
  }
}

TEST(LeakSet, FormsInsideA4MiBLine) {
  auto masker = leakSetMasker();
  std::vector<leakset::Printing> all;
  std::vector<std::string> hidden;
  for (const auto& s : leakset::secrets())
    for (auto& p : leakset::printings(s.value))
      if (p.line.find('\n') == p.line.size() - 1) {  // the one-line printings
        hidden.push_back(p.line.substr(0, p.line.size() - 1));
        all.push_back(std::move(p));
      }
  // Filler that holds no form, with the printed lines around every multiple of the pump's
  // 256 KiB piece and at random places, until the line is 4 MiB long.
  std::mt19937 rng(11);
  std::string line;
  std::size_t next = 0;
  while (line.size() < (4u << 20)) {
    std::size_t mark = (line.size() / (256 * 1024) + 1) * 256 * 1024;
    const std::string& h = hidden[next++ % hidden.size()];
    std::size_t back = std::uniform_int_distribution<std::size_t>(0, h.size())(rng);
    std::size_t fill = std::uniform_int_distribution<std::size_t>(0, 3000)(rng);
    // A piece that would reach the next boundary is put across it instead.
    if (line.size() + fill + h.size() + 2 > mark)
      fill = mark > line.size() + 1 + back ? mark - line.size() - 1 - back : 0;
    while (fill-- > 0) line += "qwertzuiop QWERTZ"[rng() % 17];
    line += " " + h + " ";
  }
  line += "\n";
  const std::string want = (*masker)(line);
  Pumper pump(masker);
  for (const auto& plan : std::vector<std::vector<std::size_t>>{
           {1 << 20}, {65536}, {4093, 200000, 77}, {256 * 1024 - 1, 3}}) {
    std::string got = pump(line, plan);
    EXPECT_EQ(leaked(got, all), "") << "first read " << plan[0];
    EXPECT_TRUE(got == want) << "first read " << plan[0];
  }
  EXPECT_EQ(leaked(want, all), "");
}

}  // namespace
}  // namespace jelbo::testagent
