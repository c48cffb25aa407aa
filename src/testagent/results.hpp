// Test result parsers: JUnit XML, TRX and the Go test JSON event stream, turned into result
// cases, plus the collection and merging of result files.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "testagent/results_xml.hpp"

namespace jelbo::testagent {

// One test result as sent to the platform.
struct Case {
  std::string testId;
  std::string suite;
  std::string name;
  std::string status;  // "passed", "failed", "error" or "skipped"
  std::int64_t durationMs = 0;
  std::string message;
  std::string failure;
  bool flaky = false;
  int retries = 0;
  bool operator==(const Case&) const = default;
};

// Size limits of the texts of a case.
inline constexpr std::size_t kMaxFailure = 61440;
inline constexpr std::size_t kMaxMessage = 500;

// A failure text cut to kMaxFailure bytes with a marker.
std::string cutFailure(std::string_view s);
// A message cut to kMaxMessage bytes with an ellipsis.
std::string cutMessage(std::string_view s);

// Cases of a JUnit XML document read piece by piece from `in`; a document cut short yields the
// cases read before the cut. So does a syntax error after the root element, which goes to
// *stoppedBy when given.
core::Result<std::vector<Case>> ParseJUnit(const xml::Reader& in, std::string* stoppedBy = nullptr);
// Cases of a JUnit XML document held in memory.
core::Result<std::vector<Case>> ParseJUnit(std::string_view xml);
// Cases of a TRX document read piece by piece from `in`.
core::Result<std::vector<Case>> ParseTRX(const xml::Reader& in);
// Cases of a TRX document held in memory.
core::Result<std::vector<Case>> ParseTRX(std::string_view xml);

// Reads the Go test JSON events of a command's standard output line by line.
class GoCollector {
 public:
  // Takes one output line (without its line break) and returns the text to show in the log.
  std::string Feed(std::string_view line);
  // The cases seen so far, with unfinished tests and failed packages as errors.
  std::vector<Case> Cases() const;
  // Counts a line too long to be read as an event (it was shown as it is).
  void Unread() { ++unread_; }
  int unread() const { return unread_; }

 private:
  struct Entry {
    Case c;
    std::string output;
  };
  // Reads a line that is not an event: the compiler's output for a package, and the line
  // that says a package could not be built.
  void plainLine(std::string_view line);

  std::map<std::string, Entry> tests_;
  std::vector<std::string> order_;
  std::set<std::string> failedPackages_;
  // Packages that could not be built or set up, with what the build said about them.
  std::map<std::string, std::string> brokenPackages_;
  // The compiler's output per package, as far as it reaches this stream ("# pkg" and the lines
  // after it), and the package whose lines come now.
  std::map<std::string, std::string> buildOutput_;
  std::string building_;
  std::size_t buildBytes_ = 0;
  int unread_ = 0;
};

// Later cases with the same testId replace earlier ones in place; a pass after a failure is
// flaky.
std::vector<Case> mergeCases(std::vector<Case> cases);

struct Collected {
  std::vector<Case> cases;
  std::vector<std::string> notes;
};

// Parses every result file of the format found in resultsDir (and, for JUnit, at resultsPath,
// relative to baseDir); files that cannot be read or parsed become notes.
Collected CollectFiles(std::string_view format, const std::string& resultsDir,
                       const std::string& resultsPath, const std::string& baseDir);

// Files matching a result file pattern: a file name pattern, or a root followed by "**" and a
// base-name pattern matched anywhere below the root.
std::vector<std::string> globFiles(const std::string& pattern);

}  // namespace jelbo::testagent
