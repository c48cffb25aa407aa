// Loading bundles into a second registry in memory, and the values file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>

#include "bundle/release_fixture.hpp"

namespace jelbo::bundle {
namespace {

using testing::FakeRegistry;

// Adds a destination registry to the fixture's source registry. A test publishes to src, turns
// components into an opened archive with bundle(), and loads that into dst with push(). Tests that
// need a fresh registry for each pass make their own and call Push directly.
class PushTest : public testing::ReleaseTest {
 protected:
  // Returns null when the bundle cannot be opened. ASSERT macros cannot be used in a function that
  // returns a value, so failures are recorded with EXPECT and callers must check the pointer. The
  // path is kept for tests that alter the file, and a later call writes to the same path again.
  std::unique_ptr<Archive> bundle(std::vector<Component> comps) {
    path = dir.file("b.tar");
    auto m = create(path, std::move(comps));
    EXPECT_TRUE(m) << m.error().text();
    auto a = Archive::Open(path);
    EXPECT_TRUE(a) << a.error().text();
    return a ? std::move(*a) : nullptr;
  }
  core::Result<std::vector<Pushed>> push(const Archive& a, const std::string& host) {
    std::ostringstream out;
    auto p = plainProgress(out);
    auto r = Push(core::Context(), a, host, dst, p.get());
    // Taken whether or not the push succeeded, and replaces the text of the push before.
    progress = out.str();
    return r;
  }
  FakeRegistry dst;
  std::string path, progress;
};

TEST_F(PushTest, KeepsDigestsTagsAndAttachedArtifacts) {
  publish();
  const std::string repo = "src.test/jelbo/operator";
  std::string hex = digests["operator"].substr(7);
  std::string sig = src.addImage(repo, "sha256-" + hex + ".sig", {"sig"}, "{}");
  // Added without a tag, so only the listing on the next line leads to it.
  std::string att = testing::addAttestation(src, repo, "{}");
  src.referrerLists[repo + "@" + digests["operator"]] = {{kOCIManifestType, att, 1, "x", {}, {}}};
  auto a = bundle(release());
  ASSERT_TRUE(a);

  // The slash at the end is dropped before the repository is joined on: the result is
  // "mirror/jelbo/...", with no doubled slash.
  auto pushed = push(*a, "private.test:5000/mirror/");
  ASSERT_TRUE(pushed) << pushed.error().text();
  ASSERT_EQ(pushed->size(), 10u);
  EXPECT_EQ((*pushed)[0].ref, "private.test:5000/mirror/jelbo/jelbo-server");
  const std::string target = "private.test:5000/mirror/jelbo/operator";
  EXPECT_EQ(dst.repos[target].tags["1.4.0"], digests["operator"]);
  EXPECT_EQ(dst.repos[target].tags["sha256-" + hex + ".sig"], sig);
  EXPECT_TRUE(dst.repos[target].manifests.contains(att));  // by digest only
  // The version's tag and the signature's; the attestation must not add a third.
  EXPECT_EQ(dst.repos[target].tags.size(), 2u);
  EXPECT_EQ(dst.repos["private.test:5000/mirror/jelbo/charts/jelbo-tiny"].tags["1.4.0"],
            digests["jelbo-tiny"]);
  EXPECT_NE(progress.find("image private.test:5000/mirror/jelbo/operator:1.4.0\n  " +
                          digests["operator"] + " and 2 signatures and attestations\n"),
            std::string::npos)
      << progress;

  // A second push sends no blob again, and puts the manifests again.
  std::size_t uploads = dst.blobUploads.size();
  std::size_t puts = dst.manifestPuts.size();
  // Written without the final slash, this names the same destination as the first push. Were it
  // taken for another one, the blobs would go up again and the next check would fail.
  ASSERT_TRUE(push(*a, "private.test:5000/mirror"));
  EXPECT_EQ(dst.blobUploads.size(), uploads);
  // Manifests are put without asking whether they are there, so the second push doubles the count
  // exactly.
  EXPECT_EQ(dst.manifestPuts.size(), 2 * puts);
}

TEST_F(PushTest, SharedManifestGoesToEachRepositoryWithItsChildren) {
  publish();
  auto comps = release();
  comps.resize(2);
  // web is the very same image as server.
  const std::string webRepo = "src.test/jelbo/jelbo-web";
  std::string serverBytes = src.manifestBytes("src.test/jelbo/jelbo-server", digests["server"]);
  // The double keeps bytes once by digest and a set of digests for each repository. The web
  // repository needs the server's blobs in its own set before it can take the server's manifest.
  for (auto& [d, bytes] : src.content) src.repos[webRepo].blobs.insert(d);
  // Moves web's 1.4.0 tag to the server's manifest, so both components resolve to one digest and
  // the archive stores that manifest once.
  src.addManifest(webRepo, serverBytes, kOCIManifestType, "1.4.0");
  auto a = bundle(comps);
  ASSERT_TRUE(a);
  ASSERT_TRUE(push(*a, "r.test"));
  EXPECT_EQ(dst.repos["r.test/jelbo/jelbo-web"].tags["1.4.0"], digests["server"]);
  // The config and two layers. Remembering the manifest as done for the whole registry, instead of
  // for each repository, would leave this one without them.
  EXPECT_EQ(dst.repos["r.test/jelbo/jelbo-web"].blobs.size(), 3u);
}

TEST_F(PushTest, IndexGoesUpAfterEveryPlatformAndEachBlobOnce) {
  auto [top, amd, arm, win] = publishServerIndex();
  src.noReferrersAPI = true;
  auto comps = release();
  comps.resize(1);
  auto a = bundle(comps);
  ASSERT_TRUE(a);
  // The double refuses a manifest whose blobs or children are missing, so success shows the
  // order; the shared base layer and the config go up once.
  ASSERT_TRUE(push(*a, "r.test"));
  const std::string repo = "r.test/jelbo/jelbo-server";
  EXPECT_EQ(dst.repos[repo].tags["1.4.0"], top);
  for (const std::string& d : {amd, arm, win}) EXPECT_TRUE(dst.repos[repo].manifests.contains(d));
  std::set<std::string> uploads(dst.blobUploads.begin(), dst.blobUploads.end());
  // A set drops repeats, so equal sizes mean that no blob was uploaded twice.
  EXPECT_EQ(uploads.size(), dst.blobUploads.size());
  // Two configs (both platforms share one), three layers; the external one stays out.
  EXPECT_EQ(dst.blobUploads.size(), 5u);
  // The tagged index is the very last put, so the tag appears only once everything under it is in
  // place.
  EXPECT_EQ(dst.manifestPuts.back(), repo + ":1.4.0");
}

TEST_F(PushTest, DamagedBlobsLeaveNoTag) {
  publish();
  auto comps = release();
  comps.resize(1);
  auto a = bundle(comps);
  ASSERT_TRUE(a);
  // Lets go of the archive before its file is rewritten below.
  a.reset();
  // Damage one layer's bytes inside the archive.
  std::string data = testing::readAll(path);
  // The layer lies in the archive as plain bytes, so its text can be found there. Changing one
  // letter keeps the length, and with it the offsets of the entries that follow.
  std::size_t at = data.find("layer of server");
  ASSERT_NE(at, std::string::npos);
  data[at] = 'L';
  testing::writeAll(path, data);
  // Opening still succeeds, as it does not notice altered blob content; the push does, when it
  // checks the bytes against their digest.
  auto b = Archive::Open(path);
  ASSERT_TRUE(b);
  auto pushed = push(**b, "r.test");
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(pushed.error().text().starts_with("server: blob sha256:")) << pushed.error().text();
  // The manifest goes up after its blobs, so a blob that fails stops the push before any tag can
  // exist.
  EXPECT_TRUE(dst.repos["r.test/jelbo/jelbo-server"].tags.empty());
  EXPECT_TRUE(dst.manifestPuts.empty());

  // A damaged manifest is caught before anything is put.
  data = testing::readAll(path);
  // Repairs the layer, which leaves the manifest as the only damaged blob.
  data[at] = 'l';
  // The first match lies in the server's manifest, as the blobs come before index.json in the
  // archive.
  std::size_t m = data.find("\"schemaVersion\"");
  ASSERT_NE(m, std::string::npos);
  // Skips the quote and turns "schemaVersion" into "SchemaVersion". The document is still valid
  // JSON of the same length, so parsing alone would not catch the change.
  data[m + 1] = 'S';
  testing::writeAll(path, data);
  auto c = Archive::Open(path);
  ASSERT_TRUE(c);
  pushed = push(**c, "r.test");
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(core::is(pushed.error(), ErrDamaged)) << pushed.error().text();
  EXPECT_TRUE(dst.manifestPuts.empty());
}

// An artifact manifest that refers to `subject`, with an annotation.
std::string addReferrer(FakeRegistry& reg, const std::string& repo, const std::string& subject,
                        const std::string& artifactType, const std::string& layer) {
  nlohmann::ordered_json m;
  m["schemaVersion"] = 2;
  m["mediaType"] = kOCIManifestType;
  m["artifactType"] = artifactType;
  // The config and the layer are added before the manifest, because the double refuses a manifest
  // whose blobs are missing.
  reg.addBlob(repo, "{}");
  m["config"] = FakeRegistry::desc("application/vnd.oci.empty.v1+json", "{}");
  reg.addBlob(repo, layer);
  m["layers"] = {FakeRegistry::desc("application/vnd.dsse.envelope.v1+json", layer)};
  // The size is read from the registry, so the subject has to be in this repository before its
  // referrer is made.
  m["subject"] = {{"mediaType", kOCIManifestType},
                  {"digest", subject},
                  {"size", reg.manifestBytes(repo, subject).size()}};
  m["annotations"] = {{"org.opencontainers.image.created", "2026-12-01T00:00:00Z"}};
  // With no tag given, the manifest can be reached only by digest or through its subject.
  return reg.addManifest(repo, m.dump(), kOCIManifestType);
}

// Artifacts attached as referrers stay findable from their subject after a push: a registry
// without the referrers API gets the subject's referrers tag, merged with what it lists
// already; one with the API indexes them itself and gets no tag.
TEST_F(PushTest, ReferrersStayFindable) {
  publish();
  const std::string repo = "src.test/jelbo/operator";
  const std::string subject = digests["operator"];
  std::string att = addReferrer(src, repo, subject, "application/vnd.in-toto+json", "att");
  std::string sbom = addReferrer(src, repo, subject, "application/spdx+json", "sbom");
  // The size of 1 is not the real one. The last check of this test shows that the pushed index
  // gets its size from the manifest itself.
  src.referrerLists[repo + "@" + subject] = {
      {kOCIManifestType, att, 1, "application/vnd.in-toto+json", {}, {}},
      {kOCIManifestType, sbom, 1, "application/spdx+json", {}, {}}};
  auto comps = release();
  // Drops server, web and the one after them, then cuts the rest, which leaves the operator alone.
  comps.erase(comps.begin(), comps.begin() + 3);
  comps.resize(1);
  auto a = bundle(comps);
  ASSERT_TRUE(a);

  const std::string target = "r.test/jelbo/operator";
  // The referrers tag is the subject's digest with "-" for ":" and no ending, unlike the ".sig"
  // tag of a signature.
  const std::string tag = "sha256-" + subject.substr(7);
  for (bool api : {false, true}) {
    SCOPED_TRACE(api);
    FakeRegistry to;
    to.noReferrersAPI = !api;
    // Another tool's artifact is listed already.
    std::string other = to.addImage(target, "", {"other"});
    nlohmann::ordered_json index = {{"schemaVersion", 2},
                                    {"mediaType", kOCIIndexType},
                                    {"manifests",
                                     {{{"mediaType", kOCIManifestType},
                                       {"digest", other},
                                       {"size", 1},
                                       {"artifactType", "text/plain"}}}}};
    // Only a registry without the API keeps its listing under the tag. With the API the other
    // artifact names no subject, so it is not expected among the referrers.
    if (!api) to.addManifest(target, index.dump(), kOCIIndexType, tag);
    // The second round must find its own entries in the listing and not add them again.
    for (int round = 0; round < 2; ++round)
      ASSERT_TRUE(Push(core::Context(), *a, "r.test", to, nullptr));
    auto found = to.referrers(target, subject);
    ASSERT_TRUE(found) << found.error().text();
    std::vector<std::string> listed;
    for (const Descriptor& d : *found) listed.push_back(d.digest + " " + d.artifactType);
    std::vector<std::string> want{att + " application/vnd.in-toto+json",
                                  sbom + " application/spdx+json"};
    // Entries that were there already stay in front, and the pushed ones are appended in the
    // bundle's order.
    if (!api) want.insert(want.begin(), other + " text/plain");
    EXPECT_EQ(listed, want);
    EXPECT_EQ(to.repos[target].tags.contains(tag), !api);
    if (!api) {
      auto doc = nlohmann::json::parse(to.manifestBytes(target, to.repos[target].tags[tag]));
      // Entry 0 is the other tool's artifact, so entry 1 is the attestation. Its annotation is not
      // in the source's listing above, so it has to come from the manifest.
      EXPECT_EQ(doc["manifests"][1]["annotations"]["org.opencontainers.image.created"],
                "2026-12-01T00:00:00Z");
      EXPECT_EQ(doc["manifests"][1]["size"], to.manifestBytes(target, att).size());
    }
  }
}

// A base layer shared by several images goes up once: later repositories mount it from the
// first, and get the bytes only when the registry declines the mount.
TEST_F(PushTest, SharedLayersGoUpOnce) {
  publish();
  auto a = bundle(release());
  ASSERT_TRUE(a);
  // Has to be the same text that publish() uses for the common layer, as the digest is worked out
  // from it.
  const std::string shared = core::sha256Digest("shared base layer");
  for (bool decline : {false, true}) {
    SCOPED_TRACE(decline);
    FakeRegistry to;
    to.declineMounts = decline;
    ASSERT_TRUE(Push(core::Context(), *a, "r.test", to, nullptr));
    auto of = [&](const std::vector<std::string>& events) {
      // Events end in "@" and the digest, which lets one layer be counted across all repositories.
      return std::count_if(events.begin(), events.end(),
                           [&](const std::string& e) { return e.ends_with("@" + shared); });
    };
    // Ten components use the layer. With mounting, the first uploads it and the other nine mount
    // it; when mounts are declined, all ten upload it and no mount is recorded.
    EXPECT_EQ(of(to.blobUploads), decline ? 10 : 1);
    EXPECT_EQ(of(to.mounts), decline ? 0 : 9);
    for (const Component& c : (*a).manifest().components)
      EXPECT_TRUE(to.repos["r.test/" + c.repository].blobs.contains(shared)) << c.name;
  }
}

// A Postgres image pinned by digest is copied by that digest even when its tag has moved on,
// pushed under its tag (or by digest alone without one), and pinned in the values.
TEST_F(PushTest, DigestPinnedImage) {
  publish();
  const std::string repo = "src.test/library/postgres";
  // Known by its digest only. The next line gives the tag to a different image, so a copy that
  // followed the tag would end up with the wrong digest.
  std::string pinned = src.addImage(repo, "", {"postgres 18.1"});
  src.addImage(repo, "18-alpine", {"postgres 18.2"});
  for (std::string tag : {"18-alpine", ""}) {
    SCOPED_TRACE(tag);
    std::string image = repo + (tag.empty() ? "" : ":" + tag) + "@" + pinned;
    auto comps = ReleaseComponents(testing::kNS, "1.4.0", image);
    ASSERT_TRUE(comps) << comps.error().text();
    // Removes the ten release components and leaves the Postgres image.
    comps->erase(comps->begin(), comps->begin() + 10);
    auto a = bundle(*comps);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->manifest().components[0].digest, pinned);
    FakeRegistry to;
    auto pushed = Push(core::Context(), *a, "r.test", to, nullptr);
    ASSERT_TRUE(pushed) << pushed.error().text();
    const std::string target = "r.test/library/postgres";
    EXPECT_TRUE(to.repos[target].manifests.contains(pinned));
    // Without a tag the manifest is pushed by digest, and no tag is made up for it.
    EXPECT_EQ(to.repos[target].tags.size(), tag.empty() ? 0u : 1u);
    if (!tag.empty()) {
      EXPECT_EQ(to.repos[target].tags[tag], pinned);
    }
    std::string values = Values(*pushed, "1.4.0", "r.test");
    // An image without a tag gets no tag key at all, instead of an empty one.
    std::string flow = tag.empty() ? "{repository: " + target + ", digest: \"" + pinned + "\"}"
                                   : "{repository: " + target + ", tag: \"" + tag +
                                         "\", digest: \"" + pinned + "\"}";
    EXPECT_NE(values.find("    image: " + flow + "\n"), std::string::npos) << values;
  }
}

// A bundle that older versions wrote for a digest-pinned image (a repository ending in
// "@sha256") is refused before the first component moves.
TEST_F(PushTest, UnpushableBundleMovesNothing) {
  publish();
  auto comps = release();
  comps.resize(2);
  // Only the destination's name is spoilt. The source stays valid, so making the bundle still
  // works and the failure has to come from the push.
  comps[1].repository = "library/postgres@sha256";
  comps[1].tag = std::string(64, 'a');
  auto a = bundle(comps);
  ASSERT_TRUE(a);
  auto pushed = push(*a, "r.test");
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(pushed.error().text().starts_with("web: the registry: ")) << pushed.error().text();
  // The server comes before web and is fine in itself, so an empty list shows that the
  // destinations are checked before the first upload.
  EXPECT_TRUE(dst.blobUploads.empty());
  EXPECT_TRUE(dst.manifestPuts.empty());
}

TEST_F(PushTest, NeedsARegistry) {
  publish();
  auto comps = release();
  comps.resize(1);
  auto a = bundle(comps);
  ASSERT_TRUE(a);
  // Nothing is left once the slashes are trimmed, which counts as no registry given.
  auto pushed = push(*a, "///");
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(core::is(pushed.error(), ErrRegistryRequired));
}

TEST(Values, PinsEveryImage) {
  auto pushedAs = [](std::string name, std::string repo) {
    Component c;
    c.name = name;
    c.repository = repo;
    c.tag = name == "postgres" ? "18-alpine" : "1.4.0";
    // The digest repeats the first letter of the name, 64 times "s" for the server, so a digest
    // written beside the wrong image shows up in the comparison.
    c.digest = "sha256:" + std::string(64, name[0]);
    return Pushed{c, "reg.test:5000/p/" + repo};
  };
  std::vector<Pushed> all{
      pushedAs("server", "jelbo/jelbo-server"), pushedAs("web", "jelbo/jelbo-web"),
      pushedAs("operator", "jelbo/operator"), pushedAs("postgres", "library/postgres")};
  std::string s(64, 's'), w(64, 'w'), o(64, 'o'), p(64, 'p');
  // Server and web go under image, Postgres under postgres.bundled, and the operator only into the
  // closing comment, as tag and digest together. The slash at the end of the registry is trimmed
  // wherever it is printed.
  EXPECT_EQ(
      Values(all, "1.4.0", "reg.test:5000/p/"),
      "# Jelbo 1.4.0 from the bundle pushed to reg.test:5000/p, every image pinned by digest.\n"
      "# helm install jelbo oci://reg.test:5000/p/jelbo/charts/jelbo-tiny --version 1.4.0 -n jelbo "
      "--values <this file>\n"
      "image:\n"
      "  server: {repository: reg.test:5000/p/jelbo/jelbo-server, tag: \"1.4.0\", digest: "
      "\"sha256:" +
          s +
          "\"}\n"
          "  web: {repository: reg.test:5000/p/jelbo/jelbo-web, tag: \"1.4.0\", digest: \"sha256:" +
          w +
          "\"}\n"
          "postgres:\n  bundled:\n    image: {repository: reg.test:5000/p/library/postgres, tag: "
          "\"18-alpine\", digest: \"sha256:" +
          p +
          "\"}\n"
          "# Connect clusters with the operator from the same bundle:\n"
          "#   jelbo cluster connect ... --image reg.test:5000/p/jelbo/operator:1.4.0@sha256:" +
          o + "\n");
  // With nothing pushed, the heading and the bare "image:" key remain, while the Postgres and
  // operator parts are left out.
  std::string none = Values({}, "1.4.0", "r");
  EXPECT_TRUE(none.ends_with("--values <this file>\nimage:\n")) << none;
}

}  // namespace
}  // namespace jelbo::bundle

namespace jelbo::bundle {
namespace {

TEST(ComponentLine, ShortDigestAndOnlyACountThatIsThere) {
  std::string d = "sha256:" + std::string(64, 'a');
  EXPECT_EQ(componentLine("image r.test/jelbo/web:1.4.0", d, 0),
            "image r.test/jelbo/web:1.4.0  sha256:aaaaaaaaaaaa\n");
  EXPECT_EQ(componentLine("web src.test/jelbo/web", d, 2),
            "web src.test/jelbo/web  sha256:aaaaaaaaaaaa  +2 signatures and attestations\n");
}

// The status line under a live copy tells the whole copy's bytes and time left: a guess from the
// units begun while some are still to come ("~"), exact once every unit has begun.
TEST(TerminalProgress, TheStatusLineTellsTheWholeCopy) {
  std::ostringstream out;
  auto t = std::chrono::steady_clock::time_point{};
  auto p = terminalProgress(out, 0, [&] { return t; });
  // The last status line drawn, after the sequence that clears the line.
  auto shown = [&] {
    std::string s = out.str();
    return s.substr(s.rfind("\r\x1b[K") + 4);
  };
  p->plan(2);
  p->start("a");
  p->expect(1000);
  t += std::chrono::seconds(1);
  p->advance(500);
  EXPECT_EQ(shown(), "  [1/2] a  500 B / 1000 B  (all: 500 B / ~2.0 KiB)  500 B/s  3s left");
  p->advance(500);
  p->finish();
  p->start("b");
  p->expect(3000);
  t += std::chrono::seconds(1);
  p->advance(1000);
  EXPECT_EQ(shown(), "  [2/2] b  1000 B / 2.9 KiB  (all: 2.0 KiB / 3.9 KiB)  1000 B/s  2s left");
  p->finish();
  // One unit in all: the unit's own figures are the whole copy's.
  std::ostringstream one;
  auto q = terminalProgress(one, 0, [&] { return t; });
  q->plan(1);
  q->start("c");
  q->expect(100);
  t += std::chrono::seconds(1);
  q->advance(50);
  std::string s = one.str();
  EXPECT_EQ(s.substr(s.rfind("\r\x1b[K") + 4), "  [1/1] c  50 B / 100 B  50 B/s  1s left");
}

}  // namespace
}  // namespace jelbo::bundle
