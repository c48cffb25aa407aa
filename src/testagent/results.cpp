#include "testagent/results.hpp"

#include <fnmatch.h>
#include <glob.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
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
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut == 0 ? limit : cut;
}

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
  if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v) || v < 0) return 0;
  double ms = v * 1000;
  if (ms >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  return colon == name.npos ? name : name.substr(colon + 1);
}

const char* attr(const pugi::xml_node& n, std::string_view local) {
  for (auto a : n.attributes()) {
    std::string_view name = a.name();
    auto colon = name.find(':');
    if ((colon == name.npos ? name : name.substr(colon + 1)) == local) return a.value();
  }
  return "";
}

pugi::xml_node child(const pugi::xml_node& n, std::string_view local) {
  for (auto c : n.children())
    if (c.type() == pugi::node_element && localName(c) == local) return c;
  return {};
}

// The character data directly inside an element.
std::string chardata(const pugi::xml_node& n) {
  std::string out;
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

std::string_view describe(const pugi::xml_parse_result& r) {
  return r.description();
}

struct JUnitWalk {
  std::vector<Case> cases;
  // The last test case in document order (the only one a cut can have left incomplete).
  std::ptrdiff_t lastOffset = -1;
  std::size_t lastIndex = 0;
  std::string lastName;
};

void walkSuite(const pugi::xml_node& suite, JUnitWalk& w) {
  std::string suiteName = attr(suite, "name");
  for (auto tc : suite.children()) {
    if (tc.type() != pugi::node_element || localName(tc) != "testcase") continue;
    Case c;
    c.suite = attr(tc, "classname");
    if (c.suite.empty()) c.suite = suiteName;
    c.name = attr(tc, "name");
    c.testId = c.suite + "::" + c.name;
    c.durationMs = secondsToMs(attr(tc, "time"));
    if (auto f = child(tc, "failure")) {
      c.status = "failed";
      c.message = firstLine(attr(f, "message"), chardata(f));
      c.failure = cutFailure(trimSpace(chardata(f)));
    } else if (auto e = child(tc, "error")) {
      c.status = "error";
      c.message = firstLine(attr(e, "message"), chardata(e));
      c.failure = cutFailure(trimSpace(chardata(e)));
    } else if (auto s = child(tc, "skipped")) {
      c.status = "skipped";
      c.message = firstLine(attr(s, "message"), chardata(s));
    } else {
      c.status = "passed";
      int reruns = 0;
      for (auto r : tc.children()) {
        auto ln = localName(r);
        if (r.type() == pugi::node_element &&
            (ln == "flakyFailure" || ln == "flakyError" || ln == "rerunFailure"))
          ++reruns;
      }
      if (reruns > 0) {
        c.flaky = true;
        c.retries = reruns;
      }
    }
    if (tc.offset_debug() > w.lastOffset) {
      w.lastOffset = tc.offset_debug();
      w.lastIndex = w.cases.size();
      w.lastName = tc.name();
    }
    w.cases.push_back(std::move(c));
  }
  for (auto s : suite.children())
    if (s.type() == pugi::node_element && localName(s) == "testsuite") walkSuite(s, w);
}

// Whether the test case element starting at `offset` (its name) was closed in `text`.
bool elementClosed(std::string_view text, std::size_t offset, std::string_view qname) {
  char quote = 0;
  for (std::size_t i = offset; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      if (text[i - 1] == '/') return true;
      return text.find("</" + std::string(qname), i) != text.npos;
    }
  }
  return false;
}

}  // namespace

std::string cutFailure(std::string_view s) {
  if (s.size() <= kMaxFailure) return std::string(s);
  return std::string(s.substr(0, utf8Cut(s, kMaxFailure))) + "\n\u2026 (truncated)";
}

std::string cutMessage(std::string_view s) {
  if (s.size() <= kMaxMessage) return std::string(s);
  return std::string(s.substr(0, utf8Cut(s, kMaxMessage))) + "\u2026";
}

core::Result<std::vector<Case>> ParseJUnit(std::string xml) {
  // The in-place parse overwrites the text; the end is kept to judge a report cut short.
  constexpr std::size_t kTail = 1 << 20;
  std::size_t tailStart = xml.size() > kTail ? xml.size() - kTail : 0;
  std::string tail = xml.substr(tailStart);
  pugi::xml_document doc;
  // Parsed in place: the text is the largest part of the memory a big report needs.
  auto res =
      doc.load_buffer_inplace(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  pugi::xml_node root = doc.document_element();
  if (!root) {
    if (res || res.status == pugi::status_no_document_element) return std::vector<Case>{};
    return core::fail(core::errorf("read junit: {} at offset {}", describe(res), res.offset));
  }
  std::string_view rootName = localName(root);
  if (rootName != "testsuites" && rootName != "testsuite")
    return core::fail(core::errorf("not a JUnit report (root <{}>)", rootName));
  JUnitWalk w;
  walkSuite(root, w);
  // A report cut short (a test run killed while writing it) keeps what it has; its last test
  // case counts only when it was closed or already says it did not pass.
  if (!res && w.lastOffset >= 0 && w.cases[w.lastIndex].status == "passed") {
    auto off = static_cast<std::size_t>(w.lastOffset);
    bool closed = off < tailStart || elementClosed(tail, off - tailStart, w.lastName);
    if (!closed) w.cases.erase(w.cases.begin() + static_cast<std::ptrdiff_t>(w.lastIndex));
  }
  return std::move(w.cases);
}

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
        c.failure = cutFailure(trimSpace(msg + "\n" + stack));
      } else if (lower == "passed") {
        c.status = "passed";
      } else if (lower == "skipped" || lower == "notexecuted" || lower == "inconclusive") {
        c.status = "skipped";
      } else {
        c.status = "error";
        c.message = cutMessage(outcome);
      }
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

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
        if (l.size() > 65536) break;
        std::string_view tl = trimSpace(l);
        if (tl.empty() || l.starts_with("=== ") || l.starts_with("--- ")) continue;
        e->c.message = cutMessage(tl);
        break;
      }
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
    Case c = tests_.at(key).c;
    if (c.status.empty()) {
      c.status = "error";
      c.message = "Test did not report a result (killed or timed out?)";
    }
    out.push_back(std::move(c));
  }
  std::size_t tests = out.size();
  for (const auto& pkg : failedPackages_) {
    bool hasFailed =
        std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(tests),
                    [&](const Case& c) { return c.suite == pkg && c.status == "failed"; });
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
  std::vector<Case> out;
  out.reserve(cases.size());
  std::unordered_map<std::string, std::size_t> at;
  at.reserve(cases.size());
  for (Case& c : cases) {
    auto it = at.find(c.testId);
    if (it == at.end()) {
      at.emplace(c.testId, out.size());
      out.push_back(std::move(c));
      continue;
    }
    Case& prev = out[it->second];
    Case next = std::move(c);
    if (next.status == "passed" && (prev.status == "failed" || prev.status == "error")) {
      next.flaky = true;
      next.retries = prev.retries + 1;
    }
    prev = std::move(next);
  }
  return out;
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
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    std::string base = it->path().filename().string();
    if (::fnmatch(after.c_str(), base.c_str(), 0) != 0) continue;
    std::string rel = it->path().lexically_relative(root).string();
    out.push_back(root == "." ? rel : (fs::path(root) / rel).string());
  }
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
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      res.notes.push_back(
          fmt::format("Skipped {}: open: open {}: {}", base, f, std::strerror(errno)));
      continue;
    }
    std::string data;
    in.seekg(0, std::ios::end);
    auto size = in.tellg();
    in.seekg(0);
    if (size > 0) data.reserve(static_cast<std::size_t>(size));
    data.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) {
      res.notes.push_back(fmt::format("Skipped {}: {}: read {}: {}", base,
                                      format == "junit" ? "read junit" : "decode trx", f,
                                      std::strerror(errno)));
      continue;
    }
    auto parsed = format == "junit" ? ParseJUnit(std::move(data)) : ParseTRX(std::move(data));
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
