// A client of container registries speaking the OCI distribution protocol: references, the user's
// registry logins, manifests, blobs, referrers and uploads.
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
#include "core/error.hpp"
#include "net/http.hpp"

namespace jelbo::oci {

// The registry answered 404, or with the error code MANIFEST_UNKNOWN, BLOB_UNKNOWN or
// NAME_UNKNOWN.
inline const core::Sentinel ErrNotFound{"not found in the registry"};
// What came back does not hash to the digest it was asked for (or announced).
inline const core::Sentinel ErrDigestMismatch{"the content does not match its digest"};
// A blob transfer made no progress for the stall limit, every time it was tried.
inline const core::Sentinel ErrStalled{"the transfer made no progress"};

inline constexpr const char* kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kOCIIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr const char* kDockerManifest =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr const char* kDockerManifestList =
    "application/vnd.docker.distribution.manifest.list.v2+json";

struct ParseOptions {
  bool plainHttp = false;  // --plain-http: speak HTTP, not HTTPS, to the registry
};

// registry[:port]/path[:tag][@digest]. A name without a registry host gets the public image
// registry's rules (docker.io, library/ for single-element paths), as container tools do.
struct Reference {
  std::string registry;    // host[:port] as given ("docker.io" for the default)
  std::string repository;  // path below the registry
  std::string tag;         // empty when only a digest or nothing was given
  std::string digest;      // "sha256:..." or empty
  bool plainHttp = false;

  // registry "/" repository
  std::string repositoryName() const;
  // The tag, else the digest, else "latest" (as container tools assume for a bare name): what
  // goes after /manifests/ when putting a manifest. Fetches prefer the digest when both are set.
  std::string identifier() const;
  // registry "/" repository, then ":" tag and/or "@" digest as set.
  std::string str() const;
  // The same repository with another tag (and no digest) or another digest (and no tag).
  Reference withTag(std::string tag) const;
  Reference withDigest(std::string digest) const;
};
core::Result<Reference> parseReference(std::string_view text, const ParseOptions& opts = {});
// A repository without tag or digest: "registry/path" (used for push targets).
core::Result<Reference> parseRepository(std::string_view text, const ParseOptions& opts = {});

// A content descriptor as it appears in manifests, indexes and referrer listings.
struct Descriptor {
  std::string mediaType;
  std::string digest;
  std::int64_t size = 0;
  std::string artifactType;
  std::vector<std::string> urls;
  std::optional<std::string> data;  // inline content, decoded from base64
  std::vector<std::pair<std::string, std::string>> annotations;
};

// A manifest (or index) exactly as the registry sent it.
struct Manifest {
  std::string bytes;
  std::string mediaType;  // the answer's Content-Type, else the document's mediaType
  std::string digest;     // "sha256:" of the bytes, checked against what was asked or announced
};

// Where to find the user's registry logins; empty fields mean the usual places
// (~/.docker/config.json with auths, credsStore, credHelpers; $REGISTRY_AUTH_FILE,
// $XDG_RUNTIME_DIR/containers/auth.json, ~/.config/containers/auth.json).
struct Keychain {
  std::string dockerConfig;  // a config.json path, or empty
  std::string authFile;      // a containers auth.json path, or empty
  std::string home;          // empty: $HOME
  // Lookup of environment variables (REGISTRY_AUTH_FILE, XDG_RUNTIME_DIR, DOCKER_CONFIG, HOME);
  // empty: the process environment.
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

struct Credentials {
  std::string username;
  std::string password;       // or an identity token when username is "<token>"
  std::string identityToken;  // a refresh token from a credential helper
  bool empty() const { return username.empty() && password.empty() && identityToken.empty(); }
};
// The login for a registry host, or empty credentials when there is none.
core::Result<Credentials> resolveCredentials(const Keychain& keychain, std::string_view registry);

// What every operation needs: cancellation, the HTTP transport and the logins.
struct Options {
  core::Context ctx;
  std::shared_ptr<net::HttpClient> http;  // empty: a real client
  Keychain keychain;
  std::string userAgent = "jelbo";
  // Blob uploads larger than this go in PATCH chunks of this size; zero: one PUT per blob.
  std::uint64_t chunkSize = 0;
  // A blob transfer that moves no byte for this long is abandoned and tried again (a download
  // resumes where it stopped when the registry serves ranges); zero: never.
  std::chrono::milliseconds stallTimeout{60000};
  // How many times a stalled blob transfer is tried again before the operation fails.
  int stallRetries = 3;
};

// Pieces of a blob as they arrive.
using Sink = std::function<core::Status(std::string_view piece)>;
// Fills at most n bytes, returns how many, 0 at the end.
using Source = std::function<core::Result<std::size_t>(char* buf, std::size_t n)>;
// Opens the blob's bytes from the start; called again when a stalled upload is tried again.
using SourceOpener = std::function<core::Result<Source>()>;

// What the registry said to a manifest upload.
struct ManifestPut {
  // The OCI-Subject header: the digest of the subject when the registry indexes referrers
  // itself; empty when the client must keep the referrers tag up to date.
  std::string subject;
};

// A registry client. Thread-safe: several blobs may be in flight at once from different threads.
// Tokens are cached per registry and scope; 401 answers with a Bearer or Basic challenge are
// answered once with the login, or anonymously when there is none.
class Client {
 public:
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // By tag or digest, accepting OCI and Docker manifests and indexes. A digest reference is
  // checked against the bytes; a tag answer against the Docker-Content-Digest header when sent.
  // Names that are not valid references (a tag or repository with "..", say) are refused before
  // anything is sent, here and in every other operation.
  core::Result<Manifest> getManifest(const Reference& ref);
  // Whether the manifest exists, and its descriptor (HEAD).
  core::Result<std::optional<Descriptor>> headManifest(const Reference& ref);
  // Streams a blob's stored bytes to `sink`, checking size and digest on the fly (the error
  // after the last piece wraps ErrDigestMismatch). Redirects to blob storage are followed
  // without the registry's credentials.
  core::Status fetchBlob(const Reference& repo, const Descriptor& blob, const Sink& sink);
  // Reads a small blob whole (at most `limit` bytes).
  core::Result<std::string> readBlob(const Reference& repo, const Descriptor& blob,
                                     std::size_t limit);
  // The referrers of a digest: the referrers API, falling back to the referrers tag
  // (sha256-<hex>) where the registry lacks it. Not found: an empty list.
  core::Result<std::vector<Descriptor>> referrers(const Reference& repo, std::string_view digest,
                                                  std::string_view artifactType = {});

  // Uploads a blob unless the repository has it already (HEAD first); tries a cross-repository
  // mount from `mountFrom` (a repository of the same registry) when given; streams from
  // `source`, monolithic or in chunks. Returns whether bytes were sent.
  // A stalled upload is started again from a fresh source of `open`; one from a single
  // `source` cannot be, and fails.
  core::Result<bool> pushBlob(const Reference& repo, const Descriptor& blob, const Source& source,
                              std::string_view mountFrom = {});
  core::Result<bool> pushBlob(const Reference& repo, const Descriptor& blob,
                              const SourceOpener& open, std::string_view mountFrom = {});
  // Puts manifest bytes unchanged under the reference's tag or digest.
  core::Result<ManifestPut> putManifest(const Reference& ref, std::string_view mediaType,
                                        std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace jelbo::oci
