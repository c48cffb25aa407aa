// Offline bundles: copying a release from its registry into one archive, loading an archive into
// a private registry, and the values file that points the charts at it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/archive.hpp"
#include "bundle/registry.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace jelbo::bundle {

inline const core::Sentinel ErrSourceRequired{"a source registry and a version are required"};
inline const core::Sentinel ErrNeedsTag{"the image needs a tag"};
inline const core::Sentinel ErrRegistryRequired{"a registry is required"};

// Where long work reports itself. line() carries the documented progress text; the byte counts
// feed a live display where there is one, and are dropped otherwise.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual core::Status line(std::string_view text) = 0;
  // A new unit of work (a component, a file); its byte counts start from zero.
  virtual void start(std::string_view /*name*/) {}
  // More bytes became known as part of the current unit.
  virtual void expect(std::int64_t /*bytes*/) {}
  virtual void advance(std::int64_t /*bytes*/) {}
  // The current unit is over; a live display is cleared.
  virtual void finish() {}
  // How many units the whole copy has, so a live display can say how far it is.
  virtual void plan(std::size_t /*units*/) {}
  // Whether a person watches it live (a terminal): each component then gets one short line,
  // written once it is done, instead of the lines a log keeps.
  virtual bool live() const { return false; }
};

// The line a live display keeps for a finished component: what it is, its digest cut to 12 hex
// digits, and how many signatures and attestations came with it when there are any.
std::string componentLine(std::string_view what, std::string_view digest, std::size_t attached);

// The progress text only, line by line.
std::unique_ptr<Progress> plainProgress(std::ostream& out);
// The progress text, with a status line under it that redraws in place: the current unit, its
// bytes done and known, the rate and the time left. `width` is the terminal's, 0 if unknown.
std::unique_ptr<Progress> terminalProgress(
    std::ostream& out, int width,
    std::function<std::chrono::steady_clock::time_point()> now = nullptr);

// The release's components, and the Postgres image when one is given.
core::Result<std::vector<Component>> ReleaseComponents(std::string_view sourceNamespace,
                                                       std::string_view version,
                                                       std::string_view postgresImage);

struct ToolchainFileInput {
  ToolchainFile file;
  std::function<core::Result<ByteReader>()> open;  // the reader closes what it opened when dropped
};

// Agent software gathered before a bundle is created.
struct ToolchainInput {
  std::string manifest;   // the signed agent manifest, bytes as verified
  std::string signature;  // its signature, bytes as verified
  std::vector<ToolchainFileInput> files;
};

// Writes a whole bundle of `components` (and the agent software, when given) to `out`.
core::Result<BundleManifest> Create(const core::Context& ctx, std::string_view version,
                                    std::vector<Component> components, ArchiveFile& out,
                                    Registry& registry, Progress* progress,
                                    const ToolchainInput* toolchains);

struct Pushed {
  Component component;
  std::string ref;  // registry "/" repository
  std::string pinned() const {
    return ref + (component.tag.empty() ? "" : ":" + component.tag) + "@" + component.digest;
  }
};

// Loads every component of the bundle into `registryHost` (host, optional port and path prefix).
core::Result<std::vector<Pushed>> Push(const core::Context& ctx, const Archive& archive,
                                       std::string_view registryHost, Registry& registry,
                                       Progress* progress);

// The Helm values text for a pushed bundle.
std::string Values(const std::vector<Pushed>& pushed, std::string_view version,
                   std::string_view registryHost);

}  // namespace jelbo::bundle
