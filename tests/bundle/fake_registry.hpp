// A container registry in memory for bundle tests: repositories of manifests, tags and blobs,
// referrer listings, and uploads checked the way a real registry checks them.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle/archive.hpp"
#include "bundle/registry.hpp"

namespace jelbo::bundle::testing {

// Keeps all state in public maps, so a test can prepare content directly, run the code under test
// through the Registry interface, and then read the logs of uploads, mounts and requests. The
// interface methods that touch this state take the mutex, but the add helpers and direct access do
// not, so use those only while no other thread is working with the registry.
class FakeRegistry : public Registry {
 public:
  struct Repo {
    std::map<std::string, std::pair<std::string, std::string>> manifests;  // digest -> bytes, type
    std::map<std::string, std::string> tags;                               // tag -> digest
    // Holds digests only. The bytes are in the shared content map, and this set decides whether
    // the repository may serve them.
    std::set<std::string> blobs;
  };

  // Registry behaviour switches.
  // No referrers API: listings come from the referrers tag (sha256-<hex>) only, and a manifest
  // with a subject is stored without indexing it.
  bool noReferrersAPI = false;
  bool declineMounts = false;               // cross-repository mounts are answered with uploads
  std::string referrersFailure;             // referrers fail with this text
  std::chrono::milliseconds pieceDelay{0};  // before each blob piece is delivered
  // Must stay above zero, since fetchBlob moves forward by this amount. A blob of 10000 bytes
  // arrives as 4096, 4096 and 1808.
  std::size_t pieceSize = 4096;

  // What happened.
  std::vector<std::string>
      blobUploads;  // repository "@" digest of every blob whose bytes were sent
  std::vector<std::string> manifestPuts;  // repository ":" or "@" reference
  std::vector<std::string> mounts;        // repository "@" digest of every blob mounted
  std::vector<std::string> requests;      // "manifest <repo> <ref>", "blob <repo> <digest>", ...

  // Much of the code uses the subscript operator here, which creates an empty repository on first
  // use, so a push needs no setup.
  std::map<std::string, Repo> repos;
  // Shared by all repositories, so a mount only has to add a digest to another repository's set
  // and copies no bytes.
  std::map<std::string, std::string> content;                    // digest -> bytes
  // Filled by putManifest under the digest named in a manifest's subject, and read by referrers.
  // Not used while noReferrersAPI is set.
  std::map<std::string, std::vector<Descriptor>> referrerLists;  // repo "@" digest

  // Stores a blob in a repository; returns its digest.
  std::string addBlob(const std::string& repo, const std::string& bytes) {
    // The digest is computed from the bytes, so storing the same bytes again changes nothing, and
    // storing them in a second repository only adds membership there.
    std::string d = core::sha256Digest(bytes);
    content[d] = bytes;
    repos[repo].blobs.insert(d);
    return d;
  }
  // Stores without the checks of putManifest and without listing a subject, so a test can set up
  // content that a push would refuse. Giving a tag that exists moves it to the new digest.
  std::string addManifest(const std::string& repo, const std::string& bytes,
                          const std::string& mediaType, const std::string& tag = {}) {
    std::string d = core::sha256Digest(bytes);
    repos[repo].manifests[d] = {bytes, mediaType};
    if (!tag.empty()) repos[repo].tags[tag] = d;
    return d;
  }

  // Takes the size and digest from the actual bytes, so the descriptor always agrees with them.
  // The ordered JSON type keeps the members in this order.
  static nlohmann::ordered_json desc(const std::string& mediaType, const std::string& bytes) {
    return {
        {"mediaType", mediaType}, {"digest", core::sha256Digest(bytes)}, {"size", bytes.size()}};
  }

  // An image with a config and the given layers; returns the manifest's digest.
  std::string addImage(const std::string& repo, const std::string& tag,
                       const std::vector<std::string>& layers,
                       const std::string& config = R"({"architecture":"amd64"})",
                       const std::string& artifactType = {}) {
    // Member order is part of the serialized bytes and therefore of the digest. With ordered JSON,
    // the same arguments give the same digest.
    nlohmann::ordered_json m;
    m["schemaVersion"] = 2;
    m["mediaType"] = kOCIManifestType;
    if (!artifactType.empty()) m["artifactType"] = artifactType;
    addBlob(repo, config);
    m["config"] = desc("application/vnd.oci.image.config.v1+json", config);
    // Set explicitly so that an image without layers has an empty array here and not a missing
    // member.
    m["layers"] = nlohmann::ordered_json::array();
    for (const std::string& l : layers) {
      addBlob(repo, l);
      m["layers"].push_back(desc("application/vnd.oci.image.layer.v1.tar+gzip", l));
    }
    return addManifest(repo, m.dump(), kOCIManifestType, tag);
  }
  // An unknown digest makes at() throw, so a wrong digest in a test shows up at once instead of
  // giving empty bytes.
  std::string manifestBytes(const std::string& repo, const std::string& digest) {
    return repos[repo].manifests.at(digest).first;
  }

  core::Result<Ref> parseReference(std::string_view text) override {
    Ref r;
    std::string s(text);
    // The digest is cut off first because it contains a colon itself. From
    // "r.example:5000/app:v1@sha256:ab" this leaves "r.example:5000/app:v1".
    if (auto at = s.rfind('@'); at != std::string::npos) {
      r.digest = s.substr(at + 1);
      s.resize(at);
    }
    auto colon = s.rfind(':');
    // A colon is a tag separator only if no slash follows it. "r.example:5000/app:v1" gives tag
    // v1, while in "r.example:5000/app" the colon belongs to the port and the tag stays empty.
    if (colon != std::string::npos && s.find('/', colon) == std::string::npos) {
      r.tag = s.substr(colon + 1);
      s.resize(colon);
    }
    // A name without a slash is refused, so "app:v1" fails.
    if (s.empty() || s.find('/') == std::string::npos)
      return core::fail(core::errorf("could not parse reference: {}", text));
    r.repository = s;
    return r;
  }
  core::Result<Ref> parseRepository(std::string_view text) override {
    // Passes text with no "@" and at most one colon, because then the first and the last colon are
    // the same position. "r.example:5000/app" is accepted, and a second colon is refused.
    if (text.empty() || text.find_first_of(":@") != text.rfind(':') || text.find('@') != text.npos)
      return core::fail(core::errorf("repository can only contain the characters ... : {}", text));
    return Ref{std::string(text), {}, {}};
  }

  core::Result<FetchedManifest> getManifest(const std::string& repository,
                                            const std::string& ref) override {
    std::lock_guard lock(mu_);
    // Logged before the lookup, so requests that find nothing are counted too.
    requests.push_back("manifest " + repository + " " + ref);
    auto r = repos.find(repository);
    if (r == repos.end()) return notFound("NAME_UNKNOWN");
    std::string digest = ref;
    // A digest is looked up as it is; anything else is taken as a tag and resolved first. The
    // digest is returned with the bytes, so a caller that asked by tag learns what it points to.
    if (!ref.starts_with("sha256:")) {
      auto t = r->second.tags.find(ref);
      if (t == r->second.tags.end()) return notFound("MANIFEST_UNKNOWN");
      digest = t->second;
    }
    auto m = r->second.manifests.find(digest);
    if (m == r->second.manifests.end()) return notFound("MANIFEST_UNKNOWN");
    return FetchedManifest{m->second.first, m->second.second, digest};
  }

  core::Status fetchBlob(const std::string& repository, const Descriptor& blob,
                         const PieceSink& sink) override {
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      requests.push_back("blob " + repository + " " + blob.digest);
      auto r = repos.find(repository);
      if (r == repos.end() || !r->second.blobs.contains(blob.digest))
        return core::fail(notFound("BLOB_UNKNOWN").error());
      // Copied under the lock so that the delivery below can run without it. A slow or waiting
      // sink then does not hold up other requests, and the sink may call the registry itself.
      bytes = content.at(blob.digest);
    }
    for (std::size_t i = 0; i < bytes.size(); i += pieceSize) {
      if (pieceDelay.count()) std::this_thread::sleep_for(pieceDelay);
      // An error from the sink ends the delivery and is returned. An empty blob never reaches the
      // sink, because the loop does not run.
      TRY(sink(std::string_view(bytes).substr(i, pieceSize)));
    }
    return {};
  }

  core::Result<std::vector<Descriptor>> referrers(const std::string& repository,
                                                  const std::string& digest) override {
    std::lock_guard lock(mu_);
    requests.push_back("referrers " + repository + " " + digest);
    if (!referrersFailure.empty()) return core::fail(core::Error(referrersFailure));
    if (noReferrersAPI) {
      auto r = repos.find(repository);
      // Drops the 7 characters of "sha256:" and puts "sha256-" in front, so "sha256:ab" is looked
      // up as tag "sha256-ab".
      std::string tag = "sha256-" + digest.substr(7);
      if (r == repos.end() || !r->second.tags.contains(tag))
        return core::fail(notFound("404 Not Found").error());
      auto index = nlohmann::json::parse(r->second.manifests.at(r->second.tags.at(tag)).first);
      std::vector<Descriptor> out;
      for (const auto& m : index["manifests"])
        out.push_back({m.value("mediaType", ""),
                       m.value("digest", ""),
                       m.value("size", 0),
                       m.value("artifactType", ""),
                       {},
                       {}});
      return out;
    }
    auto it = referrerLists.find(repository + "@" + digest);
    // With the referrers API on, an unknown digest gives an empty list, whereas a missing
    // referrers tag above is a not-found error.
    if (it == referrerLists.end()) return std::vector<Descriptor>{};
    return it->second;
  }

  // Like a registry: the bytes must hash to the digest and have the announced size.
  core::Result<bool> pushBlob(const std::string& repository, const Descriptor& blob,
                              const PieceOpener& open, const std::string& mountFrom) override {
    // Held until the upload ends, including while the opener and the source run, so neither may
    // call back into this registry: the mutex is not recursive.
    std::lock_guard lock(mu_);
    // The result tells whether bytes were sent. It is false for a blob already present and for a
    // mounted one, and in both cases the opener is never called.
    if (repos[repository].blobs.contains(blob.digest)) return false;
    // A mount that is declined, or whose source repository lacks the blob, is not an error; the
    // code goes on to a normal upload.
    if (!mountFrom.empty() && !declineMounts && repos[mountFrom].blobs.contains(blob.digest)) {
      repos[repository].blobs.insert(blob.digest);
      mounts.push_back(repository + "@" + blob.digest);
      return false;
    }
    PieceSource source = TRY(open());
    std::string bytes;
    char buf[8192];
    for (;;) {
      std::size_t n = TRY(source(buf, sizeof buf));
      // A source reports its end by returning zero bytes.
      if (n == 0) break;
      bytes.append(buf, n);
    }
    // Checked before anything is stored, so a refused upload leaves neither content nor a log
    // entry.
    if (static_cast<std::int64_t>(bytes.size()) != blob.size ||
        core::sha256Digest(bytes) != blob.digest)
      return core::fail(
          core::Error("DIGEST_INVALID: provided digest did not match uploaded content"));
    content[blob.digest] = bytes;
    repos[repository].blobs.insert(blob.digest);
    blobUploads.push_back(repository + "@" + blob.digest);
    return true;
  }

  // Like a registry: the bytes must parse, and an image's blobs and an index's children must be
  // in the repository already.
  core::Result<bool> putManifest(const std::string& repository, const std::string& ref,
                                 const std::string& mediaType, std::string_view bytes) override {
    std::lock_guard lock(mu_);
    Repo& r = repos[repository];
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception&) {
      return core::fail(core::Error("MANIFEST_INVALID"));
    }
    // Looks a descriptor's digest up in this repository alone, among manifests or blobs. Content
    // held by another repository does not count, so blobs must be pushed or mounted before the
    // manifest, and children before their index.
    auto need = [&](const nlohmann::json& d, bool manifest) {
      std::string dg = d.value("digest", "");
      return manifest ? r.manifests.contains(dg) : r.blobs.contains(dg);
    };
    if (j.contains("config") && !need(j["config"], false))
      return core::fail(core::Error("MANIFEST_BLOB_UNKNOWN"));
    // Layers with a urls member are fetched from elsewhere and need not be present.
    if (j.contains("layers"))
      for (auto& l : j["layers"])
        if (!l.contains("urls") && !need(l, false))
          return core::fail(core::Error("MANIFEST_BLOB_UNKNOWN"));
    if (j.contains("manifests"))
      for (auto& m : j["manifests"])
        if (!need(m, true)) return core::fail(core::Error("MANIFEST_UNKNOWN"));
    std::string d = core::sha256Digest(bytes);
    // A push by digest must name the digest of the bytes sent. This comes after the content checks
    // and before the manifest is stored.
    if (ref.starts_with("sha256:") && ref != d) return core::fail(core::Error("DIGEST_INVALID"));
    r.manifests[d] = {std::string(bytes), mediaType};
    // Only a tag reference is recorded as a tag, and it moves if it already exists. A push by
    // digest leaves the tags alone.
    if (!ref.starts_with("sha256:")) r.tags[ref] = d;
    manifestPuts.push_back(repository + (ref.starts_with("sha256:") ? "@" : ":") + ref);
    if (!noReferrersAPI && j.contains("subject")) {
      auto& listed = referrerLists[repository + "@" + j["subject"].value("digest", "")];
      // Pushing the same manifest again must not list it twice.
      if (std::none_of(listed.begin(), listed.end(),
                       [&](const Descriptor& x) { return x.digest == d; }))
        listed.push_back({mediaType,
                          d,
                          static_cast<std::int64_t>(bytes.size()),
                          j.value("artifactType", ""),
                          {},
                          {}});
    }
    // True tells the caller that the registry indexed the subject. False for a manifest with a
    // subject means that the caller has to keep the referrers tag up to date itself.
    return !noReferrersAPI && j.contains("subject");
  }

 private:
  // Attaches ErrNotFound to the registry's code text, so callers can tell missing content from
  // other failures without comparing strings.
  static std::unexpected<core::Error> notFound(const std::string& code) {
    return core::fail(core::Error::wrapping(code, {ErrNotFound}).withSentinel(ErrNotFound));
  }
  std::mutex mu_;
};

}  // namespace jelbo::bundle::testing
