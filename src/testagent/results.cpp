#include "testagent/results.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <new>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "testagent/config.hpp"

namespace jelbo::testagent {

namespace fs = std::filesystem;

namespace {

// A cut that never splits a UTF-8 character: moves back over continuation bytes.
std::size_t utf8Cut(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s.size();
  // s[cut] is the first byte left out, so a continuation byte there means a character straddles
  // the cut. With the bytes 61 C3 A9 and a limit of 2, s[2] is A9, and the cut moves back to 1,
  // before the whole character.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  // Reaching 0 means there was no character start to stop at; cutting at the limit keeps some text
  // instead of none.
  return cut == 0 ? limit : cut;
}

// The decimal number written in s (sign, digits with an optional fraction, optional exponent)
// times 10^scale, its fraction dropped toward zero, computed from the digits so that no
// rounding of a binary fraction moves it; false when s is not such a number. Values beyond
// 10^36 saturate.
bool scaledDecimal(std::string_view s, int scale, __int128& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  long long exp = scale;
  bool any = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, any = true)
    if (!digits.empty() || s[i] != '0') digits += s[i];
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, any = true) {
      if (!digits.empty() || s[i] != '0') digits += s[i];
      --exp;
    }
  }
  if (!any) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    long long e = 0;
    bool expDigits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, expDigits = true)
      e = std::min(e * 10 + (s[i] - '0'), 1000000LL);
    if (!expDigits) return false;
    exp += expNegative ? -e : e;
  }
  if (i != s.size()) return false;
  constexpr int kMaxDigits = 36;
  __int128 v = 0;
  if (exp < 0) {
    std::size_t drop = static_cast<std::size_t>(std::min<long long>(-exp, 1000000));
    digits.resize(drop >= digits.size() ? 0 : digits.size() - drop);
    exp = 0;
  }
  if (!digits.empty() && static_cast<long long>(digits.size()) + exp > kMaxDigits) {
    v = 1;
    for (int k = 0; k < kMaxDigits; ++k) v *= 10;
  } else {
    for (char c : digits) v = v * 10 + (c - '0');
    for (long long k = 0; k < exp && v != 0; ++k) v *= 10;
  }
  out = negative ? -v : v;
  return true;
}

std::int64_t clampMs(__int128 v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (v > kMax) return kMax;
  if (v < -kMax) return -kMax;
  return static_cast<std::int64_t>(v);
}

// Seconds as text to whole milliseconds; anything unreadable or negative is 0.
std::int64_t secondsToMs(std::string_view text) {
  __int128 ms = 0;
  if (!scaledDecimal(trimSpace(text), 3, ms) || ms < 0) return 0;
  return clampMs(ms);
}

// A TRX duration, hh:mm:ss.fffffff, in milliseconds: the total in nanoseconds with the
// fraction dropped, then divided; anything else is 0.
std::int64_t trxDurationMs(std::string_view d) {
  std::string_view parts[3];
  std::size_t n = 0;
  for (std::size_t start = 0;;) {
    auto colon = d.find(':', start);
    if (n == 3) return 0;
    parts[n++] = d.substr(start, colon == d.npos ? d.npos : colon - start);
    if (colon == d.npos) break;
    start = colon + 1;
  }
  if (n != 3) return 0;
  auto integer = [](std::string_view s, __int128& v) {
    if (s.find_first_of(".eE") != s.npos || !scaledDecimal(s, 0, v)) return false;
    v = std::clamp<__int128>(v, -1000000000000, 1000000000000);
    return true;
  };
  __int128 h = 0, m = 0, ns = 0;
  if (!integer(parts[0], h) || !integer(parts[1], m) || !scaledDecimal(parts[2], 9, ns)) return 0;
  return clampMs(((h * 3600 + m * 60) * 1000000000 + ns) / 1000000);
}

// Character data of one element, kept only as far as the limits need it: at most `cap` bytes,
// and whether more than blanks follow. Runs of blanks between markup are not character data,
// as in a tree of the document. Blanks in front are dropped unless they are to be kept.
class TextKeep {
 public:
  enum class Front { Drop, Keep };
  explicit TextKeep(std::size_t cap, Front front = Front::Drop) : cap_(cap), front_(front) {}

  void reset() {
    kept_.clear();
    pending_.clear();
    more_ = false;
  }

  void add(std::string_view piece, bool first, bool cdata) {
    if (first) {
      pending_.clear();
      runHasText_ = cdata;
    }
    if (!runHasText_) {
      if (piece.find_first_not_of(" \t\r\n") == piece.npos) {
        if ((!kept_.empty() || front_ == Front::Keep) && pending_.size() < cap_)
          pending_.append(piece.substr(0, cap_ - pending_.size()));
        return;
      }
      runHasText_ = true;
      keep(pending_);
      pending_.clear();
    }
    keep(piece);
  }

  // The kept text with the blanks around it removed; when more followed, it is longer than
  // any limit and its end is left as is.
  std::string_view text() const { return more_ ? std::string_view(kept_) : trimSpace(kept_); }
  // The kept text as written.
  std::string_view raw() const { return kept_; }

 private:
  void keep(std::string_view s) {
    if (more_) return;
    if (kept_.empty() && front_ == Front::Drop) {
      s = s.substr(std::min(s.size(), s.find_first_not_of(" \t\n\v\f\r")));
      if (s.empty()) return;
    }
    std::size_t room = cap_ - kept_.size();
    if (s.size() <= room) {
      kept_.append(s);
      return;
    }
    kept_.append(s.substr(0, room));
    more_ = !trimSpace(s.substr(room)).empty();
  }

  std::size_t cap_;
  Front front_;
  std::string kept_;
  std::string pending_;  // blanks that count only if text follows in the same run
  bool more_ = false;
  bool runHasText_ = false;
};

// The first line of a message, or else of a text, cut to the message limit.
std::string firstLine(std::string_view message, const TextKeep& text) {
  std::string_view s = trimSpace(message);
  if (s.empty()) s = text.text();
  return cutMessage(s.substr(0, s.find('\n')));
}

// Takes the first line (without its line feed) off a text.
std::string_view takeLine(std::string_view& text) {
  auto nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text = nl == text.npos ? std::string_view{} : text.substr(nl + 1);
  return line;
}

// Whether a line only names the test it belongs to, as some frameworks begin a failure text
// ("Class::method", or the bare name).
bool namesTheTest(std::string_view line, const Case& c) {
  line = trimSpace(line);
  while (!line.empty() && line.back() == ':') line.remove_suffix(1);
  if (line.empty()) return false;
  if (line == c.name || line.starts_with(c.testId)) return true;
  return line.size() == c.suite.size() + 1 + c.name.size() && line.starts_with(c.suite) &&
         line[c.suite.size()] == '.' && line.ends_with(c.name);
}

// The first line of a text that says something: neither blank nor only the test's name.
std::string meaningfulLine(std::string_view text, const Case& c) {
  while (!text.empty()) {
    std::string_view line = trimSpace(takeLine(text));
    if (!line.empty() && !namesTheTest(line, c)) return cutMessage(line);
  }
  return {};
}

// Storage taken from the kernel and given back to it. The chunks of cases are freed one by one
// while the result is assembled; freed into the allocator's heap they would stay resident
// beside the result.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  explicit PageAllocator(const PageAllocator<U>&) {}
  T* allocate(std::size_t n) {
    void* p =
        ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, not null, and a container expects bad_alloc.
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  // n must be the count given to allocate, since munmap needs the same length; vector passes its
  // capacity back and so meets this.
  void deallocate(T* p, std::size_t n) { ::munmap(p, n * sizeof(T)); }
  // There is no state, so all instances are equal, and vectors can exchange their storage freely.
  bool operator==(const PageAllocator&) const = default;
};

// The cases of one report as it is read, each with the number of the group it is reported
// in, kept in chunks so that a large report never needs one block for all of them.
class CaseStore {
 public:
  void push(Case c, std::uint32_t group) {
    if (chunks_.empty() || chunks_.back().size() == kChunk) {
      chunks_.emplace_back();
      chunks_.back().reserve(kChunk);
    }
    chunks_.back().push_back(std::move(c));
    group_.push_back(group);
  }

  std::size_t size() const { return group_.size(); }
  Case& operator[](std::size_t i) { return chunks_[i / kChunk][i % kChunk]; }

  // The cases by group, in the order they came within a group; the storage is freed as they
  // move out.
  std::vector<Case> take() {
    std::size_t n = group_.size();
    std::vector<Case> out;
    out.reserve(n);
    if (std::is_sorted(group_.begin(), group_.end())) {
      std::vector<std::uint32_t>().swap(group_);
      // The usual layout: moved across chunk by chunk, each freed once empty.
      for (auto& chunk : chunks_) {
        std::move(chunk.begin(), chunk.end(), std::back_inserter(out));
        Chunk().swap(chunk);
      }
    } else {
      std::vector<std::uint32_t> order(n);
      for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return group_[a] < group_[b]; });
      for (std::uint32_t i : order) out.push_back(std::move((*this)[i]));
      group_.clear();
    }
    chunks_.clear();
    return out;
  }

 private:
  static constexpr std::size_t kChunk = 4096;
  using Chunk = std::vector<Case, PageAllocator<Case>>;
  std::vector<Chunk> chunks_;
  std::vector<std::uint32_t> group_;
};

// Entries of one report that share a testId are different tests with one name, or different
// records of one test (a failure, then a failing teardown): each is kept, the later ones
// numbered, so that no failure is lost and no retry is made up.
void numberRepeats(std::vector<Case>& cases) {
  // A sorted list of hashes finds the repeats, far smaller than a table of the names.
  std::hash<std::string_view> hash;
  std::vector<std::pair<std::size_t, std::uint32_t>> keys(cases.size());
  for (std::uint32_t i = 0; i < cases.size(); ++i) keys[i] = {hash(cases[i].testId), i};
  std::sort(keys.begin(), keys.end());
  auto taken = [&](const std::string& id) {
    auto at = std::lower_bound(keys.begin(), keys.end(), std::pair{hash(id), std::uint32_t{0}});
    for (; at != keys.end() && at->first == hash(id); ++at)
      if (cases[at->second].testId == id) return true;
    return false;
  };
  // Within a run of one hash, the entries of each id in document order.
  std::vector<std::pair<std::uint32_t, std::string>> renames;
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i;
    while (j < keys.size() && keys[j].first == keys[i].first) ++j;
    if (j - i > 1) {
      std::sort(keys.begin() + static_cast<std::ptrdiff_t>(i),
                keys.begin() + static_cast<std::ptrdiff_t>(j), [&](const auto& a, const auto& b) {
                  int c = cases[a.second].testId.compare(cases[b.second].testId);
                  return c != 0 ? c < 0 : a.second < b.second;
                });
      int n = 1;
      for (std::size_t k = i + 1; k < j; ++k) {
        const std::string& id = cases[keys[k].second].testId;
        if (id != cases[keys[k - 1].second].testId) {
          n = 1;
          continue;
        }
        std::string renamed;
        do {
          renamed = fmt::format("{} ({})", id, ++n);
        } while (taken(renamed));
        renames.emplace_back(keys[k].second, fmt::format(" ({})", n));
      }
    }
    i = j;
  }
  for (auto& [at, suffix] : renames) {
    cases[at].testId += suffix;
    cases[at].name += suffix;
  }
}

// A count attribute of a report, or -1 when it is missing or not a count.
std::int64_t countAttr(std::span<const xml::Attr> attrs, std::string_view name) {
  __int128 v = 0;
  std::string text = xml::attrValue(attrs, name);
  if (text.empty() || !scaledDecimal(trimSpace(text), 0, v) || v < 0) return -1;
  return clampMs(v);
}

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Builds the cases of a JUnit report as it is read. Cases are kept in document order with
// their suite; the suites are numbered in the order they open, which is the depth-first
// order the cases are reported in.
class JUnitReader final : public xml::Handler {
 public:
  bool start(std::string_view qname, std::span<const xml::Attr> attrs) override {
    std::string_view local = xml::localName(qname);
    if (open_.empty()) {
      if (local != "testsuites" && local != "testsuite") {
        wrongRoot_ = std::string(local);
        return false;
      }
      openSuite(attrs, local == "testsuite");
      return true;
    }
    Kind parent = open_.back();
    Kind kind = Kind::Other;
    if (parent == Kind::Suite) {
      if (local == "testcase") {
        openCase(attrs);
        kind = Kind::Case;
      } else if (local == "testsuite") {
        openSuite(attrs, true);
        return true;
      } else if ((local == "error" || local == "failure") && !suites_.back().fault.seen) {
        // The suite itself broke: the framework could not run it, or it died between cases.
        Slot& s = suites_.back().fault;
        s.seen = true;
        s.message = xml::attrValue(attrs, "message");
        s.keep.reset();
        kind = Kind::Capture;
        capture_ = &s;
      }
    } else if (parent == Kind::Case) {
      // A case's output is wanted only to explain a failure, which the frameworks that leave
      // the reason there write before it.
      bool failing = failure_.seen || error_.seen;
      for (Slot* s : {&failure_, &error_, &skipped_, &out_, &err_}) {
        if ((s == &out_ || s == &err_) && !failing) continue;
        if (local == s->element && !s->seen) {
          s->seen = true;
          s->message = xml::attrValue(attrs, "message");
          if (s == &skipped_) skippedType_ = xml::attrValue(attrs, "type");
          kind = Kind::Capture;
          capture_ = s;
        }
      }
      if (local == "flakyFailure" || local == "flakyError" || local == "rerunFailure") ++reruns_;
    }
    open_.push_back(kind);
    return true;
  }

  bool end() override {
    Kind kind = open_.back();
    open_.pop_back();
    if (kind == Kind::Suite) closeSuite();
    if (kind == Kind::Case) closeCase();
    if (kind == Kind::Capture) capture_ = nullptr;
    return true;
  }

  bool wantsText() const override { return !open_.empty() && open_.back() == Kind::Capture; }

  void text(std::string_view piece, bool first, bool cdata) override {
    capture_->keep.add(piece, first, cdata);
  }

  const std::string& wrongRoot() const { return wrongRoot_; }

  // The cases read, suite by suite; a case the input ended in counts only when it is known
  // not to have passed.
  std::vector<Case> take() {
    if (caseOpen_ && (failure_.seen || error_.seen || skipped_.seen)) closeCase();
    auto out = cases_.take();
    numberRepeats(out);
    return out;
  }

 private:
  enum class Kind : std::uint8_t { Other, Suite, Case, Capture };
  struct Slot {
    std::string_view element;
    std::string_view status;
    std::size_t cap;
    bool seen = false;
    std::string message;
    // Built from cap, so cap must stay declared before it.
    TextKeep keep{cap};
  };
  struct OpenSuite {
    std::uint32_t id;
    std::string name;
    std::int64_t declared;     // failures and errors the suite says it had; -1 when unsaid
    std::int64_t carried = 0;  // of those, what its cases and nested suites show
    Slot fault{"", "error", kMaxFailure + 8};
  };

  void openSuite(std::span<const xml::Attr> attrs, bool counts) {
    std::int64_t declared = -1;
    if (counts) {
      std::int64_t failures = countAttr(attrs, "failures"), errors = countAttr(attrs, "errors");
      if (failures >= 0 || errors >= 0)
        declared = std::max<std::int64_t>(failures, 0) + std::max<std::int64_t>(errors, 0);
    }
    suites_.push_back(
        {static_cast<std::uint32_t>(suiteCount_++), xml::attrValue(attrs, "name"), declared});
    open_.push_back(Kind::Suite);
  }

  // A suite that broke, or that counts more failures than its cases show, gets a case of its
  // own so that the run does not read as passed.
  void closeSuite() {
    OpenSuite& s = suites_.back();
    std::int64_t shown = s.carried;
    if (s.fault.seen || (s.declared > s.carried)) {
      Case c;
      c.suite = s.name;
      c.name = "(suite)";
      c.testId = c.suite + "::" + c.name;
      c.status = "error";
      if (s.fault.seen) {
        c.message = firstLine(s.fault.message, s.fault.keep);
        c.failure = cutFailure(s.fault.keep.text());
        ++shown;
      }
      if (s.declared > shown) {
        if (c.message.empty())
          c.message = fmt::format(
              "The suite counts {} failure(s) or error(s) that none of its test cases shows",
              s.declared - shown);
        shown = s.declared;
      }
      cases_.push(std::move(c), s.id);
    }
    suites_.pop_back();
    if (!suites_.empty()) suites_.back().carried += shown;
  }

  void openCase(std::span<const xml::Attr> attrs) {
    cur_ = Case{};
    cur_.suite = xml::attrValue(attrs, "classname");
    if (cur_.suite.empty()) cur_.suite = suites_.back().name;
    cur_.name = xml::attrValue(attrs, "name");
    cur_.testId.reserve(cur_.suite.size() + 2 + cur_.name.size());
    cur_.testId.append(cur_.suite).append("::").append(cur_.name);
    cur_.durationMs = secondsToMs(xml::attrValue(attrs, "time"));
    statusAttr_ = xml::attrValue(attrs, "status");
    for (Slot* s : {&failure_, &error_, &skipped_, &out_, &err_}) {
      s->seen = false;
      s->message.clear();
      s->keep.reset();
    }
    skippedType_.clear();
    reruns_ = 0;
    caseOpen_ = true;
  }

  void closeCase() {
    caseOpen_ = false;
    bool todo = skipped_.seen && ieq(skippedType_, "todo");
    // A test that says it was not run; its word is the reason when no other is given.
    bool notRun =
        ieq(statusAttr_, "disabled") || ieq(statusAttr_, "notrun") || ieq(statusAttr_, "skipped");
    // Rerun records count among a suite's failures for some frameworks.
    suites_.back().carried += (failure_.seen || error_.seen ? 1 : 0) + reruns_;
    if ((failure_.seen || error_.seen) && !todo) {
      Slot& s = failure_.seen ? failure_ : error_;
      cur_.status = s.status;
      std::string_view said = trimSpace(s.message);
      said = said.substr(0, said.find('\n'));
      if (!said.empty() && !namesTheTest(said, cur_)) {
        cur_.message = cutMessage(said);
      } else {
        // No reason given, or only the test's name: the first line of the text that says
        // something, or else of the test's output.
        for (const Slot* from : {&s, &out_, &err_}) {
          cur_.message = meaningfulLine(from->keep.text(), cur_);
          if (!cur_.message.empty()) break;
        }
      }
      std::string_view text = s.keep.text();
      if (text.empty()) text = out_.keep.text();
      if (text.empty()) text = err_.keep.text();
      cur_.failure = cutFailure(text);
    } else if (skipped_.seen || notRun) {
      cur_.status = "skipped";
      cur_.message = firstLine(skipped_.message, skipped_.keep);
      if (cur_.message.empty() && notRun) cur_.message = statusAttr_;
    } else {
      cur_.status = "passed";
      if (reruns_ > 0) {
        cur_.flaky = true;
        cur_.retries = reruns_;
      }
    }
    cases_.push(std::move(cur_), suites_.back().id);
  }

  std::vector<Kind> open_;
  std::vector<OpenSuite> suites_;
  std::size_t suiteCount_ = 0;
  std::string wrongRoot_;
  Case cur_;
  bool caseOpen_ = false;
  int reruns_ = 0;
  std::string statusAttr_;
  std::string skippedType_;
  // Enough of a text to cut it exactly, with room for the character the cut may not split.
  Slot failure_{"failure", "failed", kMaxFailure + 8};
  Slot error_{"error", "error", kMaxFailure + 8};
  Slot skipped_{"skipped", "skipped", kMaxMessage + 8};
  Slot out_{"system-out", "", kMaxFailure + 8};
  Slot err_{"system-err", "", kMaxFailure + 8};
  Slot* capture_ = nullptr;
  CaseStore cases_;
};

// The status of a TRX outcome; every outcome the format defines has one. Empty for a value it
// does not define.
std::string_view trxStatus(std::string_view outcome) {
  static constexpr std::pair<std::string_view, std::string_view> kOutcomes[] = {
      {"passed", "passed"},       {"passedbutrunaborted", "passed"},
      {"completed", "passed"},    {"warning", "passed"},
      {"failed", "failed"},       {"error", "error"},
      {"timeout", "error"},       {"aborted", "error"},
      {"disconnected", "error"},  {"notrunnable", "error"},
      {"inprogress", "error"},    {"skipped", "skipped"},
      {"notexecuted", "skipped"}, {"inconclusive", "skipped"},
      {"pending", "skipped"},
  };
  for (auto [name, status] : kOutcomes)
    if (ieq(outcome, name)) return status;
  return {};
}

// Whether a TRX test name is a dotted full name, Namespace.Class.Method, possibly followed by
// its arguments: what comes before the arguments has no blanks and no empty part.
std::size_t dottedSplit(std::string_view name) {
  std::string_view head = name.substr(0, name.find('('));
  auto dot = head.rfind('.');
  if (dot == head.npos || dot == 0 || dot + 1 == head.size()) return head.npos;
  for (std::size_t i = 0; i < head.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(head[i]);
    if (std::isspace(c) || c == '/' || c == '\\' || (c == '.' && (i == 0 || head[i - 1] == '.')))
      return head.npos;
  }
  return dot;
}

// Builds the cases of a TRX report as it is read: the results in document order, named by
// the test definitions where the report has them (before or after the results).
class TrxReader final : public xml::Handler {
 public:
  bool start(std::string_view qname, std::span<const xml::Attr> attrs) override {
    std::string_view local = xml::localName(qname);
    Kind parent = open_.empty() ? Kind::Root : open_.back();
    Kind kind = Kind::Other;
    if (open_.empty()) {
      kind = Kind::Run;
    } else if (parent == Kind::Run && local == "Results") {
      kind = Kind::Results;
    } else if (parent == Kind::Run && local == "TestDefinitions") {
      kind = Kind::Definitions;
    } else if (parent == Kind::Results && local == "UnitTestResult") {
      openResult(attrs);
      kind = Kind::Result;
    } else if (parent == Kind::Result && local == "Output") {
      kind = Kind::Output;
    } else if (parent == Kind::Output && local == "ErrorInfo") {
      kind = Kind::ErrorInfo;
    } else if (parent == Kind::ErrorInfo && (local == "Message" || local == "StackTrace")) {
      capture_ = local == "Message" ? &message_ : &stack_;
      kind = Kind::Capture;
    } else if (parent == Kind::Definitions && local == "UnitTest") {
      definitionId_ = xml::attrValue(attrs, "id");
      kind = Kind::Definition;
    } else if (parent == Kind::Definition && local == "TestMethod") {
      define(xml::attrValue(attrs, "className"));
    }
    open_.push_back(kind);
    return true;
  }

  bool end() override {
    Kind kind = open_.back();
    open_.pop_back();
    if (kind == Kind::Result) closeResult();
    if (kind == Kind::Results) resultsRead_ = true;
    if (kind == Kind::Capture) capture_ = nullptr;
    return true;
  }

  bool wantsText() const override { return !open_.empty() && open_.back() == Kind::Capture; }

  void text(std::string_view piece, bool first, bool cdata) override {
    capture_->add(piece, first, cdata);
  }

  std::vector<Case> take() {
    auto out = cases_.take();
    numberRepeats(out);
    return out;
  }

 private:
  enum class Kind : std::uint8_t {
    Root,
    Run,
    Results,
    Result,
    Output,
    ErrorInfo,
    Capture,
    Definitions,
    Definition,
    Other
  };

  void openResult(std::span<const xml::Attr> attrs) {
    cur_ = Case{};
    cur_.testId = xml::attrValue(attrs, "testName");
    auto dot = dottedSplit(cur_.testId);
    if (dot != std::string::npos) {
      cur_.suite = cur_.testId.substr(0, dot);
      cur_.name = cur_.testId.substr(dot + 1);
    } else {
      cur_.suite = cur_.name = cur_.testId;
    }
    cur_.durationMs = trxDurationMs(xml::attrValue(attrs, "duration"));
    outcome_ = xml::attrValue(attrs, "outcome");
    resultId_ = xml::attrValue(attrs, "testId");
    message_.reset();
    stack_.reset();
  }

  void closeResult() {
    std::string_view status = trxStatus(outcome_);
    cur_.status = status.empty() ? "error" : status;
    // What the framework said went wrong is kept whatever the outcome.
    std::string_view msg = trimSpace(message_.raw());
    cur_.message = cutMessage(msg.substr(0, msg.find('\n')));
    if (!message_.raw().empty() || !stack_.raw().empty()) {
      std::string all;
      all.reserve(message_.raw().size() + 1 + stack_.raw().size());
      all.append(message_.raw()).append("\n").append(stack_.raw());
      cur_.failure = cutFailure(trimSpace(all));
    }
    if (cur_.message.empty() && (status.empty() || status == "error"))
      cur_.message = cutMessage(outcome_);
    std::size_t at = cases_.size();
    if (!resultId_.empty()) {
      auto def = classes_.find(resultId_);
      if (def != classes_.end()) {
        rename(cur_, def->second);
      } else {
        pending_.emplace(key(resultId_), static_cast<std::uint32_t>(at));
      }
    }
    cases_.push(std::move(cur_), 0);
  }

  // A test definition: its class names the suite of the results that ran it. Placeholders
  // that some writers fill in ("none") name nothing.
  void define(std::string className) {
    if (definitionId_.empty() || className.empty() || className == "none") return;
    auto [from, to] = pending_.equal_range(key(definitionId_));
    for (auto it = from; it != to; ++it) rename(cases_[it->second], className);
    pending_.erase(from, to);
    // Definitions after the results only name results already read.
    if (!resultsRead_) classes_.emplace(std::move(definitionId_), std::move(className));
  }

  // The suite is the class; the name is the test's name without the class in front.
  static void rename(Case& c, const std::string& className) {
    c.suite = className;
    std::string_view n = c.testId;
    if (n.size() > className.size() + 1 && n.starts_with(className) && n[className.size()] == '.')
      n.remove_prefix(className.size() + 1);
    c.name = std::string(n);
  }

  std::vector<Kind> open_;
  Case cur_;
  std::string outcome_, resultId_, definitionId_;
  TextKeep message_{kMaxFailure + 8, TextKeep::Front::Keep};
  TextKeep stack_{kMaxFailure + 8, TextKeep::Front::Keep};
  TextKeep* capture_ = nullptr;
  CaseStore cases_;
  std::unordered_map<std::string, std::string> classes_;  // class of each definition read
  // Results read before their definitions, by a 128-bit hash of the definition's id: ids are
  // long and there may be a great many.
  struct IdHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const {
      return k.first;
    }
  };
  static std::pair<std::uint64_t, std::uint64_t> key(std::string_view id) {
    std::uint64_t fnv = 1469598103934665603ULL;
    for (char c : id) fnv = (fnv ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return {std::hash<std::string_view>()(id), fnv};
  }
  std::unordered_multimap<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t, IdHash> pending_;
  bool resultsRead_ = false;
};

}  // namespace

// The marker is added after the cut, so a shortened text can be somewhat longer than kMaxFailure.
std::string cutFailure(std::string_view s) {
  if (s.size() <= kMaxFailure) return std::string(s);
  return std::string(s.substr(0, utf8Cut(s, kMaxFailure))) + "\n\u2026 (truncated)";
}

std::string cutMessage(std::string_view s) {
  if (s.size() <= kMaxMessage) return std::string(s);
  return std::string(s.substr(0, utf8Cut(s, kMaxMessage))) + "\u2026";
}

// A failed read, a wrong root, or malformed input before the first element is an error. stoppedBy
// may be null and is written only on a syntax error, so the caller should pass it in empty.
core::Result<std::vector<Case>> ParseJUnit(const xml::Reader& in, std::string* stoppedBy) {
  JUnitReader r;
  auto outcome = xml::Read(in, r);
  if (!outcome) return core::fail(core::wrap(outcome.error(), "read junit"));
  if (!r.wrongRoot().empty())
    return core::fail(core::errorf("not a JUnit report (root <{}>)", r.wrongRoot()));
  if (!outcome->sawElement && !outcome->malformed.empty())
    return core::fail(core::errorf("read junit: {}", outcome->malformed));
  // A report cut short (a test run killed while writing it) keeps what it has, and so does
  // one with a syntax error, which the caller hears of.
  if (stoppedBy && outcome->syntaxError) *stoppedBy = "read junit: " + outcome->malformed;
  return r.take();
}

core::Result<std::vector<Case>> ParseJUnit(std::string_view xml) {
  return ParseJUnit(xml::stringReader(xml));
}

core::Result<std::vector<Case>> ParseTRX(const xml::Reader& in) {
  TrxReader r;
  auto outcome = xml::Read(in, r);
  if (!outcome) return core::fail(core::wrap(outcome.error(), "decode trx"));
  if (!outcome->malformed.empty())
    return core::fail(core::errorf("decode trx: {}", outcome->malformed));
  if (!outcome->sawElement) return core::fail(core::errorf("decode trx: no document element"));
  return r.take();
}

core::Result<std::vector<Case>> ParseTRX(std::string_view xml) {
  return ParseTRX(xml::stringReader(xml));
}

namespace {

// The members of one Go test event, read without building a document; the elapsed time is
// kept as written so that it converts exactly.
class EventReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string action, pkg, test, output, elapsed;
  bool bad = false;

  bool null() override { return scalar(Type::Null, {}); }
  bool boolean(bool) override { return scalar(Type::Other, {}); }
  bool number_integer(number_integer_t v) override {
    return scalar(Type::Number, std::to_string(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(Type::Number, std::to_string(v));
  }
  bool number_float(number_float_t, const string_t& s) override { return scalar(Type::Number, s); }
  bool string(string_t& s) override { return scalar(Type::String, s); }
  bool binary(binary_t&) override { return scalar(Type::Other, {}); }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      member_ = k;
      for (char& ch : member_) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Type { Null, String, Number, Other };

  // Member names match without regard to case, the last one winning; a member of the wrong
  // type makes the line no event.
  bool scalar(Type type, const std::string& v) {
    if (depth_ == 0) return fail();
    if (depth_ > 1) return true;
    std::string* dst = member_ == "action"    ? &action
                       : member_ == "package" ? &pkg
                       : member_ == "test"    ? &test
                       : member_ == "output"  ? &output
                                              : nullptr;
    if (dst) {
      if (type == Type::String) *dst = v;
      return type == Type::String || type == Type::Null || fail();
    }
    if (member_ == "elapsed") {
      if (type == Type::Number) elapsed = v;
      return type == Type::Number || type == Type::Null || fail();
    }
    return true;
  }
  bool open() {
    if (depth_ == 0 && !member_.empty()) return fail();
    if (depth_ == 1 && isKnown()) return fail();
    ++depth_;
    if (depth_ == 1 && objects_++ > 0) return fail();
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool isKnown() const {
    return member_ == "action" || member_ == "package" || member_ == "test" ||
           member_ == "output" || member_ == "elapsed";
  }
  bool fail() {
    bad = true;
    return false;
  }

  int depth_ = 0;
  int objects_ = 0;
  std::string member_;
};

std::int64_t elapsedMs(const std::string& elapsed) {
  __int128 ms = 0;
  if (elapsed.empty() || !scaledDecimal(elapsed, 3, ms)) return 0;
  return clampMs(ms);
}

// Whether a line of a test's output is a source location and what was logged there,
// "    file_test.go:12: text"; the text is returned.
bool logLine(std::string_view line, std::string_view& text) {
  line = trimSpace(line);
  auto go = line.find(".go:");
  if (go == line.npos || go == 0) return false;
  for (std::size_t i = 0; i < go; ++i)
    if (std::isspace(static_cast<unsigned char>(line[i]))) return false;
  std::size_t i = go + 4;
  std::size_t digits = i;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
  if (i == digits || i >= line.size() || line[i] != ':') return false;
  text = trimSpace(line.substr(i + 1));
  return true;
}

// Whether a logged text reads as the statement of a failure rather than a note on progress.
bool soundsLikeFailure(std::string_view text) {
  static constexpr std::string_view kWords[] = {"want",  "got",    "expect", "fail",  "error",
                                                "wrong", "unexp",  "mismat", "!=",    "should",
                                                "must",  "not eq", "actual", "differ"};
  std::string lower(text);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](std::string_view w) { return lower.find(w) != lower.npos; });
}

// The line that says why a test did not pass, from its output: a panic; else the first logged
// line before its own result line that states a failure; else the last line logged before
// it (a fatal call ends the test); else the first line that is no marker.
std::string failureLine(std::string_view output, std::string_view marker) {
  std::string_view panic, stated, last, first;
  bool ended = false;
  for (std::string_view rest = output; !rest.empty();) {
    std::string_view l = takeLine(rest);
    if (l.size() > 65536) break;
    std::string_view tl = trimSpace(l);
    if (tl.empty()) continue;
    if (tl.starts_with(marker)) ended = true;
    if (tl.starts_with("panic: ") && panic.empty()) panic = tl;
    if (l.starts_with("=== ") || l.starts_with("--- ")) continue;
    if (first.empty()) first = tl;
    std::string_view text;
    if (!ended && logLine(l, text)) {
      last = tl;
      if (stated.empty() && soundsLikeFailure(text)) stated = tl;
    }
  }
  for (auto s : {panic, stated, last, first})
    if (!s.empty()) return cutMessage(s);
  return {};
}

// The reason a test gave for skipping: the last line it logged before its result line.
std::string skipLine(std::string_view output, std::string_view marker) {
  std::string_view reason;
  for (std::string_view rest = output; !rest.empty();) {
    std::string_view l = takeLine(rest);
    std::string_view tl = trimSpace(l);
    if (tl.starts_with(marker)) break;
    if (tl.empty() || tl.starts_with("=== ") || tl.starts_with("--- ")) continue;
    reason = tl;
  }
  return cutMessage(reason);
}

}  // namespace

void GoCollector::plainLine(std::string_view line) {
  std::string_view t = trimSpace(line);
  // "FAIL\texample.com/x [build failed]": the package never ran, and no event says so.
  if (t.starts_with("FAIL") && t.size() > 4 && std::isspace(static_cast<unsigned char>(t[4]))) {
    std::string_view rest = trimSpace(t.substr(4));
    auto sp = rest.find_first_of(" \t");
    if (sp != rest.npos) {
      std::string_view why = trimSpace(rest.substr(sp));
      if (why == "[build failed]" || why == "[setup failed]") {
        std::string pkg(rest.substr(0, sp));
        auto out = buildOutput_.find(pkg);
        brokenPackages_[pkg] = out != buildOutput_.end() ? out->second : std::string(t);
      }
    }
    building_.clear();
    return;
  }
  if (t.starts_with("ok ") || t.starts_with("ok\t")) {
    building_.clear();
    return;
  }
  // "# example.com/x [example.com/x.test]" opens the compiler's lines for a package.
  if (t.starts_with("# ")) {
    std::string_view name = trimSpace(t.substr(2));
    building_ = std::string(name.substr(0, name.find_first_of(" \t")));
  }
  // Kept within a budget: a build of many broken packages must not hold all of its output.
  constexpr std::size_t kMaxBuildOutput = 4 * kMaxFailure;
  if (building_.empty() || buildBytes_ >= kMaxBuildOutput) return;
  std::string& out = buildOutput_[building_];
  if (out.size() >= kMaxFailure) return;
  out.append(line).append("\n");
  buildBytes_ += line.size() + 1;
}

std::string GoCollector::Feed(std::string_view line) {
  auto shown = [&] { return std::string(line) + "\n"; };
  std::string_view t = trimSpace(line);
  if (t.empty() || t.front() != '{') {
    plainLine(line);
    return shown();
  }
  EventReader ev;
  if (!nlohmann::json::sax_parse(line, &ev) || ev.bad) return shown();
  const std::string &action = ev.action, &pkg = ev.pkg, &test = ev.test, &output = ev.output;
  if (action.empty()) return shown();

  Entry* e = nullptr;
  if (!test.empty()) {
    std::string key = pkg + "::" + test;
    auto [it, inserted] = tests_.try_emplace(key);
    if (inserted) {
      it->second.c.testId = key;
      it->second.c.suite = pkg;
      it->second.c.name = test;
      order_.push_back(key);
    }
    e = &it->second;
  }
  if (e && (action == "pass" || action == "skip" || action == "fail")) {
    e->c.durationMs = elapsedMs(ev.elapsed);
    if (action == "pass") {
      e->c.status = "passed";
    } else if (action == "skip") {
      e->c.status = "skipped";
      e->c.message = skipLine(e->output, "--- SKIP: " + test);
    } else {
      e->c.status = "failed";
      e->c.failure = cutFailure(trimSpace(e->output));
      e->c.message = failureLine(e->output, "--- FAIL: " + test);
    }
    return {};
  }
  if (action == "fail") {
    failedPackages_.insert(pkg);
    return {};
  }
  if (action == "output") {
    if (e && e->output.size() < kMaxFailure) e->output += output;
    return output;
  }
  return {};
}

std::vector<Case> GoCollector::Cases() const {
  std::vector<Case> out;
  for (const auto& key : order_) {
    const Entry& e = tests_.at(key);
    Case c = e.c;
    if (c.status.empty()) {
      // Killed, most often by the time-out panic, which its output still shows.
      c.status = "error";
      c.failure = cutFailure(trimSpace(e.output));
      c.message = failureLine(e.output, "--- FAIL: " + c.name);
      if (!c.message.starts_with("panic: "))
        c.message = "Test did not report a result (killed or timed out?)";
    }
    out.push_back(std::move(c));
  }
  std::size_t tests = out.size();
  std::set<std::string> packages = failedPackages_;
  for (const auto& [pkg, why] : brokenPackages_) packages.insert(pkg);
  for (const auto& pkg : packages) {
    Case c;
    c.testId = pkg + "::(package)";
    c.suite = pkg;
    c.name = "(package)";
    auto broken = brokenPackages_.find(pkg);
    if (broken != brokenPackages_.end()) {
      // The compiler's first complaint, else the line that said the build failed.
      c.status = "failed";
      c.failure = cutFailure(trimSpace(broken->second));
      std::string_view text = c.failure;
      for (std::string_view rest = text; !rest.empty();) {
        std::string_view l = trimSpace(takeLine(rest));
        if (!l.empty() && !l.starts_with("# ")) {
          c.message = cutMessage(l);
          break;
        }
      }
      out.push_back(std::move(c));
      continue;
    }
    // A test that failed or never finished already explains the package's failure.
    bool explained = std::any_of(
        out.begin(), out.begin() + static_cast<std::ptrdiff_t>(tests), [&](const Case& t) {
          return t.suite == pkg && (t.status == "failed" || t.status == "error");
        });
    if (explained) continue;
    c.status = "error";
    c.message = "Package failed outside a test \u2014 build error or TestMain failure; see the log";
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Case> mergeCases(std::vector<Case> cases) {
  // In place: kept cases move forward over the replaced ones; a table of indices into the kept
  // part finds earlier cases by testId without copying it.
  std::size_t slots = 16;
  while (slots < cases.size() * 2) slots *= 2;
  constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  // The slot count is a power of two and at least twice the number of cases, so 20 cases get 64
  // slots. The mask below needs the power of two, and the free slots guarantee that probing ends.
  std::vector<std::uint32_t> table(slots, kEmpty);
  std::hash<std::string_view> hash;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::size_t slot = hash(cases[i].testId) & (slots - 1);
    while (table[slot] != kEmpty && cases[table[slot]].testId != cases[i].testId)
      slot = (slot + 1) & (slots - 1);
    if (table[slot] == kEmpty) {
      table[slot] = static_cast<std::uint32_t>(kept);
      // kept never passes i, so the target is a place whose case was already moved away; the test
      // avoids moving a case onto itself.
      if (kept != i) cases[kept] = std::move(cases[i]);
      ++kept;
      continue;
    }
    Case& prev = cases[table[slot]];
    Case next = std::move(cases[i]);
    // A failed case with 0 retries followed by a passed one ends as passed, flaky, with 1 retry.
    if (next.status == "passed" && (prev.status == "failed" || prev.status == "error")) {
      next.flaky = true;
      next.retries = prev.retries + 1;
    }
    // The later case takes the place of the earlier one, so the order of first appearance is kept.
    prev = std::move(next);
  }
  cases.erase(cases.begin() + static_cast<std::ptrdiff_t>(kept), cases.end());
  return cases;
}

std::vector<std::string> globFiles(const std::string& pattern) {
  std::vector<std::string> out;
  auto dstar = pattern.find("**");
  if (dstar == std::string::npos) {
    glob_t g{};
    if (::glob(pattern.c_str(), GLOB_PERIOD, nullptr, &g) == 0) {
      for (std::size_t i = 0; i < g.gl_pathc; ++i) {
        std::string p = g.gl_pathv[i];
        std::string base = fs::path(p).filename().string();
        // GLOB_PERIOD lets wildcards match names with a leading dot, and with them these two
        // directory entries.
        if (base == "." || base == "..") continue;
        out.push_back(std::move(p));
      }
    }
    ::globfree(&g);
    return out;
  }
  std::string before = pattern.substr(0, dstar);
  std::string root = before.empty() ? "." : fs::path(before).lexically_normal().string();
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string after = pattern.substr(dstar + 2);
  after.erase(0, after.find_first_not_of("/\\") == std::string::npos
                     ? after.size()
                     : after.find_first_not_of("/\\"));
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  // A root that cannot be opened sets ec and gives an empty list; an error during the walk ends it
  // with what was found so far.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    std::string base = it->path().filename().string();
    // Only the file name is matched, at any depth below the root.
    if (::fnmatch(after.c_str(), base.c_str(), 0) != 0) continue;
    std::string rel = it->path().lexically_relative(root).string();
    out.push_back(root == "." ? rel : (fs::path(root) / rel).string());
  }
  // Directory order is unspecified; sorting makes the result repeatable, which matters because
  // later cases replace earlier ones.
  std::sort(out.begin(), out.end());
  return out;
}

Collected CollectFiles(std::string_view format, const std::string& resultsDir,
                       const std::string& resultsPath, const std::string& baseDir) {
  Collected res;
  std::vector<std::string> files;
  if (format == "trx") {
    files = globFiles((fs::path(resultsDir) / "*.trx").string());
  } else if (format == "junit") {
    files = globFiles((fs::path(resultsDir) / "*.xml").string());
    if (!resultsPath.empty()) {
      std::string p = resultsPath;
      if (!fs::path(p).is_absolute()) p = (fs::path(baseDir) / p).string();
      auto more = globFiles(p);
      files.insert(files.end(), more.begin(), more.end());
    }
  } else {
    return res;
  }
  std::vector<Case> all;
  std::set<std::string> seen;
  for (const auto& f : files) {
    if (!seen.insert(f).second) continue;
    std::string base = fs::path(f).filename().string();
    // Read in pieces: a report can be far larger than the cases it holds.
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      res.notes.push_back(
          fmt::format("Skipped {}: open: open {}: {}", base, f, std::strerror(errno)));
      continue;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    xml::Reader in = [&](char* buf, std::size_t n) -> core::Result<std::size_t> {
      for (;;) {
        ssize_t got = ::read(fd, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return core::fail(core::errorf("read {}: {}", f, std::strerror(errno)));
      }
    };
    core::Result<std::vector<Case>> parsed;
    if (format == "junit") {
      std::string stoppedBy;
      parsed = ParseJUnit(in, &stoppedBy);
      if (parsed && !stoppedBy.empty())
        res.notes.push_back(
            fmt::format("Kept the cases before an error in {}: {}", base, stoppedBy));
    } else {
      parsed = ParseTRX(in);
    }
    ::close(fd);
    if (!parsed) {
      res.notes.push_back(fmt::format("Skipped {}: {}", base, parsed.error().text()));
      continue;
    }
    if (all.empty())
      all = std::move(*parsed);
    else
      std::move(parsed->begin(), parsed->end(), std::back_inserter(all));
  }
  res.cases = mergeCases(std::move(all));
  return res;
}

}  // namespace jelbo::testagent
