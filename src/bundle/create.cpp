/*
 * Turns a list of components into one bundle archive. For each component the manifest is resolved
 * in the registry, its tree of child manifests and blobs is written, and then whatever is attached
 * to it; the agent software and the closing index files come last. ReleaseComponents only builds
 * the list, while Create drives a single Creator, whose finish must come after everything else
 * because it writes out the descriptors collected on the way. Within a tree, layOut fixes the
 * archive entries one by one and fetch then fills them, up to four at a time. All steps share one
 * writer and its set of written digests, so content common to two components is stored once.
 */
#include <mutex>

#include <nlohmann/json.hpp>

#include "bundle/bundle.hpp"
#include "bundle/manifestdoc.hpp"
#include "core/parallel.hpp"
#include "core/strings.hpp"
#include "oci/registry.hpp"

namespace jelbo::bundle {
namespace {

// How many blobs are fetched at once. Their entries are laid out in the archive beforehand, in
// manifest order, so the archive is the same whichever arrives first.
constexpr std::size_t kBlobsInFlight = 4;

using Json = nlohmann::ordered_json;

// One published artifact of a release. The path serves twice: after the source namespace when
// pulling, and after "jelbo/" as the repository recorded in the bundle.
struct ReleaseEntry {
  const char* name;
  const char* kind;
  const char* path;
};

// Create copies components in the order of this table, so reordering it changes the archive's
// layout and which component a shared blob is stored with.
constexpr ReleaseEntry kRelease[] = {
    {"server", "image", "jelbo-server"},
    {"web", "image", "jelbo-web"},
    {"tools", "image", "jelbo-tools"},
    {"operator", "image", "operator"},
    {"agent-runtime", "image", "agent-runtime"},
    {"agent-base", "image", "agent-base"},
    {"agent-base-browser", "image", "agent-base-browser"},
    {"jelbo-tiny", "chart", "charts/jelbo-tiny"},
    {"jelbo-standard", "chart", "charts/jelbo-standard"},
    {"jelbo-scale", "chart", "charts/jelbo-scale"},
};

// Drops one leading v at most: v1.4.0 and 1.4.0 both give 1.4.0, and a lone v gives an empty
// string, which ReleaseComponents refuses.
std::string stripV(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v);
}

// A reader over bytes held in memory.
ByteReader bytesReader(std::string_view data) {
  // The position is shared because a ByteReader is a std::function and can be copied; every copy
  // goes on from the same place. The bytes are only viewed, so they must outlive the reader.
  auto pos = std::make_shared<std::size_t>(0);
  return [data, pos](char* buf, std::size_t n) -> core::Result<std::size_t> {
    // With 10 bytes and a buffer of 8, successive calls return 8, 2 and 0, the last being the end
    // mark.
    std::size_t k = std::min(n, data.size() - *pos);
    if (k > 0) std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

// A manifest attached to a component. One found by its tag has no artifactType here, and one found
// through the referrers list has no tag; copyComponent handles both cases.
struct Found {
  std::string digest;
  std::string artifactType;
  std::string tag;
};

// The state of one bundle being written. The archive file, registry and progress are borrowed and
// must outlive it; progress may be null.
class Creator {
 public:
  Creator(const core::Context& ctx, ArchiveFile& out, Registry& reg, Progress* progress)
      : ctx_(ctx), w_(out), reg_(reg), progress_(progress) {}

  core::Status copyComponent(Component& c);
  core::Result<Toolchains> toolchains(const ToolchainInput& in);
  core::Status finish(const BundleManifest& m);

 private:
  // A failed progress line is dropped on purpose here: it does not stop the copy.
  void say(const std::string& text) {
    if (progress_) (void)progress_->line(text);
  }
  core::Status alive() const {
    if (auto e = ctx_.err()) return core::fail(*e);
    return {};
  }
  // Called by several fetches at once, so the lock keeps the byte counts of a Progress from being
  // updated concurrently.
  void advance(std::int64_t n) {
    if (!progress_) return;
    std::lock_guard lock(progressMu_);
    progress_->advance(n);
  }
  // A blob whose entry is laid out and whose content is still to be fetched.
  struct Pending {
    Descriptor d;
    BlobSlot slot;
  };
  // Copies a manifest tree, fetching its blobs several at a time.
  core::Status copyTree(const std::string& repo, const std::string& bytes,
                        const std::string& digest);
  // Lays out the tree's entries: the blobs' content is set aside in `pending`.
  core::Status layOut(const std::string& repo, const std::string& bytes, const std::string& digest,
                      std::vector<Pending>& pending);
  core::Status fetch(const std::string& repo, Pending& p);
  core::Result<std::vector<Found>> findAttached(const std::string& repo, const std::string& digest);
  core::Result<std::optional<std::string>> findSBOM(const std::string& repo,
                                                    const ManifestDoc& doc);
  // Collects one top-level entry of index.json. Child manifests of an image index and plain blobs
  // are not listed there; they are reached through their parents.
  void addDescriptor(const std::string& mediaType, const std::string& digest, std::int64_t size,
                     std::vector<std::pair<std::string, std::string>> annotations) {
    Json d;
    d["mediaType"] = mediaType;
    d["size"] = size;
    d["digest"] = digest;
    // The JSON type keeps insertion order, so sorting by key makes the output independent of the
    // order in which callers gathered the annotations.
    std::sort(annotations.begin(), annotations.end());
    Json a = Json::object();
    for (auto& [k, v] : annotations) a[k] = v;
    d["annotations"] = std::move(a);
    index_.push_back(std::move(d));
  }

  core::Context ctx_;
  ArchiveWriter w_;
  Registry& reg_;
  Progress* progress_;
  std::mutex progressMu_;
  std::vector<Json> index_;
};

// Fills in the digest, media type, attachments and SBOM path of c while copying, so the component
// is complete only after success. The fetched manifest's digest is used from here on, which keeps
// the rest of the copy on one version even if the tag moves meanwhile.
core::Status Creator::copyComponent(Component& c) {
  auto ref = reg_.parseReference(c.source);
  if (!ref) return core::fail(core::wrapw(ref.error(), "parse the reference: %w"));
  // A pinned digest wins over a tag given with it.
  auto m = reg_.getManifest(ref->repository, ref->digest.empty() ? ref->tag : ref->digest);
  if (!m) return core::fail(core::wrapw(m.error(), "resolve the tag: %w"));
  c.digest = m->digest;
  c.mediaType = m->mediaType;
  // A log gets a heading now and a count at the end; a live display gets one line, written after
  // finish has cleared the status.
  const bool live = progress_ != nullptr && progress_->live();
  if (!live) say(fmt::format("{} {}@{}\n", c.name, ref->repository, c.digest));
  if (progress_) progress_->start(c.name);
  TRY(copyTree(ref->repository, m->bytes, m->digest));
  std::vector<std::pair<std::string, std::string>> names{{"dev.jelbo.bundle.component", c.name}};
  // A component pinned by digest alone has no tag, and then its index entry carries no reference
  // name.
  if (!c.tag.empty())
    names.emplace_back("org.opencontainers.image.ref.name", c.repository + ":" + c.tag);
  addDescriptor(m->mediaType, m->digest, static_cast<std::int64_t>(m->bytes.size()),
                std::move(names));

  // Attachments are searched for by the digest of the top manifest only, not by those of its
  // per-platform children.
  std::vector<Found> found = TRY(findAttached(ref->repository, m->digest));
  for (const Found& f : found) {
    TRY(alive());
    auto am = reg_.getManifest(ref->repository, f.digest);
    if (!am) return core::fail(core::wrapw(am.error(), "fetch manifest {}: %w", f.digest));
    TRY(copyTree(ref->repository, am->bytes, am->digest));
    // The manifest is parsed again because copyTree keeps nothing of it, and both the fallback
    // artifact type and the SBOM search need it.
    auto doc = parseManifestDoc(am->bytes);
    if (!doc) return core::fail(core::wrapw(doc.error(), "manifest {}: %w", am->digest));
    Attached a{am->digest, am->mediaType,
               f.artifactType.empty() ? doc->artifactType : f.artifactType, f.tag};
    c.attached.push_back(a);
    std::vector<std::pair<std::string, std::string>> ann{{"dev.jelbo.bundle.attached-to", c.name}};
    if (!f.tag.empty())
      ann.emplace_back("org.opencontainers.image.ref.name", c.repository + ":" + f.tag);
    addDescriptor(am->mediaType, am->digest, static_cast<std::int64_t>(am->bytes.size()),
                  std::move(ann));
    if (c.kind == "image" && c.sbom.empty()) {
      auto sbom = TRY(findSBOM(ref->repository, *doc));
      if (sbom) {
        std::string path = "sboms/" + c.name + ".spdx.json";
        TRY(w_.file(path, *sbom));
        c.sbom = path;
      }
    }
  }
  if (progress_) progress_->finish();
  if (live)
    say(componentLine(c.name + " " + ref->repository, c.digest, found.size()));
  else
    say(fmt::format("  {} signatures and attestations\n", found.size()));
  return {};
}

core::Status Creator::copyTree(const std::string& repo, const std::string& bytes,
                               const std::string& digest) {
  // Every entry is laid out before the first fetch starts, so the vector no longer grows while the
  // fetches work on its elements, each on its own index.
  std::vector<Pending> pending;
  TRY(layOut(repo, bytes, digest, pending));
  return core::runBounded(pending.size(), kBlobsInFlight,
                          [&](std::size_t i) { return fetch(repo, pending[i]); });
}

// Works depth first and writes a manifest's own bytes after its children. A digest already in the
// writer therefore means that its whole tree has been laid out, which is what lets the first check
// skip it.
core::Status Creator::layOut(const std::string& repo, const std::string& bytes,
                             const std::string& digest, std::vector<Pending>& pending) {
  if (w_.has(digest)) return {};
  TRY(alive());
  auto doc = parseManifestDoc(bytes);
  if (!doc) return core::fail(core::wrapw(doc.error(), "manifest {}: %w", digest));
  if (doc->isImage()) {
    std::vector<const Descriptor*> blobs;
    if (doc->config && !doc->config->digest.empty()) blobs.push_back(&*doc->config);
    // Layers with urls are left out: their content is to be had from those locations and is not
    // carried in the bundle.
    for (const Descriptor& l : doc->layers)
      if (l.urls.empty()) blobs.push_back(&l);
    // Only blobs not yet in the archive are announced, so the display's total does not include
    // content an earlier component brought.
    if (progress_) {
      std::int64_t total = 0;
      for (const Descriptor* b : blobs)
        if (!w_.has(b->digest)) total += b->size;
      progress_->expect(total);
    }
    for (const Descriptor* b : blobs) {
      // A descriptor can embed its content; it is then written at once, without a request to the
      // registry. The check comes first so that skipped bytes are not counted as progress.
      if (b->data) {
        if (w_.has(b->digest)) continue;
        TRY(w_.blob(b->digest, b->size, bytesReader(*b->data)));
        advance(b->size);
        continue;
      }
      // No slot comes back when the digest is already written or set aside, for instance a base
      // layer shared by two platforms of one index; it is then fetched just once.
      auto slot = TRY(w_.reserveBlob(b->digest, b->size));
      // The descriptor is copied because the parsed document it points into ends with this call,
      // while the fetch runs later.
      if (slot) pending.push_back({*b, std::move(*slot)});
    }
  } else {
    for (const Descriptor& child : *doc->manifests) {
      auto m = reg_.getManifest(repo, child.digest);
      if (!m) return core::fail(core::wrapw(m.error(), "fetch manifest {}: %w", child.digest));
      TRY(layOut(repo, m->bytes, m->digest, pending));
    }
  }
  // The digest is checked against the bytes here, so a manifest that does not match it fails the
  // copy.
  return w_.blob(digest, static_cast<std::int64_t>(bytes.size()), bytesReader(bytes));
}

core::Status Creator::fetch(const std::string& repo, Pending& p) {
  TRY(alive());
  // A failure to write the archive is remembered apart from the registry's result, so that it is
  // reported as it is and not as a failed download of the blob.
  std::optional<core::Error> writeErr;
  auto st = reg_.fetchBlob(repo, p.d, [&](std::string_view piece) -> core::Status {
    // Checked for each piece, so cancelling takes effect in the middle of a large blob.
    if (auto e = ctx_.err()) return core::fail(*e);
    if (auto w = p.slot.piece(piece); !w) {
      writeErr = w.error();
      return w;
    }
    advance(static_cast<std::int64_t>(piece.size()));
    return {};
  });
  if (writeErr) return core::fail(*writeErr);
  if (!st) return core::fail(core::wrapw(st.error(), "blob {}: %w", p.d.digest));
  // Only this compares the size and digest of what arrived, so success must not be reported
  // without it.
  return p.slot.finish();
}

// Looks in two places: tags derived from the digest, then the registry's referrers list. Not
// finding something is normal in both, while any other error ends the copy, so that a bundle is
// not silently short of signatures.
core::Result<std::vector<Found>> Creator::findAttached(const std::string& repo,
                                                       const std::string& digest) {
  std::vector<Found> found;
  core::Digest d = TRY(core::parseDigest(digest));
  for (const char* suffix : {".sig", ".att", ".sbom"}) {
    // The colon of a digest is not allowed in a tag, so sha256:ab12 is looked up as
    // sha256-ab12.sig, then with .att and .sbom.
    std::string tag = d.algorithm + "-" + d.hex + suffix;
    auto m = reg_.getManifest(repo, tag);
    if (!m) {
      if (core::is(m.error(), ErrNotFound)) continue;
      return core::fail(core::wrapw(m.error(), "{}: %w", tag));
    }
    found.push_back({m->digest, "", tag});
  }
  auto refs = reg_.referrers(repo, digest);
  if (!refs) {
    // A registry that answers not found here still leaves the results of the tag search valid.
    if (core::is(refs.error(), ErrNotFound)) return found;
    return core::fail(core::wrapw(refs.error(), "referrers: %w"));
  }
  for (const Descriptor& r : *refs) found.push_back({r.digest, r.artifactType, ""});
  return found;
}

core::Result<std::optional<std::string>> Creator::findSBOM(const std::string& repo,
                                                           const ManifestDoc& doc) {
  for (const Descriptor& l : doc.layers) {
    bool envelope = l.mediaType.find("dsse") != std::string::npos ||
                    l.mediaType.find("sigstore.bundle") != std::string::npos;
    // A layer declared larger than 64 MiB is passed over, since the envelope has to be held in
    // memory whole.
    if (!envelope || l.size > static_cast<std::int64_t>(kMaxInMemory)) continue;
    std::string data;
    if (l.data) {
      data = *l.data;
    } else {
      auto st = reg_.fetchBlob(repo, l, [&](std::string_view piece) -> core::Status {
        // The declared size is not relied on: data stops growing at the limit, so this subtraction
        // cannot wrap and excess bytes are dropped.
        std::size_t room = kMaxInMemory - data.size();
        data.append(piece.substr(0, std::min(room, piece.size())));
        return {};
      });
      if (!st) return core::fail(core::wrapw(st.error(), "read attestation {}: %w", l.digest));
    }
    if (auto sbom = spdxFromEnvelope(data)) return sbom;
  }
  return std::optional<std::string>();
}

// Writes the manifest and signature unchanged, because the signature covers exact bytes, and then
// each file as a blob named by its sha256.
core::Result<Toolchains> Creator::toolchains(const ToolchainInput& in) {
  Toolchains t;
  TRY(w_.file(kAgentManifestPath, in.manifest));
  TRY(w_.file(kAgentSignaturePath, in.signature));
  for (const ToolchainFileInput& f : in.files) {
    TRY(alive());
    const ToolchainFile& tf = f.file;
    // Checked before the file is opened, since the value becomes the blob's digest.
    if (!core::isSHA256Hex(tf.sha256))
      return core::fail(core::wrapw(ErrNotNamedBySHA, "{} {}: %w", tf.agent, tf.version));
    auto reader = f.open();
    if (!reader)
      return core::fail(core::wrapw(reader.error(), "open {} {} {}: %w", tf.agent, tf.version,
                                    tf.sha256.substr(0, 12)));
    if (progress_) {
      progress_->start(tf.agent + " " + tf.version);
      progress_->expect(tf.size);
    }
    // Wraps the reader to count bytes as the writer pulls them. For a digest already written the
    // writer reads nothing, and the count stays at zero.
    ByteReader counted = [&](char* buf, std::size_t n) -> core::Result<std::size_t> {
      std::size_t k = TRY((*reader)(buf, n));
      if (progress_) progress_->advance(static_cast<std::int64_t>(k));
      return k;
    };
    // The result is looked at only after the reader is dropped and the progress unit ended, so
    // both also happen on failure.
    auto st = w_.blob("sha256:" + tf.sha256, tf.size, counted);
    *reader = nullptr;  // closes the file
    if (progress_) progress_->finish();
    if (!st) return core::fail(core::wrapw(st.error(), "{} {}: %w", tf.agent, tf.version));
    t.files.push_back(tf);
    say(fmt::format("agent software {} {} {} ({} bytes)\n", tf.agent, tf.version, tf.platform,
                    tf.size));
  }
  return t;
}

// Must be called once and last: it moves the collected descriptors out and closes the writer. The
// bundle's manifest can only be written now, as digests, attachments and SBOM paths become known
// during the copy.
core::Status Creator::finish(const BundleManifest& m) {
  std::string manifest = encodeManifest(m);
  Json index;
  index["schemaVersion"] = 2;
  index["mediaType"] = kOCIIndexType;
  index["manifests"] = Json::array();
  for (Json& d : index_) index["manifests"].push_back(std::move(d));
  TRY(w_.file(kManifestPath, manifest));
  TRY(w_.file("oci-layout", R"({"imageLayoutVersion":"1.0.0"})"));
  TRY(w_.file("index.json", index.dump(2)));
  return w_.close();
}

}  // namespace

// Builds the list without contacting a registry. With namespace r/ns/ and version v2.1, the tiny
// chart gets source r/ns/charts/jelbo-tiny:2.1, repository jelbo/charts/jelbo-tiny and tag 2.1.
core::Result<std::vector<Component>> ReleaseComponents(std::string_view sourceNamespace,
                                                       std::string_view version,
                                                       std::string_view postgresImage) {
  while (sourceNamespace.ends_with('/')) sourceNamespace.remove_suffix(1);
  std::string v = stripV(version);
  if (sourceNamespace.empty() || v.empty()) return core::fail(ErrSourceRequired);
  std::vector<Component> out;
  for (const ReleaseEntry& e : kRelease) {
    Component c;
    c.name = e.name;
    c.kind = e.kind;
    c.source = fmt::format("{}/{}:{}", sourceNamespace, e.path, v);
    c.repository = std::string("jelbo/") + e.path;
    c.tag = v;
    out.push_back(std::move(c));
  }
  if (!postgresImage.empty()) {
    // name[:tag][@digest], checked whole: a digest pins the image, and the tag (when there is
    // one) is what it is pushed under and named by in the values.
    auto ref = oci::parseReference(postgresImage);
    if (!ref)
      return core::fail(
          core::wrapw(ref.error(), "the Postgres image {}: %w", core::quote(postgresImage)));
    if (ref->tag.empty() && ref->digest.empty())
      return core::fail(
          core::wrapw(ErrNeedsTag, "the Postgres image {}: %w", core::quote(postgresImage)));
    // Only the last path segment is kept, so team/db/postgres is recorded as library/postgres.
    std::string_view name = ref->repository;
    if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    Component c;
    c.name = "postgres";
    c.kind = "image";
    c.source = std::string(postgresImage);
    c.repository = "library/" + std::string(name);
    c.tag = ref->tag;
    out.push_back(std::move(c));
  }
  return out;
}

// Stops at the first error, naming the component and its source; out then holds an incomplete
// archive that the caller has to discard.
core::Result<BundleManifest> Create(const core::Context& ctx, std::string_view version,
                                    std::vector<Component> components, ArchiveFile& out,
                                    Registry& registry, Progress* progress,
                                    const ToolchainInput* toolchains) {
  Creator c(ctx, out, registry, progress);
  // Each component and each agent file is one unit: 11 components and 6 files make 17.
  if (progress) progress->plan(components.size() + (toolchains ? toolchains->files.size() : 0));
  BundleManifest m;
  m.version = stripV(version);
  for (Component& comp : components) {
    if (auto st = c.copyComponent(comp); !st)
      return core::fail(core::wrapw(st.error(), "{} ({}): %w", comp.name, comp.source));
    m.components.push_back(std::move(comp));
  }
  if (toolchains) {
    auto t = c.toolchains(*toolchains);
    if (!t) return core::fail(core::wrapw(t.error(), "agent software: %w"));
    m.toolchains = std::move(*t);
  }
  TRY(c.finish(m));
  return m;
}

}  // namespace jelbo::bundle
