// Which Linux executable the worker puts into test containers: a named file, this very
// executable, or a published build downloaded once and cached.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "net/http.hpp"

namespace jelbo::runner {

inline const core::Sentinel ErrNotPublished{"that Linux build is not published"};

inline const std::string kDefaultDownloadBase = std::string(api::kDownloadBase) + "/cli";
inline constexpr std::size_t kChecksumLimit = 1 << 20;
inline constexpr std::size_t kArchiveLimit = std::size_t{512} << 20;

struct AgentBinaryOptions {
  std::string Flag;                       // --test-agent-binary
  std::string Arch;                       // the engine's container architecture; empty: OwnArch
  std::string Version;                    // empty or "dev": a development build
  std::string CacheDir;                   // <cache>/jelbo/test-agent
  std::string BaseURL;                    // empty: kDefaultDownloadBase
  std::string Self;                       // empty: this executable
  std::string OS;                         // empty: this system
  std::string OwnArch;                    // empty: what this program was built for
  std::shared_ptr<net::HttpClient> HTTP;  // empty: a client with a 600-second limit
};

struct AgentBinary {
  std::string Path;
  std::string Source;      // for "Test agent: %s (%s)"
  bool Dedicated = false;  // a jelbo-test-agent build, started with "run" alone
};

core::Result<AgentBinary> ResolveAgentBinary(const core::Context& ctx, AgentBinaryOptions o);

// Downloads (or takes from the cache) the published build for `arch`.
core::Result<AgentBinary> fetchLinuxBuild(const core::Context& ctx, const AgentBinaryOptions& o,
                                          const std::string& arch);
// The lower-cased digest listed for `archive`, when the list has one.
std::optional<std::string> checksumFor(const std::string& list, const std::string& archive);
// GETs `url`; 403 and 404 wrap ErrNotPublished; bodies above `limit` are refused.
core::Result<std::string> httpGet(const core::Context& ctx, net::HttpClient& http,
                                  const std::string& url, std::size_t limit);
// Writes the archive's first regular file named jelbo to `dest` (through dest + ".part").
core::Status extractBinary(const std::string& archive, const std::string& dest);
// Whether the file is an ELF executable with a program interpreter.
bool dynamicallyLinked(const std::string& path);

}  // namespace jelbo::runner
