#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "bundle/bundle.hpp"
#include "bundle/manifestdoc.hpp"
#include "core/parallel.hpp"
#include "core/strings.hpp"
#include "oci/wire.hpp"

namespace jelbo::bundle {
namespace {

// How many blobs go to the registry at once. A parent manifest still waits for all of its
// children, so the registry never holds a manifest whose blobs are missing.
constexpr std::size_t kBlobsInFlight = 4;

class Pusher {
 public:
  Pusher(const core::Context& ctx, const Archive& a, Registry& reg, Progress* progress)
      : ctx_(ctx), a_(a), reg_(reg), progress_(progress) {}

  core::Status component(const std::string& registry, const Component& c);
  // How many blobs this push handled, and how many of them the registry had already.
  int blobs() const { return blobs_.load(); }
  int alreadyThere() const { return already_.load(); }

 private:
  void say(const std::string& text) {
    if (progress_) (void)progress_->line(text);
  }
  void advance(std::int64_t n) {
    if (!progress_) return;
    std::lock_guard lock(progressMu_);
    progress_->advance(n);
  }
  core::Status tree(const std::string& repo, const std::string& reference,
                    const std::string& digest);
  core::Status collect(const std::string& repo, const ManifestDoc& doc,
                       std::vector<Descriptor>& blobs, std::set<std::string>& seen);
  core::Status blob(const std::string& repo, const Descriptor& d);
  core::Status addReferrer(const std::string& repo, const ManifestDoc& doc,
                           const std::string& mediaType, const std::string& bytes,
                           const std::string& digest);

  core::Context ctx_;
  const Archive& a_;
  Registry& reg_;
  Progress* progress_;
  std::mutex progressMu_;
  // repository "@" digest of every manifest whose children are in place.
  std::set<std::string> pushed_;
  // repository "@" digest of every blob this push has put in place or found there.
  std::set<std::string> blobsIn_;
  // core::Digest -> the first repository this push put the blob in or found it in: a later
  // repository mounts it from there instead of receiving the bytes again.
  std::mutex placedMu_;
  std::map<std::string, std::string> placed_;
  std::set<std::string> sentNow_;  // digests whose bytes this push uploaded; under placedMu_
  std::atomic<int> blobs_{0}, already_{0};
};

core::Status Pusher::component(const std::string& registry, const Component& c) {
  auto target = reg_.parseRepository(registry + "/" + c.repository);
  if (!target) return core::fail(core::wrapw(target.error(), "the registry: %w"));
  auto digest = core::parseDigest(c.digest);
  if (!digest) return core::fail(core::wrapw(digest.error(), "the digest: %w"));
  const std::string& repo = target->repository;
  const bool live = progress_ != nullptr && progress_->live();
  if (!live) say(fmt::format("{} {}:{}\n", c.kind, repo, c.tag));
  if (progress_) progress_->start(c.name);
  TRY(tree(repo, c.tag.empty() ? digest->str() : c.tag, digest->str()));
  for (const Attached& at : c.attached) {
    auto d = core::parseDigest(at.digest);
    if (!d) return core::fail(core::wrapw(d.error(), "attached {}: %w", at.digest));
    if (auto st = tree(repo, at.tag.empty() ? d->str() : at.tag, d->str()); !st)
      return core::fail(core::wrapw(st.error(), "attached {}: %w", at.digest));
  }
  if (progress_) progress_->finish();
  if (live)
    say(componentLine(fmt::format("{} {}:{}", c.kind, repo, c.tag), c.digest, c.attached.size()));
  else
    say(fmt::format("  {} and {} signatures and attestations\n", c.digest, c.attached.size()));
  return {};
}

core::Status Pusher::tree(const std::string& repo, const std::string& reference,
                          const std::string& digest) {
  if (auto e = ctx_.err()) return core::fail(*e);
  std::string bytes = TRY(a_.ReadBlob(digest));
  auto doc = parseManifestDoc(bytes);
  if (!doc) return core::fail(core::wrapw(doc.error(), "manifest {}: %w", digest));
  std::string key = repo + "@" + digest;
  if (!pushed_.contains(key)) {
    // Every blob below this manifest goes up first, several at a time; then the child
    // manifests, each after its own blobs; then this one.
    std::vector<Descriptor> blobs;
    std::set<std::string> seen;
    TRY(collect(repo, *doc, blobs, seen));
    if (progress_) {
      std::int64_t total = 0;
      for (const Descriptor& b : blobs) total += b.size;
      progress_->expect(total);
    }
    TRY(core::runBounded(blobs.size(), kBlobsInFlight,
                         [&](std::size_t i) { return blob(repo, blobs[i]); }));
    for (const Descriptor& b : blobs) blobsIn_.insert(repo + "@" + b.digest);
    if (!doc->isImage())
      for (const Descriptor& child : *doc->manifests) TRY(tree(repo, child.digest, child.digest));
  }
  std::string mediaType = doc->mediaType;
  if (mediaType.empty()) mediaType = doc->isImage() ? kOCIManifestType : kOCIIndexType;
  auto indexed = reg_.putManifest(repo, reference, mediaType, bytes);
  if (!indexed) return core::fail(core::wrapw(indexed.error(), "put manifest {}: %w", digest));
  // A registry without the referrers API finds this manifest from its subject only through
  // the subject's referrers tag.
  if (doc->subject && !*indexed) TRY(addReferrer(repo, *doc, mediaType, bytes, digest));
  pushed_.insert(key);
  return {};
}

// Adds the manifest to the index under the referrers tag of its subject (the tag "sha256-"
// and the subject's hex), keeping what the index lists already.
core::Status Pusher::addReferrer(const std::string& repo, const ManifestDoc& doc,
                                 const std::string& mediaType, const std::string& bytes,
                                 const std::string& digest) {
  using Json = nlohmann::ordered_json;
  auto subject = core::parseDigest(doc.subject->digest);
  if (!subject)
    return core::fail(core::wrapw(subject.error(), "manifest {}: the subject: %w", digest));
  const std::string tag = subject->algorithm + "-" + subject->hex;
  Json index;
  if (auto have = reg_.getManifest(repo, tag); have) {
    index = Json::parse(have->bytes, nullptr, false);
    if (!index.is_object() || !index.contains("manifests") || !index["manifests"].is_array())
      return core::fail(
          core::errorf("the referrers tag {}:{} holds something other than an index", repo, tag));
    for (const Json& m : index["manifests"])
      if (m.is_object() && m.value("digest", "") == digest) return {};
  } else if (core::is(have.error(), ErrNotFound)) {
    index = {{"schemaVersion", 2}, {"mediaType", kOCIIndexType}, {"manifests", Json::array()}};
  } else {
    return core::fail(core::wrapw(have.error(), "read the referrers tag {}: %w", tag));
  }
  Json d;
  d["mediaType"] = mediaType;
  d["digest"] = digest;
  d["size"] = bytes.size();
  std::string artifactType = doc.artifactType;
  if (artifactType.empty() && doc.config) artifactType = doc.config->mediaType;
  if (!artifactType.empty()) d["artifactType"] = artifactType;
  Json whole = Json::parse(bytes, nullptr, false);
  if (whole.is_object() && whole.contains("annotations") && whole["annotations"].is_object() &&
      !whole["annotations"].empty())
    d["annotations"] = whole["annotations"];
  index["manifests"].push_back(std::move(d));
  std::string type = index.value("mediaType", std::string(kOCIIndexType));
  if (auto put = reg_.putManifest(repo, tag, type, index.dump()); !put)
    return core::fail(core::wrapw(put.error(), "update the referrers tag {}: %w", tag));
  return {};
}

// The blobs of an image, or of every image below an index, that are not yet known to be in the
// repository, each once, in manifest order.
core::Status Pusher::collect(const std::string& repo, const ManifestDoc& doc,
                             std::vector<Descriptor>& blobs, std::set<std::string>& seen) {
  auto add = [&](const Descriptor& d) {
    if (!blobsIn_.contains(repo + "@" + d.digest) && seen.insert(d.digest).second)
      blobs.push_back(d);
  };
  if (doc.isImage()) {
    if (doc.config && !doc.config->digest.empty()) add(*doc.config);
    for (const Descriptor& l : doc.layers)
      if (l.urls.empty()) add(l);
    return {};
  }
  for (const Descriptor& child : *doc.manifests) {
    if (pushed_.contains(repo + "@" + child.digest)) continue;
    std::string bytes = TRY(a_.ReadBlob(child.digest));
    auto cd = parseManifestDoc(bytes);
    if (!cd) return core::fail(core::wrapw(cd.error(), "manifest {}: %w", child.digest));
    TRY(collect(repo, *cd, blobs, seen));
  }
  return {};
}

// Blobs move as stored: the archive's bytes go to the registry unchanged, never recompressed.
// A blob this push already placed in another repository is mounted from there.
core::Status Pusher::blob(const std::string& repo, const Descriptor& d) {
  if (auto e = ctx_.err()) return core::fail(*e);
  auto section = a_.Blob(d.digest);
  if (!section) return core::fail(core::wrapw(section.error(), "blob {}: %w", d.digest));
  Descriptor stored;
  stored.mediaType = d.mediaType;
  stored.digest = d.digest;
  stored.size = static_cast<std::int64_t>(section->size());
  std::string from;
  {
    std::lock_guard lock(placedMu_);
    if (auto it = placed_.find(d.digest); it != placed_.end() && it->second != repo)
      from = it->second;
  }
  // Progress counts each byte once, also when a stalled upload starts over.
  auto sent = std::make_shared<std::int64_t>(0);
  PieceOpener open = [&, sent]() -> core::Result<PieceSource> {
    auto src = std::make_shared<Section>(*section);
    auto pos = std::make_shared<std::int64_t>(0);
    return PieceSource([this, src, pos, sent](char* buf, std::size_t n) {
      auto k = src->read(buf, n);
      if (k) {
        *pos += static_cast<std::int64_t>(*k);
        if (*pos > *sent) {
          advance(*pos - *sent);
          *sent = *pos;
        }
      }
      return k;
    });
  };
  auto sentAny = reg_.pushBlob(repo, stored, open, from);
  if (!sentAny) return core::fail(core::wrapw(sentAny.error(), "blob {}: %w", d.digest));
  // A blob the registry already had counts as done.
  if (stored.size > *sent) advance(stored.size - *sent);
  std::lock_guard lock(placedMu_);
  placed_.emplace(d.digest, repo);
  // A blob mounted from where this push uploaded it was not there before.
  if (*sentAny) sentNow_.insert(d.digest);
  ++blobs_;
  if (!*sentAny && !sentNow_.contains(d.digest)) ++already_;
  return {};
}

std::string flow(const Pushed& p) {
  if (p.component.tag.empty())
    return fmt::format("{{repository: {}, digest: {}}}", p.ref, core::quote(p.component.digest));
  return fmt::format("{{repository: {}, tag: {}, digest: {}}}", p.ref, core::quote(p.component.tag),
                     core::quote(p.component.digest));
}

}  // namespace

core::Result<std::vector<Pushed>> Push(const core::Context& ctx, const Archive& archive,
                                       std::string_view registryHost, Registry& registry,
                                       Progress* progress) {
  std::string host(registryHost);
  while (host.ends_with('/')) host.pop_back();
  if (host.empty()) return core::fail(ErrRegistryRequired);
  // Every target is checked before the first byte moves, so a bundle that cannot be pushed
  // whole leaves nothing half-pushed behind.
  for (const Component& c : archive.manifest().components) {
    if (auto r = registry.parseRepository(host + "/" + c.repository); !r)
      return core::fail(core::wrapw(r.error(), "{}: the registry: %w", c.name));
    if (auto d = core::parseDigest(c.digest); !d)
      return core::fail(core::wrapw(d.error(), "{}: the digest: %w", c.name));
    if (!c.tag.empty() && !oci::wire::validTagName(c.tag))
      return core::fail(core::errorf("{}: the tag {} is not valid", c.name, core::quote(c.tag)));
  }
  Pusher p(ctx, archive, registry, progress);
  if (progress) progress->plan(archive.manifest().components.size());
  std::vector<Pushed> out;
  for (const Component& c : archive.manifest().components) {
    if (auto st = p.component(host, c); !st)
      return core::fail(core::wrapw(st.error(), "{}: %w", c.name));
    out.push_back({c, host + "/" + c.repository});
  }
  // A push run again after an interruption picks up where it was: say how far that was.
  if (progress != nullptr && p.alreadyThere() > 0)
    (void)progress->line(
        fmt::format("{} of {} blobs already in the registry\n", p.alreadyThere(), p.blobs()));
  return out;
}

std::string Values(const std::vector<Pushed>& pushed, std::string_view version,
                   std::string_view registryHost) {
  std::string host(registryHost);
  while (host.ends_with('/')) host.pop_back();
  auto find = [&](std::string_view name) -> const Pushed* {
    for (const Pushed& p : pushed)
      if (p.component.name == name) return &p;
    return nullptr;
  };
  std::string out;
  out += fmt::format("# Jelbo {} from the bundle pushed to {}, every image pinned by digest.\n",
                     version, host);
  out += fmt::format(
      "# helm install jelbo oci://{}/jelbo/charts/jelbo-tiny --version {} -n jelbo --values <this "
      "file>\n",
      host, version);
  out += "image:\n";
  for (const char* name : {"server", "web", "tools"})
    if (const Pushed* p = find(name)) out += fmt::format("  {}: {}\n", name, flow(*p));
  if (const Pushed* p = find("postgres"))
    out += fmt::format("postgres:\n  bundled:\n    image: {}\n", flow(*p));
  if (const Pushed* p = find("operator")) {
    out += "# Connect clusters with the operator from the same bundle:\n";
    out += fmt::format("#   jelbo cluster connect ... --image {}\n", p->pinned());
  }
  return out;
}

}  // namespace jelbo::bundle
