/*
 * Implements the bundle's Registry on top of the OCI client. Its calls parse the repository name
 * they are given, convert descriptors to the client's type and pass the client's errors through
 * translate, so callers can test for the bundle's own ErrNotFound. Names travel as plain strings:
 * parseReference and parseRepository hand out repositoryName, and the other methods parse such a
 * name again under the same options.
 */
#include <memory>

#include "bundle/registry.hpp"
#include "oci/registry.hpp"

namespace jelbo::bundle {
namespace {

// Keeps the client's error text and adds the bundle's not-found identity where the client
// reports one.
core::Error translate(const core::Error& e) {
  // Pusher::addReferrer depends on this to tell a referrers tag that doesn't exist yet from a read
  // that failed.
  if (core::is(e, oci::ErrNotFound))
    return core::Error::wrapping(e.text(), {e}).withSentinel(ErrNotFound);
  return e;
}

oci::Descriptor toOCI(const Descriptor& d) {
  oci::Descriptor o;
  o.mediaType = d.mediaType;
  o.digest = d.digest;
  o.size = d.size;
  o.artifactType = d.artifactType;
  o.urls = d.urls;
  o.data = d.data;
  return o;
}

class OCIRegistry : public Registry {
 public:
  OCIRegistry(oci::Options opts, oci::ParseOptions parse)
      : client_(std::move(opts)), parse_(parse) {}

  core::Result<Ref> parseReference(std::string_view text) override {
    auto r = oci::parseReference(text, parse_);
    // Parse errors go back as they are, since the client has not been asked and there is no
    // not-found answer to translate.
    if (!r) return core::fail(r.error());
    return Ref{r->repositoryName(), r->tag, r->digest};
  }
  core::Result<Ref> parseRepository(std::string_view text) override {
    auto r = oci::parseRepository(text, parse_);
    if (!r) return core::fail(r.error());
    return Ref{r->repositoryName(), {}, {}};
  }
  core::Result<FetchedManifest> getManifest(const std::string& repository,
                                            const std::string& tagOrDigest) override {
    auto ref = at(repository, tagOrDigest);
    if (!ref) return core::fail(ref.error());
    auto m = client_.getManifest(*ref);
    if (!m) return core::fail(translate(m.error()));
    return FetchedManifest{std::move(m->bytes), std::move(m->mediaType), std::move(m->digest)};
  }
  core::Status fetchBlob(const std::string& repository, const Descriptor& blob,
                         const PieceSink& sink) override {
    auto repo = oci::parseRepository(repository, parse_);
    if (!repo) return core::fail(repo.error());
    auto st = client_.fetchBlob(*repo, toOCI(blob), sink);
    if (!st) return core::fail(translate(st.error()));
    return {};
  }
  core::Result<std::vector<Descriptor>> referrers(const std::string& repository,
                                                  const std::string& digest) override {
    auto repo = oci::parseRepository(repository, parse_);
    if (!repo) return core::fail(repo.error());
    auto list = client_.referrers(*repo, digest);
    if (!list) return core::fail(translate(list.error()));
    std::vector<Descriptor> out;
    // The values are matched to Descriptor's fields by position, so their order must follow its
    // declaration.
    for (const oci::Descriptor& d : *list)
      out.push_back({d.mediaType, d.digest, d.size, d.artifactType, d.urls, d.data});
    return out;
  }
  core::Result<bool> pushBlob(const std::string& repository, const Descriptor& blob,
                              const PieceOpener& open, const std::string& mountFrom) override {
    auto repo = oci::parseRepository(repository, parse_);
    if (!repo) return core::fail(repo.error());
    // Adapts the caller's opener to the client's Source type. It holds open by reference, so it is
    // valid only during this call; each run opens the blob from its first byte, which a restarted
    // upload needs.
    oci::SourceOpener opener = [&open]() -> core::Result<oci::Source> { return open(); };
    auto sent = client_.pushBlob(*repo, toOCI(blob), opener, mountFrom);
    if (!sent) return core::fail(translate(sent.error()));
    return *sent;
  }
  core::Result<bool> putManifest(const std::string& repository, const std::string& tagOrDigest,
                                 const std::string& mediaType, std::string_view bytes) override {
    auto ref = at(repository, tagOrDigest);
    if (!ref) return core::fail(ref.error());
    auto put = client_.putManifest(*ref, mediaType, bytes);
    if (!put) return core::fail(translate(put.error()));
    // A non-empty subject means the registry indexed the manifest's subject itself. On false,
    // Pusher::tree updates the referrers tag for a manifest that names a subject.
    return !put->subject.empty();
  }

 private:
  core::Result<oci::Reference> at(const std::string& repository, const std::string& tagOrDigest) {
    auto repo = oci::parseRepository(repository, parse_);
    if (!repo) return core::fail(repo.error());
    // The colon decides: "sha256:ab12" is taken as a digest, while a referrers tag such as
    // "sha256-ab12" goes through as a tag.
    return tagOrDigest.starts_with("sha256:") ? repo->withDigest(tagOrDigest)
                                              : repo->withTag(tagOrDigest);
  }

  oci::Client client_;
  oci::ParseOptions parse_;
};

}  // namespace

core::Result<std::shared_ptr<Registry>> openRegistry(const RegistryOptions& opts) {
  oci::Options o;
  o.ctx = opts.ctx;
  o.http = opts.http;
  // Registry logins are looked up through the environment the caller passed in.
  o.keychain.getenv = opts.env;
  o.stallTimeout = opts.stallTimeout;
  oci::ParseOptions parse;
  parse.plainHttp = opts.plainHttp;
  return std::shared_ptr<Registry>(std::make_shared<OCIRegistry>(std::move(o), parse));
}

}  // namespace jelbo::bundle
