/*
 * Turns test output into a list of cases: JUnit XML is read as a stream, TRX as a tree, and Go
 * test events line by line. CollectFiles expands the result paths with globFiles, parses each
 * distinct path, turns files it cannot use into notes, and passes the joined cases to mergeCases,
 * where a later case replaces an earlier one with the same testId. The order of files therefore
 * decides which result survives. GoCollector works apart from this: Feed gathers state from the
 * lines and Cases turns it into the list. Messages and failure texts are shortened on both paths
 * by cutMessage and cutFailure.
 */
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
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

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

// Trims before looking for the line end, so blank lines in front do not produce an empty result.
// The text counts only when the message is blank.
std::string firstLine(std::string_view message, std::string_view text) {
  std::string_view s = trimSpace(message);
  if (s.empty()) s = trimSpace(text);
  s = s.substr(0, s.find('\n'));
  return cutMessage(s);
}

// Seconds as text to whole milliseconds; anything unreadable or negative is 0.
std::int64_t secondsToMs(std::string_view text) {
  std::string s(trimSpace(text));
  if (s.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The number must use up the whole text: "1.5s" gives 0, not 1500. ERANGE also sends values such
  // as 1e999 to 0.
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v) || v < 0) return 0;
  double ms = v * 1000;
  // Converting a double outside the range of int64 is undefined, so the bound sits just below
  // 2^63. Below it the fraction is dropped: 0.0129 seconds become 12 ms.
  if (ms >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

// Drops a namespace prefix, so that "t:Results" and "Results" compare equal. The view points into
// the document's own storage and must not outlive it.
std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  return colon == name.npos ? name : name.substr(colon + 1);
}

// A missing attribute and an empty one look the same to the caller: both give "".
const char* attr(const pugi::xml_node& n, std::string_view local) {
  for (auto a : n.attributes()) {
    std::string_view name = a.name();
    auto colon = name.find(':');
    if ((colon == name.npos ? name : name.substr(colon + 1)) == local) return a.value();
  }
  return "";
}

// Returns the first match, or a null node. pugixml lets a null node be queried like an empty one,
// so calls can be nested without checking each level.
pugi::xml_node child(const pugi::xml_node& n, std::string_view local) {
  for (auto c : n.children())
    if (c.type() == pugi::node_element && localName(c) == local) return c;
  return {};
}

// The character data directly inside an element.
std::string chardata(const pugi::xml_node& n) {
  // Plain text and CDATA sections are joined in document order; text inside nested elements is
  // left out.
  std::string out;
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

std::string_view describe(const pugi::xml_parse_result& r) {
  return r.description();
}

// Character data of one child of a test case, kept only as far as the limits need it: blanks
// in front dropped, at most `cap` bytes, and whether more than blanks follow. Runs of blanks
// between markup are not character data, as in a tree of the document.
class TextKeep {
 public:
  explicit TextKeep(std::size_t cap) : cap_(cap) {}

  void reset() {
    kept_.clear();
    pending_.clear();
    more_ = false;
  }

  // `first` opens a new run of character data, which may arrive in several pieces. Until the run
  // shows something other than blanks its pieces only wait in pending_; a CDATA run counts as text
  // from the start, even when blank.
  void add(std::string_view piece, bool first, bool cdata) {
    if (first) {
      pending_.clear();
      runHasText_ = cdata;
    }
    if (!runHasText_) {
      if (piece.find_first_not_of(" \t\r\n") == piece.npos) {
        // Blanks before the first kept text would be dropped anyway, so they are not stored. The
        // bound keeps a long blank run from using more than cap_ bytes.
        if (!kept_.empty() && pending_.size() < cap_)
          pending_.append(piece.substr(0, cap_ - pending_.size()));
        return;
      }
      runHasText_ = true;
      // The waiting blanks turn out to belong to real text and must go in before the piece. With
      // "a" kept, the pieces " " and "b" of one run give "a b".
      keep(pending_);
      pending_.clear();
    }
    keep(piece);
  }

  // The kept text with the blanks around it removed; when more followed, it is longer than
  // any limit and its end is left as is.
  std::string_view text() const { return more_ ? std::string_view(kept_) : trimSpace(kept_); }

 private:
  void keep(std::string_view s) {
    if (more_) return;
    if (kept_.empty()) {
      // For an all-blank piece find_first_not_of returns npos, which min turns into the size,
      // leaving an empty view instead of throwing.
      s = s.substr(std::min(s.size(), s.find_first_not_of(" \t\n\v\f\r")));
      if (s.empty()) return;
    }
    // kept_ never grows past cap_, so this cannot wrap around.
    std::size_t room = cap_ - kept_.size();
    if (s.size() <= room) {
      kept_.append(s);
      return;
    }
    kept_.append(s.substr(0, room));
    // Blanks beyond the cap do not count as more. With a cap of 4, "ab" and four spaces keep "ab
    // " and leave more_ false, so text() still trims to "ab"; a later "c" finds no room and sets
    // it.
    more_ = !trimSpace(s.substr(room)).empty();
  }

  std::size_t cap_;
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

// Builds the cases of a JUnit report as it is read. Cases are kept in document order with
// their suite; the suites are numbered in the order they open, which is the depth-first
// order the cases are reported in.
class JUnitReader final : public xml::Handler {
 public:
  // open_ holds one Kind for each element still open, and the parent's Kind decides what a name
  // means. A testcase counts only directly inside a suite, and a failure only directly inside a
  // case; everything below an Other stays Other.
  bool start(std::string_view qname, std::span<const xml::Attr> attrs) override {
    std::string_view local = xml::localName(qname);
    if (open_.empty()) {
      if (local != "testsuites" && local != "testsuite") {
        // Kept so that ParseJUnit can name the refused root in its error.
        wrongRoot_ = std::string(local);
        return false;
      }
      openSuite(attrs);
      return true;
    }
    Kind parent = open_.back();
    Kind kind = Kind::Other;
    if (parent == Kind::Suite) {
      if (local == "testcase") {
        openCase(attrs);
        kind = Kind::Case;
      } else if (local == "testsuite") {
        openSuite(attrs);
        // openSuite has already pushed its Kind; falling through would push a second one and put
        // end() out of step.
        return true;
      }
    } else if (parent == Kind::Case) {
      for (Slot* s : {&failure_, &error_, &skipped_}) {
        // The first element of each name wins. A second failure in the same case becomes Other, so
        // neither its message nor its text is taken.
        if (local == s->element && !s->seen) {
          s->seen = true;
          s->message = xml::attrValue(attrs, "message");
          kind = Kind::Capture;
          capture_ = s;
        }
      }
      // Earlier attempts are only counted. Their Kind stays Other, so their text is not captured.
      if (local == "flakyFailure" || local == "flakyError" || local == "rerunFailure") ++reruns_;
    }
    open_.push_back(kind);
    return true;
  }

  bool end() override {
    Kind kind = open_.back();
    open_.pop_back();
    if (kind == Kind::Suite) suites_.pop_back();
    // The enclosing suite is still on suites_ here, which closeCase needs to file the case under
    // its id.
    if (kind == Kind::Case) closeCase();
    if (kind == Kind::Capture) capture_ = nullptr;
    return true;
  }

  // True only with a Capture on top, when capture_ is set; text() relies on that, as it does not
  // test the pointer. Text in markup nested inside a failure is passed over, and capturing resumes
  // once that markup closes.
  bool wantsText() const override { return !open_.empty() && open_.back() == Kind::Capture; }

  void text(std::string_view piece, bool first, bool cdata) override {
    capture_->keep.add(piece, first, cdata);
  }

  const std::string& wrongRoot() const { return wrongRoot_; }

  // The cases read, suite by suite; a case the input ended in counts only when it is known
  // not to have passed.
  std::vector<Case> take() {
    // Without one of these three elements closeCase would call the unfinished case passed.
    if (caseOpen_ && (failure_.seen || error_.seen || skipped_.seen)) closeCase();
    std::size_t n = 0;
    for (const auto& chunk : chunks_) n += chunk.size();
    std::vector<Case> out;
    out.reserve(n);
    // Ids fall out of order when a suite has cases after a nested suite. Cases in suites 0, 1, 0
    // are reported in the order first, third, second.
    if (std::is_sorted(caseSuite_.begin(), caseSuite_.end())) {
      std::vector<std::uint32_t>().swap(caseSuite_);
      // The usual layout: moved across chunk by chunk, each freed once empty.
      for (auto& chunk : chunks_) {
        std::move(chunk.begin(), chunk.end(), std::back_inserter(out));
        // Swapping with an empty temporary releases the pages at once; clear() would keep the
        // capacity.
        Chunk().swap(chunk);
      }
    } else {
      std::vector<std::uint32_t> order(n);
      for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
      // Stability keeps the cases of one suite in document order.
      std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return caseSuite_[a] < caseSuite_[b];
      });
      // Works because every chunk but the last holds exactly kChunk cases: index 5000 is case 904
      // of chunk 1.
      for (std::uint32_t i : order) out.push_back(std::move(chunks_[i / kChunk][i % kChunk]));
    }
    chunks_.clear();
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
  static constexpr std::size_t kChunk = 4096;
  using Chunk = std::vector<Case, PageAllocator<Case>>;

  // Pushes onto both suites_ and open_; end() pops both when the Suite closes.
  void openSuite(std::span<const xml::Attr> attrs) {
    suites_.push_back({static_cast<std::uint32_t>(suiteCount_++), xml::attrValue(attrs, "name")});
    open_.push_back(Kind::Suite);
  }

  void openCase(std::span<const xml::Attr> attrs) {
    cur_ = Case{};
    cur_.suite = xml::attrValue(attrs, "classname");
    // Without a classname the case takes the name of the innermost open suite, and testId is built
    // from that, as in "suite::name".
    if (cur_.suite.empty()) cur_.suite = suites_.back().name;
    cur_.name = xml::attrValue(attrs, "name");
    cur_.testId.reserve(cur_.suite.size() + 2 + cur_.name.size());
    cur_.testId.append(cur_.suite).append("::").append(cur_.name);
    cur_.durationMs = secondsToMs(xml::attrValue(attrs, "time"));
    // The slots are reused for case after case, so what the last one left must be cleared, or its
    // failure would show up here.
    for (Slot* s : {&failure_, &error_, &skipped_}) {
      s->seen = false;
      s->message.clear();
      s->keep.reset();
    }
    reruns_ = 0;
    caseOpen_ = true;
  }

  void closeCase() {
    caseOpen_ = false;
    // A failure outranks an error, and both outrank a skip. Reruns make a case flaky only if it
    // passed in the end.
    if (failure_.seen || error_.seen) {
      Slot& s = failure_.seen ? failure_ : error_;
      cur_.status = s.status;
      cur_.message = firstLine(s.message, s.keep);
      cur_.failure = cutFailure(s.keep.text());
    } else if (skipped_.seen) {
      cur_.status = "skipped";
      cur_.message = firstLine(skipped_.message, skipped_.keep);
    } else {
      cur_.status = "passed";
      if (reruns_ > 0) {
        cur_.flaky = true;
        cur_.retries = reruns_;
      }
    }
    // A chunk is reserved at full size and never grows, so its cases are not moved again until
    // take(). The index arithmetic there depends on chunks being filled completely.
    if (chunks_.empty() || chunks_.back().size() == kChunk) {
      chunks_.emplace_back();
      chunks_.back().reserve(kChunk);
    }
    chunks_.back().push_back(std::move(cur_));
    // One entry per stored case, in step with chunks_.
    caseSuite_.push_back(suites_.back().id);
  }

  struct OpenSuite {
    std::uint32_t id;
    std::string name;
  };
  std::vector<Kind> open_;
  std::vector<OpenSuite> suites_;
  std::size_t suiteCount_ = 0;
  std::string wrongRoot_;
  Case cur_;
  bool caseOpen_ = false;
  int reruns_ = 0;
  // Enough of a text to cut it exactly, with room for the character the cut may not split.
  Slot failure_{"failure", "failed", kMaxFailure + 8};
  Slot error_{"error", "error", kMaxFailure + 8};
  // The text of a skipped case feeds only its message, so the smaller limit is enough.
  Slot skipped_{"skipped", "skipped", kMaxMessage + 8};
  Slot* capture_ = nullptr;
  std::vector<Chunk> chunks_;
  std::vector<std::uint32_t> caseSuite_;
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

// Takes the text by value because pugixml parses in place: it writes into the buffer and its nodes
// point there. The strings are copied into the cases before both go away.
core::Result<std::vector<Case>> ParseTRX(std::string xml) {
  pugi::xml_document doc;
  auto res =
      doc.load_buffer_inplace(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  if (!res)
    return core::fail(core::errorf("decode trx: {} at offset {}", describe(res), res.offset));
  pugi::xml_node root = doc.document_element();
  std::vector<Case> cases;
  for (auto results : root.children()) {
    if (results.type() != pugi::node_element || localName(results) != "Results") continue;
    for (auto r : results.children()) {
      if (r.type() != pugi::node_element || localName(r) != "UnitTestResult") continue;
      Case c;
      std::string testName = attr(r, "testName");
      c.testId = testName;
      // "Ns.Class.Test" becomes suite "Ns.Class" and name "Test". With no dot, or only a leading
      // one, the whole name serves as both.
      auto dot = testName.rfind('.');
      if (dot != std::string::npos && dot > 0) {
        c.suite = testName.substr(0, dot);
        c.name = testName.substr(dot + 1);
      } else {
        c.suite = c.name = testName;
      }
      // hh:mm:ss.fffffff
      std::string_view d = attr(r, "duration");
      std::vector<std::string_view> parts;
      // An empty duration still yields one empty part, so it fails the count below and durationMs
      // stays untouched.
      for (std::size_t start = 0;;) {
        auto colon = d.find(':', start);
        parts.push_back(d.substr(start, colon == d.npos ? d.npos : colon - start));
        if (colon == d.npos) break;
        start = colon + 1;
      }
      if (parts.size() == 3) {
        auto toInt = [](std::string_view s, long long& v) {
          std::string t(s);
          if (!t.empty() && t[0] == '+') t.erase(0, 1);
          char* end = nullptr;
          errno = 0;
          v = std::strtoll(t.c_str(), &end, 10);
          return !t.empty() && end == t.c_str() + t.size() && errno == 0;
        };
        long long h = 0, m = 0;
        std::string secText(parts[2]);
        char* end = nullptr;
        errno = 0;
        double sec = std::strtod(secText.c_str(), &end);
        if (toInt(parts[0], h) && toInt(parts[1], m) && !secText.empty() &&
            end == secText.c_str() + secText.size() && errno == 0 && std::isfinite(sec)) {
          // Summed in nanoseconds, then cut to whole milliseconds: "00:01:02.3456789" gives 62345.
          long double ns =
              (static_cast<long double>(h) * 3600 + static_cast<long double>(m) * 60) * 1e9L +
              std::trunc(static_cast<long double>(sec) * 1e9L);
          if (std::fabs(ns) < 9.2e18L) c.durationMs = static_cast<std::int64_t>(ns) / 1000000;
        }
      }
      std::string outcome = attr(r, "outcome");
      std::string lower = outcome;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "failed") {
        auto info = child(child(r, "Output"), "ErrorInfo");
        std::string msg = chardata(child(info, "Message"));
        std::string stack = chardata(child(info, "StackTrace"));
        c.status = "failed";
        c.message = firstLine(msg, "");
        // With neither message nor stack only the joining newline is left, and trimming makes the
        // failure empty.
        c.failure = cutFailure(trimSpace(msg + "\n" + stack));
      } else if (lower == "passed") {
        c.status = "passed";
      } else if (lower == "skipped" || lower == "notexecuted" || lower == "inconclusive") {
        c.status = "skipped";
      } else {
        c.status = "error";
        // Any outcome not listed above, a missing one included, is an error with the outcome's own
        // text as message.
        c.message = cutMessage(outcome);
      }
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

// Returns what to show in the log: the line itself when it is not a test event, the carried text
// for an output event, and nothing for other events. State changes only once the whole line has
// been accepted.
std::string GoCollector::Feed(std::string_view line) {
  auto shown = [&] { return std::string(line) + "\n"; };
  std::string_view t = trimSpace(line);
  if (t.empty() || t.front() != '{') return shown();
  std::string action, pkg, test, output;
  double elapsed = 0;
  try {
    auto j = nlohmann::json::parse(line);
    if (!j.is_object()) return shown();
    // Member names match without regard to case, the last one winning.
    for (auto& [key, v] : j.items()) {
      std::string k = key;
      for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto str = [&](std::string& dst) {
        // A null leaves the value as it was; any other wrong type makes the whole line count as
        // ordinary output.
        if (v.is_null()) return true;
        if (!v.is_string()) return false;
        dst = v.get<std::string>();
        return true;
      };
      bool ok = true;
      if (k == "action")
        ok = str(action);
      else if (k == "package")
        ok = str(pkg);
      else if (k == "test")
        ok = str(test);
      else if (k == "output")
        ok = str(output);
      else if (k == "elapsed") {
        if (v.is_number())
          elapsed = v.get<double>();
        else
          ok = v.is_null();
      }
      if (!ok) return shown();
    }
  } catch (const nlohmann::json::exception&) {
    return shown();
  }
  if (action.empty()) return shown();

  Entry* e = nullptr;
  if (!test.empty()) {
    std::string key = pkg + "::" + test;
    // The first event of a test creates its entry and fixes its place in order_; later events find
    // the same entry.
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
    double ms = elapsed * 1000;
    e->c.durationMs =
        std::isfinite(ms) && ms > -9.2e18 && ms < 9.2e18 ? static_cast<std::int64_t>(ms) : 0;
    if (action == "pass") {
      e->c.status = "passed";
    } else if (action == "skip") {
      e->c.status = "skipped";
    } else {
      e->c.status = "failed";
      e->c.failure = cutFailure(trimSpace(e->output));
      // The first line that is not a test framework marker states the failure.
      std::string_view rest = e->output;
      e->c.message.clear();
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view l = rest.substr(0, nl);
        rest = nl == rest.npos ? std::string_view{} : rest.substr(nl + 1);
        // An overlong line ends the search and leaves the message empty; the failure text is
        // already set.
        if (l.size() > 65536) break;
        std::string_view tl = trimSpace(l);
        if (tl.empty() || l.starts_with("=== ") || l.starts_with("--- ")) continue;
        e->c.message = cutMessage(tl);
        break;
      }
    }
    return {};
  }
  // A fail event without a test name concerns the package; Cases decides later whether it needs a
  // case of its own.
  if (action == "fail") {
    failedPackages_.insert(pkg);
    return {};
  }
  if (action == "output") {
    // The size is tested before appending, so the last piece can pass the limit, which lets
    // cutFailure see that the text was too long. Later output is still returned for showing.
    if (e && e->output.size() < kMaxFailure) e->output += output;
    return output;
  }
  return {};
}

std::vector<Case> GoCollector::Cases() const {
  std::vector<Case> out;
  for (const auto& key : order_) {
    Case c = tests_.at(key).c;
    // Events were seen for this test, but no pass, skip or fail.
    if (c.status.empty()) {
      c.status = "error";
      c.message = "Test did not report a result (killed or timed out?)";
    }
    out.push_back(std::move(c));
  }
  // Remembers where the real tests end, so the search below does not run over package cases added
  // in this loop.
  std::size_t tests = out.size();
  for (const auto& pkg : failedPackages_) {
    bool hasFailed =
        std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(tests),
                    [&](const Case& c) { return c.suite == pkg && c.status == "failed"; });
    // A failed test already explains the package's failure. Tests with status "error" do not
    // count, so the package case is then added too.
    if (hasFailed) continue;
    Case c;
    c.testId = pkg + "::(package)";
    c.suite = pkg;
    c.name = "(package)";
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
    // Other formats have no files to collect and give an empty result, without a note.
    return res;
  }
  std::vector<Case> all;
  std::set<std::string> seen;
  for (const auto& f : files) {
    // resultsPath may match files already found in resultsDir. Reading one twice would merge its
    // cases with themselves.
    if (!seen.insert(f).second) continue;
    std::string base = fs::path(f).filename().string();
    core::Result<std::vector<Case>> parsed;
    if (format == "junit") {
      // Read in pieces: a report can be far larger than the cases it holds.
      int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        res.notes.push_back(
            fmt::format("Skipped {}: open: open {}: {}", base, f, std::strerror(errno)));
        continue;
      }
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      std::string stoppedBy;
      parsed = ParseJUnit(
          [&](char* buf, std::size_t n) -> core::Result<std::size_t> {
            for (;;) {
              ssize_t got = ::read(fd, buf, n);
              if (got >= 0) return static_cast<std::size_t>(got);
              // A read interrupted by a signal is simply repeated; a result of 0 is passed on as
              // the end of the file.
              if (errno != EINTR)
                return core::fail(core::errorf("read {}: {}", f, std::strerror(errno)));
            }
          },
          &stoppedBy);
      ::close(fd);
      if (parsed && !stoppedBy.empty())
        res.notes.push_back(
            fmt::format("Kept the cases before an error in {}: {}", base, stoppedBy));
    } else {
      std::ifstream in(f, std::ios::binary);
      if (!in) {
        res.notes.push_back(
            fmt::format("Skipped {}: open: open {}: {}", base, f, std::strerror(errno)));
        continue;
      }
      std::string data;
      data.assign(std::istreambuf_iterator<char>(in), {});
      if (in.bad()) {
        res.notes.push_back(
            fmt::format("Skipped {}: decode trx: read {}: {}", base, f, std::strerror(errno)));
        continue;
      }
      parsed = ParseTRX(std::move(data));
    }
    // One unusable file costs a note, not the cases of the others.
    if (!parsed) {
      res.notes.push_back(fmt::format("Skipped {}: {}", base, parsed.error().text()));
      continue;
    }
    if (all.empty())
      all = std::move(*parsed);
    else
      std::move(parsed->begin(), parsed->end(), std::back_inserter(all));
  }
  // Merging across files joins reruns written to separate reports: failed in a.xml and passed in
  // b.xml becomes one flaky case.
  res.cases = mergeCases(std::move(all));
  return res;
}

}  // namespace jelbo::testagent
