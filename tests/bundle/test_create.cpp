// Creating bundles from a registry in memory: the components, the walk's order, attached
// signatures and attestations, SBOMs, and what fails.
#include <gtest/gtest.h>

#include "bundle/manifestdoc.hpp"
#include "bundle/release_fixture.hpp"

namespace jelbo::bundle {
namespace {

using testing::FakeRegistry;
using testing::ReleaseTest;
using Json = nlohmann::json;

// Trailing slashes on the namespace and the "v" before the version are dropped, so
// "reg.example:5000/ns//" with "v1.4.0" gives "reg.example:5000/ns/jelbo-server:1.4.0". The
// repository does not depend on the namespace: it is the path the image gets in a bundle, here
// "jelbo/jelbo-server".
TEST(ReleaseComponents, NamesSourcesAndTags) {
  auto comps =
      ReleaseComponents("reg.example:5000/ns//", "v1.4.0", "docker.io/library/postgres:18-alpine");
  ASSERT_TRUE(comps) << comps.error().text();
  // Ten components of the release and the Postgres image, which comes last. Tests further down
  // rely on these positions: they keep the server with resize(1) and take the chart from index 7.
  ASSERT_EQ(comps->size(), 11u);
  const Component& server = comps->front();
  EXPECT_EQ(server.name, "server");
  EXPECT_EQ(server.source, "reg.example:5000/ns/jelbo-server:1.4.0");
  EXPECT_EQ(server.repository, "jelbo/jelbo-server");
  EXPECT_EQ(server.tag, "1.4.0");
  EXPECT_EQ((*comps)[7].kind, "chart");
  EXPECT_EQ((*comps)[7].source, "reg.example:5000/ns/charts/jelbo-tiny:1.4.0");
  const Component& pg = comps->back();
  EXPECT_EQ(pg.name, "postgres");
  // The registry host is cut from the repository, while the source below keeps the image exactly
  // as it was given.
  EXPECT_EQ(pg.repository, "library/postgres");
  EXPECT_EQ(pg.tag, "18-alpine");
  EXPECT_EQ(pg.source, "docker.io/library/postgres:18-alpine");
}

TEST(ReleaseComponents, Refusals) {
  struct Case {
    const char* ns;
    const char* version;
    const char* postgres;
    // A null pointer asks only that the call fails, without naming which error it must be.
    const core::Sentinel* want;
  } cases[] = {
      {"", "1.0.0", "", &ErrSourceRequired},
      {"///", "1.0.0", "", &ErrSourceRequired},
      {"r/ns", "v", "", &ErrSourceRequired},
      {"r/ns", "1.0.0", "postgres", &ErrNeedsTag},
      {"r/ns", "1.0.0", "reg:5000/postgres", &ErrNeedsTag},
      // Refused whole, not cut at the last ":" or "@".
      {"r/ns", "1.0.0", "postgres@sha256:abc", nullptr},
      {"r/ns", "1.0.0", "postgres:18@md5:0123456789abcdef0123456789abcdef", nullptr},
      {"r/ns", "1.0.0", "postgres:18-alpine@", nullptr},
      {"r/ns", "1.0.0", "Postgres:18", nullptr},
      {"r/ns", "1.0.0", "postgres:a/b", nullptr},
  };
  // Namespaces of nothing but slashes and a version of only "v" are empty once trimmed, so they
  // fail like missing ones.
  for (const Case& c : cases) {
    auto comps = ReleaseComponents(c.ns, c.version, c.postgres);
    ASSERT_FALSE(comps) << c.ns << " " << c.postgres;
    if (c.want) {
      EXPECT_TRUE(core::is(comps.error(), *c.want)) << comps.error().text();
    }
  }
  // The colon in "reg:5000/postgres" belongs to the port, because a slash follows it, so the image
  // counts as having no tag. The text quotes the whole image and ends with the sentinel's own
  // message.
  EXPECT_EQ(ReleaseComponents("r/ns", "1", "reg:5000/postgres").error().text(),
            "the Postgres image \"reg:5000/postgres\": the image needs a tag");
}

// name[:tag][@digest]: a digest pins the image; the tag, when there is one, names it.
TEST(ReleaseComponents, PostgresPinnedByDigest) {
  // A digest of full length, 64 hex digits after the algorithm. The short "sha256:abc" is among
  // the refused images above.
  const std::string d = "sha256:" + std::string(64, 'a');
  struct Case {
    // An empty tag stands for an image that names none and is pinned by its digest alone.
    std::string image, repository, tag;
  } cases[] = {
      {"host.test/library/postgres@" + d, "library/postgres", ""},
      {"host.test:5000/library/postgres:18-alpine@" + d, "library/postgres", "18-alpine"},
      {"postgres:18-alpine", "library/postgres", "18-alpine"},
  };
  for (const Case& c : cases) {
    auto comps = ReleaseComponents("r/ns", "1.0.0", c.image);
    ASSERT_TRUE(comps) << c.image << ": " << comps.error().text();
    const Component& pg = comps->back();
    EXPECT_EQ(pg.repository, c.repository) << c.image;
    EXPECT_EQ(pg.tag, c.tag) << c.image;
    // The source is the image as given, digest included and with no "library/" put in:
    // "postgres:18-alpine" keeps that source although its repository becomes "library/postgres".
    EXPECT_EQ(pg.source, c.image);
  }
}

// The names of the archive's entries in order.
std::vector<std::string> entryNames(const std::string& path) {
  std::string data = testing::readAll(path);
  // Serves the archive to TarReader from memory. It holds a reference, so the string has to
  // outlive it; both are locals of this function.
  struct In : core::TarInput {
    std::string& d;
    std::size_t pos = 0;
    explicit In(std::string& s) : d(s) {}
    core::Result<std::size_t> read(char* buf, std::size_t n) override {
      // Copies no more than is left, so at the end of the data k is 0 and the read returns 0
      // bytes.
      std::size_t k = std::min(n, d.size() - pos);
      std::memcpy(buf, d.data() + pos, k);
      pos += k;
      return k;
    }
    // The offset counts from the start of the archive, not from the current position.
    core::Status seek(std::uint64_t o) override {
      pos = o;
      return {};
    }
    std::optional<std::uint64_t> size() const override { return d.size(); }
  } in(data);
  core::TarReader idx(in);
  std::vector<std::string> names;
  // Two things end the loop: a failed result makes the condition false, and an empty value inside
  // a good result means there are no more entries. After a failure the names read so far are
  // returned, so the callers' checks on the list are what would notice it.
  while (auto e = idx.next()) {
    if (!*e) break;
    names.push_back((*e)->name);
  }
  return names;
}

TEST_F(ReleaseTest, CopiesEveryComponentByDigest) {
  publish();
  std::string path = dir.file("b.tar");
  // No Postgres image is among the components of release(), hence ten below and not eleven.
  auto m = create(path, release());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->version, "1.4.0");
  ASSERT_EQ(m->components.size(), 10u);
  EXPECT_EQ(m->components[0].digest, digests["server"]);
  EXPECT_EQ(m->components[0].mediaType, kOCIManifestType);
  EXPECT_TRUE(m->components[0].attached.empty());

  // The match runs on into "web ", which shows that the next component starts right after the
  // server's count line, with nothing printed between them.
  EXPECT_TRUE(progressLines.starts_with("server src.test/jelbo/jelbo-server@" + digests["server"] +
                                        "\n  0 signatures and attestations\nweb "))
      << progressLines;

  // Children before their parent, the shared layer once, the three layout files last.
  auto names = entryNames(path);
  // The expected order is read from the manifest the registry serves, so the test need not know
  // the digests of the config and the layers.
  std::string serverManifest = src.manifestBytes("src.test/jelbo/jelbo-server", digests["server"]);
  auto doc = Json::parse(serverManifest);
  // Drops the seven characters of "sha256:" to get the file name under blobs/sha256/.
  auto blobName = [](const std::string& digest) { return "blobs/sha256/" + digest.substr(7); };
  // Guards the indexing below and the step back by three from the end.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names[0], blobName(doc["config"]["digest"]));
  EXPECT_EQ(names[1], blobName(doc["layers"][0]["digest"]));
  EXPECT_EQ(names[2], blobName(doc["layers"][1]["digest"]));
  EXPECT_EQ(names[3], blobName(digests["server"]));
  // The second layer is the one the images have in common; a walk that did not remember written
  // blobs would add it again for a later component.
  EXPECT_EQ(std::count(names.begin(), names.end(), blobName(doc["layers"][1]["digest"])), 1);
  std::vector<std::string> tail(names.end() - 3, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"jelbo-bundle.json", "oci-layout", "index.json"}));

  auto a = Archive::Open(path);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*(*a)->File("oci-layout"), R"({"imageLayoutVersion":"1.0.0"})");
  auto index = Json::parse(*(*a)->File("index.json"));
  EXPECT_EQ(index["schemaVersion"], 2);
  // With nothing attached there is one entry for each component. Configs and layers are reached
  // through the manifests and are not listed here.
  ASSERT_EQ(index["manifests"].size(), 10u);
  EXPECT_EQ(index["manifests"][0]["digest"], digests["server"]);
  EXPECT_EQ(index["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"],
            "jelbo/jelbo-server:1.4.0");
  EXPECT_EQ(index["manifests"][0]["annotations"]["dev.jelbo.bundle.component"], "server");
  std::string bundleJson = *(*a)->File("jelbo-bundle.json");
  // Fixes the start of the file to the byte: two-space indentation, and format before version.
  EXPECT_TRUE(bundleJson.starts_with("{\n  \"format\": 1,\n  \"version\": \"1.4.0\",\n"));
  EXPECT_FALSE(bundleJson.ends_with("\n"));
  // The key is left out altogether here, not written with an empty value.
  EXPECT_EQ(bundleJson.find("toolchains"), std::string::npos);
}

TEST_F(ReleaseTest, CarriesSignaturesAttestationsAndTheSBOM) {
  publish();
  const std::string repo = "src.test/jelbo/jelbo-server";
  const std::string hex = digests["server"].substr(7);
  // The signature is found through its tag alone, which is the image's digest with "-" in place of
  // ":" and ".sig" at the end. It does not appear in the referrers listing.
  std::string sig = src.addImage(repo, "sha256-" + hex + ".sig", {"a signature"}, "{}",
                                 "application/vnd.dev.cosign.simplesigning.v1+json");
  // The spacing after the colons is uneven, so a document that was parsed and written out again
  // would not match the byte comparison further down.
  std::string sbomDoc = R"({"spdxVersion": "SPDX-2.3", "name":"server"})";
  std::string att = testing::addAttestation(
      src, repo, testing::envelope("https://spdx.dev/Document/v2.3", sbomDoc));
  // The attestation has no tag and can be found only through this listing, which also supplies the
  // artifact type expected below.
  src.referrerLists[repo + "@" + digests["server"]] = {
      {kOCIManifestType, att, 100, "application/vnd.dev.sigstore.bundle.v0.3+json", {}, {}}};
  // A chart with an SPDX attestation still gets no SBOM.
  const std::string chartRepo = "src.test/jelbo/charts/jelbo-tiny";
  std::string chartAtt =
      testing::addAttestation(src, chartRepo, testing::envelope("https://spdx.dev/Document", "{}"),
                              "sha256-" + digests["jelbo-tiny"].substr(7) + ".att");

  std::string path = dir.file("b.tar");
  auto m = create(path, release());
  ASSERT_TRUE(m) << m.error().text();
  const Component& server = m->components[0];
  ASSERT_EQ(server.attached.size(), 2u);
  // Artifacts found by tag come before those from the referrers listing; the index entries below
  // follow the same order.
  EXPECT_EQ(server.attached[0].digest, sig);
  EXPECT_EQ(server.attached[0].tag, "sha256-" + hex + ".sig");
  EXPECT_EQ(server.attached[0].artifactType, "application/vnd.dev.cosign.simplesigning.v1+json");
  EXPECT_EQ(server.attached[1].digest, att);
  EXPECT_EQ(server.attached[1].tag, "");
  EXPECT_EQ(server.attached[1].artifactType, "application/vnd.dev.sigstore.bundle.v0.3+json");
  // The path is built from the component's name.
  EXPECT_EQ(server.sbom, "sboms/server.spdx.json");
  EXPECT_NE(progressLines.find("  2 signatures and attestations\n"), std::string::npos);
  const Component& chart = m->components[7];
  ASSERT_EQ(chart.attached.size(), 1u);
  EXPECT_EQ(chart.attached[0].digest, chartAtt);
  EXPECT_EQ(chart.sbom, "");

  auto a = Archive::Open(path);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*(*a)->File("sboms/server.spdx.json"), sbomDoc);  // bytes unchanged
  EXPECT_TRUE((*a)->ReadBlob(sig));
  EXPECT_TRUE((*a)->ReadBlob(att));
  auto index = Json::parse(*(*a)->File("index.json"));
  // Ten components, two artifacts attached to the server and one attached to the chart: 13.
  ASSERT_EQ(index["manifests"].size(), 13u);
  // Attached artifacts follow their component directly: the server is entry 0, its signature 1 and
  // its attestation 2. The attestation has no tag, so its annotations lack a ref.name.
  Json sigDesc = index["manifests"][1];
  EXPECT_EQ(sigDesc["digest"], sig);
  EXPECT_EQ(
      sigDesc["annotations"],
      (Json{{"dev.jelbo.bundle.attached-to", "server"},
            {"org.opencontainers.image.ref.name", "jelbo/jelbo-server:sha256-" + hex + ".sig"}}));
  EXPECT_EQ(index["manifests"][2]["annotations"],
            (Json{{"dev.jelbo.bundle.attached-to", "server"}}));
}

TEST_F(ReleaseTest, CarriesEveryPlatformOfAnIndexButNoForeignLayers) {
  auto [top, amd, arm, win] = publishServerIndex();

  std::string path = dir.file("b.tar");
  auto comps = release();
  comps.resize(1);
  // A registry without the referrers API must not make the copy fail; other errors from the
  // listing do, as Failures shows.
  src.noReferrersAPI = true;
  auto m = create(path, comps);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->components[0].mediaType, kOCIIndexType);
  auto a = Archive::Open(path);
  ASSERT_TRUE(a) << a.error().text();
  for (const std::string& d : {top, amd, arm, win}) EXPECT_TRUE((*a)->ReadBlob(d)) << d;
  // The digest of the external layer's content. The Windows manifest that names it is carried, but
  // the layer is not, and asking for it gives a distinct error.
  EXPECT_TRUE(core::is((*a)->Blob(core::sha256Digest("not carried")).error(), ErrNoSuchBlob));
  // The index comes after its children.
  auto names = entryNames(path);
  // A missing name would give names.size(), which could pass as a late position. The ReadBlob
  // checks above have already shown that the four blobs are there.
  auto pos = [&](const std::string& d) {
    return std::find(names.begin(), names.end(), "blobs/sha256/" + d.substr(7)) - names.begin();
  };
  EXPECT_LT(pos(amd), pos(arm));
  EXPECT_LT(pos(win), pos(top));
}

TEST_F(ReleaseTest, Failures) {
  publish();
  // A missing tag names the component and its source.
  src.repos["src.test/jelbo/jelbo-web"].tags.clear();
  auto m = create(dir.file("b.tar"), release());
  ASSERT_FALSE(m);
  EXPECT_TRUE(
      m.error().text().starts_with("web (src.test/jelbo/jelbo-web:1.4.0): resolve the tag: "))
      << m.error().text();
  // The sentinel can still be recognised under the component and step put in front of the message.
  EXPECT_TRUE(core::is(m.error(), ErrNotFound));

  // A registry serving bytes that are not what the manifest names.
  publish();
  std::string serverManifest = src.manifestBytes("src.test/jelbo/jelbo-server", digests["server"]);
  std::string layer = Json::parse(serverManifest)["layers"][0]["digest"];
  // The double keeps content under its digest, so changing the bytes leaves the manifest naming
  // the old digest, and only hashing what arrives can tell.
  src.content[layer] = "tampered layer";
  m = create(dir.file("b.tar"), release());
  ASSERT_FALSE(m);
  EXPECT_TRUE(core::is(m.error(), ErrContentMismatch)) << m.error().text();

  // A referrers listing that fails for another reason than not found.
  publish();
  // Puts the true bytes back, so that the referrers listing is the only thing left to fail.
  src.content[layer] = "layer of server";
  src.referrersFailure = "500 Internal Server Error";
  m = create(dir.file("b.tar"), release());
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().text().find("server (src.test/jelbo/jelbo-server:1.4.0): referrers: 500"),
            std::string::npos)
      << m.error().text();
}

TEST(SPDX, FromEnvelopes) {
  std::string doc = R"({"spdxVersion":"SPDX-2.3"})";
  std::string plain = testing::envelope("https://spdx.dev/Document/v2.3", doc);
  // The payload is taken still encoded in base64, to be placed unchanged in the Sigstore form of
  // the envelope.
  std::string payload = Json::parse(plain)["payload"];
  struct Case {
    const char* name;
    std::string layer;
    // No value covers both an envelope of another kind and a layer that cannot be read; the
    // function does not tell them apart.
    std::optional<std::string> want;
  } cases[] = {
      {"DSSE envelope", plain, doc},
      {"Sigstore bundle", R"({"mediaType":"x","dsseEnvelope":{"payload":")" + payload + R"("}})",
       doc},
      {"other predicate", testing::envelope("https://slsa.dev/provenance/v1", doc), std::nullopt},
      {"not base64", R"({"payload":"%%%"})", std::nullopt},
      {"not JSON", "garbage", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(spdxFromEnvelope(c.layer), c.want) << c.name;
}

}  // namespace
}  // namespace jelbo::bundle
