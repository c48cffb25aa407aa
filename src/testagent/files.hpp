// Test files written before the command runs, and artifacts offered and uploaded after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "testagent/report.hpp"

namespace jelbo::testagent {

inline const core::Sentinel ErrPathEscapes{"test file path escapes the tests directory"};

inline constexpr std::size_t kMaxArtifacts = 200;
inline constexpr std::int64_t kMaxArtifactBytes = 512LL << 20;

// Writes the files below testsDir, refusing any path that leaves it; stops at the first error.
core::Status WriteFiles(const std::string& testsDir, const std::vector<File>& files);

// An artifact pattern: "**/" any leading path elements, "**" anything, "*" and "?" within one
// path element; everything else literal. Matches whole relative paths.
class ArtifactPattern {
 public:
  explicit ArtifactPattern(std::string_view pattern);
  bool match(std::string_view path) const;

 private:
  enum class Tok : char { Lit, Star, Quest, AnyDirs, Any };
  struct Item {
    Tok tok;
    char c;
  };
  std::vector<Item> items_;
};

// The regular files below dir matching any pattern: sorted, at most kMaxArtifacts, none larger
// than kMaxArtifactBytes.
std::vector<ArtifactFile> CollectArtifacts(const std::string& dir,
                                           const std::vector<std::string>& patterns);

// Collects, offers and uploads the artifacts, writing progress lines to the log.
void KeepArtifacts(const core::Context& ctx, Client& c, Logs& logs, const std::string& dir,
                   const std::vector<std::string>& patterns);

// The MIME type for a file name's extension, or empty.
std::string contentTypeFor(std::string_view name);

}  // namespace jelbo::testagent
