// A bundle made from a real registry, read by another OCI tool, and loaded back into the registry.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include <fmt/format.h>
#include <sys/stat.h>

#include "bundle/release_fixture.hpp"
#include "core/base64.hpp"
#include "core/env.hpp"
#include "engine/engines_env.hpp"
#include "oci/wire.hpp"

namespace jelbo::bundle {
namespace {

std::string sh(const std::string& cmd, int* code = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  if (code) *code = WEXITSTATUS(st);
  return out;
}

TEST(RealRegistry, CreateReadAndPush) {
  std::string host = jelbo::testing::enginesEnv()["JELBO_TEST_REGISTRY"];
  if (host.empty()) GTEST_SKIP() << "no test registry on this machine";
  RegistryOptions opts;
  opts.plainHttp = true;
  opts.env = [](const std::string&) { return std::optional<std::string>(); };
  auto reg = openRegistry(opts);
  if (!reg) GTEST_SKIP() << reg.error().text();

  std::string ns = host + "/bundle-test-" + std::to_string(std::random_device()());
  int code = 0;
  std::string out =
      sh("skopeo copy --all --src-tls-verify=false --dest-tls-verify=false docker://" + host +
             "/jelbo/busybox:test docker://" + ns + "/src/jelbo-server:1.4.0",
         &code);
  if (code != 0) GTEST_SKIP() << "cannot seed the registry: " << out;

  auto comps = ReleaseComponents(ns + "/src", "1.4.0", "");
  ASSERT_TRUE(comps);
  comps->resize(1);
  testing::BundleDir dir;
  std::string path = dir.file("b.tar");
  std::ostringstream progress;
  auto p = plainProgress(progress);
  auto m = testing::createFile(path, "1.4.0", *comps, **reg, p.get());
  ASSERT_TRUE(m) << m.error().text();
  std::string digest = m->components[0].digest;

  // The archive is an OCI layout that another tool reads by the component's name.
  out = sh("skopeo inspect --raw oci-archive:" + path + ":jelbo/jelbo-server:1.4.0", &code);
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(sha256Hex(out), digest);

  auto a = Archive::Open(path);
  ASSERT_TRUE(a) << a.error().text();
  auto pushed = Push(core::Context(), **a, ns + "/private/", **reg, p.get());
  ASSERT_TRUE(pushed) << pushed.error().text();
  out = sh("skopeo inspect --raw --tls-verify=false docker://" + ns +
               "/private/jelbo/jelbo-server:1.4.0",
           &code);
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(sha256Hex(out), digest);
  // Every platform's image came along.
  out = sh("skopeo copy --all --src-tls-verify=false docker://" + ns +
               "/private/jelbo/jelbo-server:1.4.0 oci:" + dir.file("layout") + ":x",
           &code);
  EXPECT_EQ(code, 0) << out;
}

// Seeds a repository through the distribution API with curl, independent of our client.
class Seeder {
 public:
  Seeder(std::string host, std::string repo, std::string dir)
      : host_(std::move(host)), repo_(std::move(repo)), dir_(std::move(dir)) {}

  // Uploads the bytes as a blob; returns their descriptor.
  nlohmann::ordered_json blob(const std::string& mediaType, const std::string& bytes) {
    std::string file = dir_ + "/upload";
    testing::writeAll(file, bytes);
    std::string digest = sha256Hex(bytes);
    int code = 0;
    std::string location =
        sh("curl -fsS -X POST -D - -o /dev/null http://" + host_ + "/v2/" + repo_ +
               "/blobs/uploads/ | sed -n 's/^[Ll]ocation: //p' | tr -d '\\r'",
           &code);
    EXPECT_EQ(code, 0) << location;
    if (!location.empty() && location.back() == '\n') location.pop_back();
    if (location.starts_with("/")) location = "http://" + host_ + location;
    std::string sep = location.find('?') == std::string::npos ? "?" : "&";
    std::string out =
        sh("curl -fsS -X PUT -H 'Content-Type: application/octet-stream' "
           "--data-binary @" +
               file + " '" + location + sep + "digest=" + digest + "'",
           &code);
    EXPECT_EQ(code, 0) << out;
    return {{"mediaType", mediaType}, {"digest", digest}, {"size", bytes.size()}};
  }
  // Puts a manifest under a tag or digest; returns its descriptor.
  nlohmann::ordered_json manifest(const nlohmann::ordered_json& doc, const std::string& ref = {}) {
    std::string bytes = doc.dump();
    std::string digest = sha256Hex(bytes);
    std::string file = dir_ + "/manifest";
    testing::writeAll(file, bytes);
    std::string mediaType = doc["mediaType"];
    int code = 0;
    std::string out =
        sh("curl -fsS -X PUT -H 'Content-Type: " + mediaType + "' --data-binary @" + file +
               " http://" + host_ + "/v2/" + repo_ + "/manifests/" + (ref.empty() ? digest : ref),
           &code);
    EXPECT_EQ(code, 0) << out;
    return {{"mediaType", mediaType}, {"digest", digest}, {"size", bytes.size()}};
  }
  // An image of one random gzip layer and a config for the platform.
  nlohmann::ordered_json image(const std::string& arch) {
    int code = 0;
    std::string layer = sh("head -c 200000 /dev/urandom | gzip -1 | cat > " + dir_ +
                               "/layer && cat " + dir_ + "/layer",
                           &code);
    nlohmann::ordered_json m;
    m["schemaVersion"] = 2;
    m["mediaType"] = kOCIManifestType;
    m["config"] = blob("application/vnd.oci.image.config.v1+json",
                       R"({"architecture":")" + arch +
                           R"(","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})");
    m["layers"] = {blob("application/vnd.oci.image.layer.v1.tar+gzip", layer)};
    auto d = manifest(m);
    d["platform"] = {{"architecture", arch}, {"os", "linux"}};
    return d;
  }
  // An artifact of one layer, tagged.
  void artifact(const std::string& tag, const std::string& layerType, const std::string& layer) {
    nlohmann::ordered_json m;
    m["schemaVersion"] = 2;
    m["mediaType"] = kOCIManifestType;
    m["config"] = blob("application/vnd.oci.image.config.v1+json", "{}");
    m["layers"] = {blob(layerType, layer)};
    manifest(m, tag);
  }

 private:
  std::string host_, repo_, dir_;
};

// What a site gets: a two-platform release with a signature and an SPDX attestation, bundled
// from one real registry, read by another OCI tool, and loaded into a second registry that
// needs a login, with every digest kept.
TEST(RealRegistry, SignedMultiPlatformReleaseIntoASecondRegistry) {
  auto env = jelbo::testing::enginesEnv();
  std::string host = env["JELBO_TEST_REGISTRY"], second = env["JELBO_TEST_AUTH_REGISTRY"];
  if (host.empty() || second.empty()) GTEST_SKIP() << "no test registries on this machine";
  testing::BundleDir dir;
  std::string ns = host + "/bundle-signed-" + std::to_string(std::random_device()());
  const std::string src = ns.substr(host.size() + 1) + "/jelbo-server";
  Seeder seed(host, src, dir.file(""));
  nlohmann::ordered_json idx;
  idx["schemaVersion"] = 2;
  idx["mediaType"] = kOCIIndexType;
  idx["manifests"] = {seed.image("amd64"), seed.image("arm64")};
  std::string top = seed.manifest(idx, "1.4.0")["digest"];
  std::string hex = top.substr(7);
  seed.artifact("sha256-" + hex + ".sig", "application/vnd.dev.cosign.simplesigning.v1+json",
                R"({"critical":{"image":{"docker-manifest-digest":")" + top + R"("}}})");
  const std::string spdx = R"({"spdxVersion":"SPDX-2.3","name":"jelbo-server"})";
  seed.artifact("sha256-" + hex + ".att", "application/vnd.dsse.envelope.v1+json",
                testing::envelope("https://spdx.dev/Document", spdx));

  RegistryOptions opts;
  opts.plainHttp = true;
  // The second registry's login, in a private auth.json of the test's own.
  std::string authFile = dir.file("auth.json");
  testing::writeAll(authFile, fmt::format(R"({{"auths":{{"{}":{{"auth":"{}"}}}}}})", second,
                                          core::encodeBase64(env["JELBO_TEST_AUTH_USER"] + ":" +
                                                             env["JELBO_TEST_AUTH_PASSWORD"])));
  ::chmod(authFile.c_str(), 0600);
  opts.env = core::mapEnv({{"REGISTRY_AUTH_FILE", authFile}, {"HOME", dir.file("home")}});
  auto reg = openRegistry(opts);
  ASSERT_TRUE(reg) << reg.error().text();

  auto comps = ReleaseComponents(ns, "1.4.0", "");
  ASSERT_TRUE(comps);
  comps->resize(1);
  std::string path = dir.file("b.tar");
  std::ostringstream progress;
  auto p = plainProgress(progress);
  auto m = testing::createFile(path, "1.4.0", *comps, **reg, p.get());
  ASSERT_TRUE(m) << m.error().text();
  const Component& c = m->components[0];
  EXPECT_EQ(c.digest, top);
  ASSERT_EQ(c.attached.size(), 2u);
  EXPECT_EQ(c.attached[0].tag, "sha256-" + hex + ".sig");
  EXPECT_EQ(c.attached[1].tag, "sha256-" + hex + ".att");
  EXPECT_EQ(c.sbom, "sboms/server.spdx.json");

  // Every manifest's blobs come before it in the archive, and the layout's own files close it.
  int code = 0;
  std::string listing = sh("tar tf " + path, &code);
  ASSERT_EQ(code, 0) << listing;
  EXPECT_TRUE(listing.ends_with("jelbo-bundle.json\noci-layout\nindex.json\n")) << listing;
  auto at = [&](const std::string& digest) { return listing.find(digest.substr(7)); };
  for (const auto& platform : idx["manifests"]) {
    std::string d = platform["digest"];
    EXPECT_LT(at(d), at(top));
    auto doc = nlohmann::json::parse(sh("curl -fsS -H 'Accept: " + std::string(kOCIManifestType) +
                                        "' http://" + host + "/v2/" + src + "/manifests/" + d));
    EXPECT_LT(at(doc["layers"][0]["digest"]), at(d));
    EXPECT_LT(at(doc["config"]["digest"]), at(d));
  }
  auto a = Archive::Open(path);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*(*a)->File("sboms/server.spdx.json"), spdx);

  // Another tool reads the archive: the release and its signature by their names.
  std::string raw =
      sh("skopeo inspect --raw oci-archive:" + path + ":jelbo/jelbo-server:1.4.0", &code);
  ASSERT_EQ(code, 0) << raw;
  EXPECT_EQ(sha256Hex(raw), top);
  raw =
      sh("skopeo inspect --raw oci-archive:" + path + ":jelbo/jelbo-server:sha256-" + hex + ".sig",
         &code);
  EXPECT_EQ(code, 0) << raw;

  // Into the second registry, with the login from auth.json.
  std::string target = second + "/site-" + std::to_string(std::random_device()());
  auto pushed = Push(core::Context(), **a, target, **reg, p.get());
  ASSERT_TRUE(pushed) << pushed.error().text();
  for (const std::string& tag :
       {std::string("1.4.0"), "sha256-" + hex + ".sig", "sha256-" + hex + ".att"}) {
    std::string there =
        sh("skopeo inspect --raw --authfile " + authFile + " --tls-verify=false docker://" +
               target + "/jelbo/jelbo-server:" + tag,
           &code);
    ASSERT_EQ(code, 0) << tag << ": " << there;
    std::string here =
        sh("skopeo inspect --raw --tls-verify=false docker://" + ns + "/jelbo-server:" + tag);
    EXPECT_EQ(sha256Hex(there), sha256Hex(here)) << tag;
  }
  // Both platforms came along, each pullable by its digest.
  std::string copyOut =
      sh("skopeo copy --all --src-authfile " + authFile + " --src-tls-verify=false docker://" +
             target + "/jelbo/jelbo-server:1.4.0 oci:" + dir.file("out") + ":x",
         &code);
  EXPECT_EQ(code, 0) << copyOut;
  std::string values = Values(*pushed, "1.4.0", target + "/");
  EXPECT_NE(values.find("server: {repository: " + target +
                        "/jelbo/jelbo-server, tag: \"1.4.0\", "
                        "digest: \"" +
                        top + "\"}"),
            std::string::npos)
      << values;
}

}  // namespace
}  // namespace jelbo::bundle
