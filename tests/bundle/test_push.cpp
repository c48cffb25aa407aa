// Loading bundles into a second registry in memory, and the values file.
#include <gtest/gtest.h>

#include <set>

#include "bundle/release_fixture.hpp"

namespace jelbo::bundle {
namespace {

using testing::FakeRegistry;

class PushTest : public testing::ReleaseTest {
 protected:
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
  std::string att = testing::addAttestation(src, repo, "{}");
  src.referrerLists[repo + "@" + digests["operator"]] = {{kOCIManifestType, att, 1, "x", {}, {}}};
  auto a = bundle(release());
  ASSERT_TRUE(a);

  auto pushed = push(*a, "private.test:5000/mirror/");
  ASSERT_TRUE(pushed) << pushed.error().text();
  ASSERT_EQ(pushed->size(), 10u);
  EXPECT_EQ((*pushed)[0].ref, "private.test:5000/mirror/jelbo/jelbo-server");
  const std::string target = "private.test:5000/mirror/jelbo/operator";
  EXPECT_EQ(dst.repos[target].tags["1.4.0"], digests["operator"]);
  EXPECT_EQ(dst.repos[target].tags["sha256-" + hex + ".sig"], sig);
  EXPECT_TRUE(dst.repos[target].manifests.contains(att));  // by digest only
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
  ASSERT_TRUE(push(*a, "private.test:5000/mirror"));
  EXPECT_EQ(dst.blobUploads.size(), uploads);
  EXPECT_EQ(dst.manifestPuts.size(), 2 * puts);
}

TEST_F(PushTest, SharedManifestGoesToEachRepositoryWithItsChildren) {
  publish();
  auto comps = release();
  comps.resize(2);
  // web is the very same image as server.
  const std::string webRepo = "src.test/jelbo/jelbo-web";
  std::string serverBytes = src.manifestBytes("src.test/jelbo/jelbo-server", digests["server"]);
  for (auto& [d, bytes] : src.content) src.repos[webRepo].blobs.insert(d);
  src.addManifest(webRepo, serverBytes, kOCIManifestType, "1.4.0");
  auto a = bundle(comps);
  ASSERT_TRUE(a);
  ASSERT_TRUE(push(*a, "r.test"));
  EXPECT_EQ(dst.repos["r.test/jelbo/jelbo-web"].tags["1.4.0"], digests["server"]);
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
  EXPECT_EQ(uploads.size(), dst.blobUploads.size());
  // Two configs (both platforms share one), three layers; the external one stays out.
  EXPECT_EQ(dst.blobUploads.size(), 5u);
  EXPECT_EQ(dst.manifestPuts.back(), repo + ":1.4.0");
}

TEST_F(PushTest, DamagedBlobsLeaveNoTag) {
  publish();
  auto comps = release();
  comps.resize(1);
  auto a = bundle(comps);
  ASSERT_TRUE(a);
  a.reset();
  // Damage one layer's bytes inside the archive.
  std::string data = testing::readAll(path);
  std::size_t at = data.find("layer of server");
  ASSERT_NE(at, std::string::npos);
  data[at] = 'L';
  testing::writeAll(path, data);
  auto b = Archive::Open(path);
  ASSERT_TRUE(b);
  auto pushed = push(**b, "r.test");
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(pushed.error().text().starts_with("server: blob sha256:")) << pushed.error().text();
  EXPECT_TRUE(dst.repos["r.test/jelbo/jelbo-server"].tags.empty());
  EXPECT_TRUE(dst.manifestPuts.empty());

  // A damaged manifest is caught before anything is put.
  data = testing::readAll(path);
  data[at] = 'l';
  std::size_t m = data.find("\"schemaVersion\"");
  ASSERT_NE(m, std::string::npos);
  data[m + 1] = 'S';
  testing::writeAll(path, data);
  auto c = Archive::Open(path);
  ASSERT_TRUE(c);
  pushed = push(**c, "r.test");
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(core::is(pushed.error(), ErrDamaged)) << pushed.error().text();
  EXPECT_TRUE(dst.manifestPuts.empty());
}

TEST_F(PushTest, NeedsARegistry) {
  publish();
  auto comps = release();
  comps.resize(1);
  auto a = bundle(comps);
  ASSERT_TRUE(a);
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
    c.digest = "sha256:" + std::string(64, name[0]);
    return Pushed{c, "reg.test:5000/p/" + repo};
  };
  std::vector<Pushed> all{
      pushedAs("server", "jelbo/jelbo-server"), pushedAs("web", "jelbo/jelbo-web"),
      pushedAs("operator", "jelbo/operator"), pushedAs("postgres", "library/postgres")};
  std::string s(64, 's'), w(64, 'w'), o(64, 'o'), p(64, 'p');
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
  std::string none = Values({}, "1.4.0", "r");
  EXPECT_TRUE(none.ends_with("--values <this file>\nimage:\n")) << none;
}

}  // namespace
}  // namespace jelbo::bundle
