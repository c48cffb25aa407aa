// The registry operations a bundle needs, so creation and push can be tested against a registry
// in memory. openRegistry gives the real one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "net/http.hpp"

namespace jelbo::bundle {

// The registry answered 404, or with MANIFEST_UNKNOWN or NAME_UNKNOWN.
inline const core::Sentinel ErrNotFound{"not found in the registry"};

struct Descriptor {
  std::string mediaType;
  std::string digest;
  std::int64_t size = 0;
  std::string artifactType;
  std::vector<std::string> urls;
  std::optional<std::string> data;  // inline content
};

// A manifest or index exactly as the registry sent it.
struct FetchedManifest {
  std::string bytes;
  std::string mediaType;
  std::string digest;  // "sha256:" of the bytes
};

// A parsed reference: `repository` is "registry/path" as the registry client names it.
struct Ref {
  std::string repository;
  std::string tag;
  std::string digest;
};

// Pieces of a blob as they arrive.
using PieceSink = std::function<core::Status(std::string_view piece)>;
// Fills at most n bytes, returns how many; 0 at the end.
using PieceSource = std::function<core::Result<std::size_t>(char* buf, std::size_t n)>;
// Opens a blob's bytes from the start; called again when a stalled upload starts over.
using PieceOpener = std::function<core::Result<PieceSource>()>;

class Registry {
 public:
  virtual ~Registry() = default;
  // A reference "registry/path:tag" or "...@digest".
  virtual core::Result<Ref> parseReference(std::string_view text) = 0;
  // A repository without tag or digest, such as a push target.
  virtual core::Result<Ref> parseRepository(std::string_view text) = 0;
  // By tag or digest, accepting OCI and Docker manifests and indexes.
  virtual core::Result<FetchedManifest> getManifest(const std::string& repository,
                                                    const std::string& tagOrDigest) = 0;
  // Streams a blob's stored bytes.
  virtual core::Status fetchBlob(const std::string& repository, const Descriptor& blob,
                                 const PieceSink& sink) = 0;
  // The referrers of a digest; ErrNotFound when the registry has no listing for it.
  virtual core::Result<std::vector<Descriptor>> referrers(const std::string& repository,
                                                          const std::string& digest) = 0;
  // Uploads a blob unless the repository has it; returns whether bytes were sent. With
  // `mountFrom` (another repository of the same registry that holds the blob) the registry is
  // asked to mount it from there first, and the bytes go up only when it declines.
  virtual core::Result<bool> pushBlob(const std::string& repository, const Descriptor& blob,
                                      const PieceOpener& open,
                                      const std::string& mountFrom = {}) = 0;
  // Puts manifest bytes unchanged under a tag or a digest. True when the registry answered
  // that it indexed the manifest's subject itself (OCI-Subject); false leaves the referrers
  // tag to the client.
  virtual core::Result<bool> putManifest(const std::string& repository,
                                         const std::string& tagOrDigest,
                                         const std::string& mediaType, std::string_view bytes) = 0;
};

struct RegistryOptions {
  core::Context ctx;
  bool plainHttp = false;
  core::Env env;  // where the user's registry logins are looked up
  std::shared_ptr<net::HttpClient> http;
  // A blob transfer with no progress for this long is abandoned and tried again; zero: never.
  std::chrono::milliseconds stallTimeout{60000};
};

// The registry client over the network, with the user's registry logins.
core::Result<std::shared_ptr<Registry>> openRegistry(const RegistryOptions& opts);

}  // namespace jelbo::bundle
