// A bundle made from a real registry, read by another OCI tool, and loaded back into the registry.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <sys/stat.h>

#include "bundle/release_fixture.hpp"
#include "core/base64.hpp"
#include "core/env.hpp"
#include "engine/engines_env.hpp"
#include "oci/registry.hpp"
#include "oci/wire.hpp"

namespace jelbo::bundle {
namespace {

// Live registries stand at both ends of these tests: content is seeded under a randomly named
// namespace, bundled into a tar, reopened as an archive and pushed to another namespace. Digests
// tie the steps together, and skopeo and curl, run through the shell, seed or check the results
// without using the code under test. Tests skip when no registry address is configured. Where
// traffic itself matters, a proxy process sits between client and registry, and its log is what
// the assertions count.
std::string sh(const std::string& cmd, int* code = nullptr) {
  std::string out;
  // The redirection is appended to the command text, so in a pipeline it applies to the last
  // command. Folding error output in lets a failed assertion print the tool's own message.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the shell and returns a wait status, not the exit code: on Linux an exit code
  // of 1 arrives as 256, which WEXITSTATUS turns back into 1.
  int st = ::pclose(p);
  if (code) *code = WEXITSTATUS(st);
  return out;
}

TEST(RealRegistry, CreateReadAndPush) {
  std::string host = jelbo::testing::enginesEnv()["JELBO_TEST_REGISTRY"];
  if (host.empty()) GTEST_SKIP() << "no test registry on this machine";
  RegistryOptions opts;
  opts.plainHttp = true;
  // The lookup finds no variable at all, so the machine's own settings cannot reach the client
  // through it.
  opts.env = [](const std::string&) { return std::optional<std::string>(); };
  auto reg = openRegistry(opts);
  if (!reg) GTEST_SKIP() << reg.error().text();

  // A random namespace keeps a run from finding repositories that an earlier run left in the
  // registry.
  std::string ns = host + "/bundle-test-" + std::to_string(std::random_device()());
  int code = 0;
  std::string out =
      sh("skopeo copy --all --src-tls-verify=false --dest-tls-verify=false docker://" + host +
             "/jelbo/busybox:test docker://" + ns + "/src/jelbo-server:1.4.0",
         &code);
  // Seeding depends on skopeo and on an image already in the registry, so a failure here says
  // nothing about bundles and skips the test.
  if (code != 0) GTEST_SKIP() << "cannot seed the registry: " << out;

  auto comps = ReleaseComponents(ns + "/src", "1.4.0", "");
  ASSERT_TRUE(comps);
  // Only jelbo-server was seeded, so the list is cut to its first component; asking for the others
  // would look for repositories that do not exist.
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
  // This has to stop the test: on failure the output holds an error text, and hashing that would
  // only give a confusing mismatch.
  ASSERT_EQ(code, 0) << out;
  // The raw manifest is printed byte for byte, so its hash is the digest itself. Even a change of
  // whitespace or key order on the way would show.
  EXPECT_EQ(core::sha256Digest(out), digest);

  auto a = Archive::Open(path);
  ASSERT_TRUE(a) << a.error().text();
  // The target ends in a slash here and has none in the second test, yet both expect the component
  // directly below it, as in /private/jelbo/jelbo-server.
  auto pushed = Push(core::Context(), **a, ns + "/private/", **reg, p.get());
  ASSERT_TRUE(pushed) << pushed.error().text();
  out = sh("skopeo inspect --raw --tls-verify=false docker://" + ns +
               "/private/jelbo/jelbo-server:1.4.0",
           &code);
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(core::sha256Digest(out), digest);
  // Every platform's image came along.
  out = sh("skopeo copy --all --src-tls-verify=false docker://" + ns +
               "/private/jelbo/jelbo-server:1.4.0 oci:" + dir.file("layout") + ":x",
           &code);
  EXPECT_EQ(code, 0) << out;
}

// Seeds a repository through the distribution API with curl, independent of our client.
class Seeder {
 public:
  // The directory holds scratch files with fixed names that later calls overwrite, so seeders that
  // share one directory must be used one after another.
  Seeder(std::string host, std::string repo, std::string dir)
      : host_(std::move(host)), repo_(std::move(repo)), dir_(std::move(dir)) {}

  // Uploads the bytes as a blob; returns their descriptor.
  nlohmann::ordered_json blob(const std::string& mediaType, const std::string& bytes) {
    // The bytes go through a file because a command line cannot carry arbitrary binary data, zero
    // bytes included.
    std::string file = dir_ + "/upload";
    testing::writeAll(file, bytes);
    std::string digest = core::sha256Digest(bytes);
    int code = 0;
    // An upload takes two requests: the POST opens a session, and its Location header says where
    // to send the bytes. The pipeline prints only the headers, picks that one in either
    // capitalization, and drops the carriage return that ends an HTTP header line.
    std::string location =
        sh("curl -fsS -X POST -D - -o /dev/null http://" + host_ + "/v2/" + repo_ +
               "/blobs/uploads/ | sed -n 's/^[Ll]ocation: //p' | tr -d '\\r'",
           &code);
    EXPECT_EQ(code, 0) << location;
    // The newline left by sed would otherwise end up inside the quoted URL.
    if (!location.empty() && location.back() == '\n') location.pop_back();
    // A registry may answer with a path alone, which curl cannot use without scheme and host.
    if (location.starts_with("/")) location = "http://" + host_ + location;
    // The session URL may already carry a query. With "uploads/1?state=a" the digest is joined by
    // "&", with plain "uploads/1" by "?".
    std::string sep = location.find('?') == std::string::npos ? "?" : "&";
    // The digest parameter closes the upload in this one request; the registry compares it with
    // the bytes received.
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
    // The document is serialized once, and the same string is hashed, measured and uploaded.
    // Dumping it again in another form could give a digest that does not match the stored bytes.
    std::string bytes = doc.dump();
    std::string digest = core::sha256Digest(bytes);
    std::string file = dir_ + "/manifest";
    testing::writeAll(file, bytes);
    std::string mediaType = doc["mediaType"];
    int code = 0;
    // Without a ref the manifest is stored under its own digest and gets no tag, which is how the
    // platform images below an index and the referrers are kept.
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
    // Random data hardly compresses, so the layer stays near 200000 bytes, and each call gives a
    // new digest that no earlier upload can have stored.
    std::string layer = sh("head -c 200000 /dev/urandom | gzip -1 | cat > " + dir_ +
                               "/layer && cat " + dir_ + "/layer",
                           &code);
    nlohmann::ordered_json m;
    m["schemaVersion"] = 2;
    m["mediaType"] = kOCIManifestType;
    m["config"] = blob("application/vnd.oci.image.config.v1+json",
                       R"({"architecture":")" + arch +
                           R"(","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})");
    // Braces around a single JSON object make an array of one element, as the manifest format
    // wants for layers.
    m["layers"] = {blob("application/vnd.oci.image.layer.v1.tar+gzip", layer)};
    auto d = manifest(m);
    // The platform belongs to the descriptor in the index, not to the image manifest, so it is
    // added after the manifest was hashed and stored.
    d["platform"] = {{"architecture", arch}, {"os", "linux"}};
    return d;
  }
  // An image of the given layers (gzip media type, any bytes).
  nlohmann::ordered_json imageOf(const std::vector<std::string>& layers,
                                 const std::string& tag = {}) {
    nlohmann::ordered_json m;
    m["schemaVersion"] = 2;
    m["mediaType"] = kOCIManifestType;
    m["config"] = blob("application/vnd.oci.image.config.v1+json",
                       R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers"}})");
    // Starting from an explicit array keeps the field a list even when no layers are given; an
    // untouched field would be written as null.
    m["layers"] = nlohmann::ordered_json::array();
    for (const std::string& l : layers)
      m["layers"].push_back(blob("application/vnd.oci.image.layer.v1.tar+gzip", l));
    return manifest(m, tag);
  }
  // An artifact that refers to `subject`, stored by digest only; returns its descriptor.
  nlohmann::ordered_json referrer(const nlohmann::ordered_json& subject,
                                  const std::string& artifactType, const std::string& layer) {
    nlohmann::ordered_json m;
    m["schemaVersion"] = 2;
    m["mediaType"] = kOCIManifestType;
    m["artifactType"] = artifactType;
    m["config"] = blob("application/vnd.oci.empty.v1+json", "{}");
    m["layers"] = {blob("application/vnd.dsse.envelope.v1+json", layer)};
    // The subject is the full descriptor of the image, so the image has to be seeded first to know
    // its digest and size.
    m["subject"] = subject;
    auto d = manifest(m);
    // The type is repeated on the descriptor, so that an index listing this artifact shows it
    // without the manifest being fetched.
    d["artifactType"] = artifactType;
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
  // Seeder takes the repository path without the host. For a host of 8 characters, substr(9) also
  // skips the slash that follows it.
  const std::string src = ns.substr(host.size() + 1) + "/jelbo-server";
  Seeder seed(host, src, dir.file(""));
  nlohmann::ordered_json idx;
  idx["schemaVersion"] = 2;
  idx["mediaType"] = kOCIIndexType;
  // Both platform images are stored before the index that names them, since a registry may refuse
  // an index whose manifests it does not have.
  idx["manifests"] = {seed.image("amd64"), seed.image("arm64")};
  std::string top = seed.manifest(idx, "1.4.0")["digest"];
  // Cuts the 7 characters of "sha256:" and leaves 64 hex digits. A tag cannot contain a colon, so
  // the attachment tags are built as "sha256-" plus these digits and a suffix.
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
  // Doubled braces are literal ones to fmt, so the result nests auths, the registry's address and
  // auth, whose value is the base64 of user:password.
  testing::writeAll(authFile, fmt::format(R"({{"auths":{{"{}":{{"auth":"{}"}}}}}})", second,
                                          core::encodeBase64(env["JELBO_TEST_AUTH_USER"] + ":" +
                                                             env["JELBO_TEST_AUTH_PASSWORD"])));
  ::chmod(authFile.c_str(), 0600);
  // HOME points into the test's directory, so a login file in the real home directory is not found
  // through it.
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
  // The component is pinned to the index, not to one of its platform images; otherwise the other
  // platform would be lost.
  EXPECT_EQ(c.digest, top);
  // The size is asserted first because the next lines index both elements. Their order, signature
  // before attestation, is part of what is checked.
  ASSERT_EQ(c.attached.size(), 2u);
  EXPECT_EQ(c.attached[0].tag, "sha256-" + hex + ".sig");
  EXPECT_EQ(c.attached[1].tag, "sha256-" + hex + ".att");
  EXPECT_EQ(c.sbom, "sboms/server.spdx.json");

  // Every manifest's blobs come before it in the archive, and the layout's own files close it.
  int code = 0;
  // tar lists entries in the order they are stored, so a position in this text stands for a
  // position in the archive.
  std::string listing = sh("tar tf " + path, &code);
  ASSERT_EQ(code, 0) << listing;
  EXPECT_TRUE(listing.ends_with("jelbo-bundle.json\noci-layout\nindex.json\n")) << listing;
  // Blobs are listed by their hex digits, so the prefix is cut before the search. A digest that is
  // missing gives npos, the largest value, and fails as the left side of EXPECT_LT.
  auto at = [&](const std::string& digest) { return listing.find(digest.substr(7)); };
  for (const auto& platform : idx["manifests"]) {
    std::string d = platform["digest"];
    EXPECT_LT(at(d), at(top));
    // The platform manifest is fetched from the source registry to learn its layer and config
    // digests, which the index does not contain.
    auto doc = nlohmann::json::parse(sh("curl -fsS -H 'Accept: " + std::string(kOCIManifestType) +
                                        "' http://" + host + "/v2/" + src + "/manifests/" + d));
    EXPECT_LT(at(doc["layers"][0]["digest"]), at(d));
    EXPECT_LT(at(doc["config"]["digest"]), at(d));
  }
  auto a = Archive::Open(path);
  ASSERT_TRUE(a) << a.error().text();
  // The SBOM file holds the document that was wrapped in the attestation, byte for byte, not the
  // envelope around it.
  EXPECT_EQ(*(*a)->File("sboms/server.spdx.json"), spdx);

  // Another tool reads the archive: the release and its signature by their names.
  std::string raw =
      sh("skopeo inspect --raw oci-archive:" + path + ":jelbo/jelbo-server:1.4.0", &code);
  ASSERT_EQ(code, 0) << raw;
  EXPECT_EQ(core::sha256Digest(raw), top);
  raw =
      sh("skopeo inspect --raw oci-archive:" + path + ":jelbo/jelbo-server:sha256-" + hex + ".sig",
         &code);
  EXPECT_EQ(code, 0) << raw;

  // Into the second registry, with the login from auth.json.
  std::string target = second + "/site-" + std::to_string(std::random_device()());
  auto pushed = Push(core::Context(), **a, target, **reg, p.get());
  ASSERT_TRUE(pushed) << pushed.error().text();
  // The release tag alone would not prove the signature and attestation arrived, so all three tags
  // are read from both registries and compared by the hash of their manifests.
  for (const std::string& tag :
       {std::string("1.4.0"), "sha256-" + hex + ".sig", "sha256-" + hex + ".att"}) {
    std::string there =
        sh("skopeo inspect --raw --authfile " + authFile + " --tls-verify=false docker://" +
               target + "/jelbo/jelbo-server:" + tag,
           &code);
    ASSERT_EQ(code, 0) << tag << ": " << there;
    std::string here =
        sh("skopeo inspect --raw --tls-verify=false docker://" + ns + "/jelbo-server:" + tag);
    EXPECT_EQ(core::sha256Digest(there), core::sha256Digest(here)) << tag;
  }
  // Both platforms came along, each pullable by its digest.
  std::string copyOut =
      sh("skopeo copy --all --src-authfile " + authFile + " --src-tls-verify=false docker://" +
             target + "/jelbo/jelbo-server:1.4.0 oci:" + dir.file("out") + ":x",
         &code);
  EXPECT_EQ(code, 0) << copyOut;
  // The generated values must name the new registry but keep the old digest, since pushing does
  // not change the manifest.
  std::string values = Values(*pushed, "1.4.0", target + "/");
  EXPECT_NE(values.find("server: {repository: " + target +
                        "/jelbo/jelbo-server, tag: \"1.4.0\", "
                        "digest: \"" +
                        top + "\"}"),
            std::string::npos)
      << values;
}

std::string randomBytes(std::size_t n) {
  std::mt19937_64 gen(std::random_device{}());
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = gen();
    // Each step copies at most 8 bytes and the last one only what is left: for 20 bytes the copies
    // are 8, 8 and 4, so nothing is written past the end.
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// The random number is padded to 8 hex digits, so 255 gives a name ending in -000000ff.
std::string unique(const std::string& what) {
  return fmt::format("{}-{:08x}", what, std::random_device()());
}

// The default limit of a minute keeps ordinary transfers from counting as stalled; the stall tests
// pass one second to stay short.
RegistryOptions plainOptions(std::chrono::milliseconds stall = std::chrono::seconds(60)) {
  RegistryOptions opts;
  opts.plainHttp = true;
  opts.env = [](const std::string&) { return std::optional<std::string>(); };
  opts.stallTimeout = stall;
  return opts;
}

// The stall proxy of testing/registry between the client and a registry: it passes exchanges
// through, logs each, and stalls the first N blob downloads or uploads of 64 KiB or more (-1:
// all of them).
class StallProxy {
 public:
  StallProxy(const std::string& upstream, const std::string& dir, int downloads, int uploads) {
    // The counter gives each proxy of this process its own files. Tests start several in one
    // directory, and a reused port file would hand out the port of a proxy that has already
    // stopped.
    static int n = 0;
    std::string base = dir + "/proxy" + std::to_string(++n);
    portFile_ = base + ".port";
    logFile_ = base + ".log";
    std::vector<std::string> args{"python3",
                                  JELBO_STALL_PROXY,
                                  "--upstream",
                                  upstream,
                                  "--port-file",
                                  portFile_,
                                  "--log",
                                  logFile_,
                                  "--stall-downloads",
                                  std::to_string(downloads),
                                  "--stall-uploads",
                                  std::to_string(uploads),
                                  "--min-size",
                                  "65536"};
    pid_ = ::fork();
    if (pid_ == 0) {
      // execvp needs a list of mutable pointers ending in null. They point into args, which
      // outlives the call.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      // Reached only when python3 could not be started. _exit leaves without running the parent's
      // exit handlers or flushing its copied buffers a second time.
      _exit(127);
    }
    // Waits for the proxy to report its port, up to 500 tries of 10 ms, about 5 seconds. If none
    // appears port_ stays empty and up() returns false.
    for (int i = 0; i < 500 && port_.empty(); ++i) {
      std::ifstream f(portFile_);
      std::getline(f, port_);
      if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~StallProxy() {
    // A failed fork leaves -1, and kill with -1 would signal every process the user may signal.
    // After the signal, waitpid collects the child so that no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return !port_.empty(); }
  std::string host() const { return "127.0.0.1:" + port_; }
  // Reads the file anew on each call, so the result covers what the proxy has logged up to that
  // moment.
  std::vector<std::string> log() const {
    std::ifstream f(logFile_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }
  std::string dump() const {
    std::string out;
    for (const std::string& l : log()) out += l + "\n";
    return out;
  }
  // Log lines that contain every one of `parts`.
  std::vector<std::string> lines(std::initializer_list<std::string> parts) const {
    std::vector<std::string> out;
    for (const std::string& l : log()) {
      bool all = true;
      // The parts may stand anywhere in the line and in any order; an empty list matches every
      // line.
      for (const std::string& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  std::string portFile_, logFile_, port_;
};

// Only reads the address, which is empty when not configured. The skip stays with the caller,
// because GTEST_SKIP returns from the function it is written in.
std::string registryOrSkip(const char* name = "JELBO_TEST_REGISTRY") {
  return jelbo::testing::enginesEnv()[name];
}

// create -> push -> create against a registry without the referrers API (as many private
// registries are): the signature found by its tag and both artifacts found as referrers are all
// found again in the registry the bundle was pushed to.
TEST(RealRegistry, AttachedArtifactsSurviveARoundTrip) {
  std::string host = registryOrSkip();
  if (host.empty()) GTEST_SKIP() << "no test registry on this machine";
  testing::BundleDir dir;
  std::string ns = host + "/" + unique("bundle-rt");
  Seeder seed(host, ns.substr(host.size() + 1) + "/jelbo-server", dir.file(""));
  auto top = seed.imageOf({randomBytes(4096)}, "1.4.0");
  std::string hex = std::string(top["digest"]).substr(7);
  seed.artifact("sha256-" + hex + ".sig", "application/vnd.dev.cosign.simplesigning.v1+json", "{}");
  // What a client of such a registry leaves: the artifacts by digest and the referrers tag.
  nlohmann::ordered_json index = {{"schemaVersion", 2},
                                  {"mediaType", kOCIIndexType},
                                  {"manifests", nlohmann::ordered_json::array()}};
  index["manifests"].push_back(seed.referrer(top, "application/vnd.in-toto+json", "attestation"));
  index["manifests"].push_back(seed.referrer(top, "application/spdx+json", "sbom"));
  // The image's digest as a tag without a suffix is the OCI fallback for registries that lack the
  // referrers API: clients read this index to find the artifacts.
  seed.manifest(index, "sha256-" + hex);

  auto reg = openRegistry(plainOptions());
  ASSERT_TRUE(reg) << reg.error().text();
  auto attachedOf = [&](const std::string& from, const std::string& path) {
    auto comps = ReleaseComponents(from, "1.4.0", "");
    EXPECT_TRUE(comps);
    comps->resize(1);
    auto m = testing::createFile(path, "1.4.0", *comps, **reg, nullptr);
    EXPECT_TRUE(m) << m.error().text();
    // A set, because the comparison is about which artifacts are found and not in what order. A
    // failed creation returns it empty.
    std::set<std::string> out;
    if (m)
      for (const Attached& a : m->components[0].attached) out.insert(a.digest);
    return out;
  };
  auto before = attachedOf(ns, dir.file("a.tar"));
  // One signature by tag plus two referrers. Without this check, two equally incomplete results
  // would pass the comparison at the end.
  ASSERT_EQ(before.size(), 3u);

  auto a = Archive::Open(dir.file("a.tar"));
  ASSERT_TRUE(a) << a.error().text();
  std::string site = host + "/" + unique("bundle-rt-site");
  auto pushed = Push(core::Context(), **a, site, **reg, nullptr);
  ASSERT_TRUE(pushed) << pushed.error().text();
  // Push places components under "jelbo" below the site, so the second bundle is made from there.
  EXPECT_EQ(attachedOf(site + "/jelbo", dir.file("b.tar")), before);
}

// A base layer shared by two images crosses the wire once: the second repository mounts it.
TEST(RealRegistry, SharedLayersAreSentOnce) {
  std::string host = registryOrSkip();
  if (host.empty()) GTEST_SKIP() << "no test registry on this machine";
  testing::BundleDir dir;
  std::string ns = host + "/" + unique("bundle-shared");
  std::string base = randomBytes(1 << 20);
  for (const char* name : {"jelbo-server", "jelbo-web"}) {
    Seeder seed(host, ns.substr(host.size() + 1) + "/" + name, dir.file(""));
    seed.imageOf({base, randomBytes(1000)}, "1.4.0");
  }
  auto reg = openRegistry(plainOptions());
  ASSERT_TRUE(reg) << reg.error().text();
  auto comps = ReleaseComponents(ns, "1.4.0", "");
  comps->resize(2);
  // The bundle is made straight from the registry, before the proxy exists, so the proxy's log
  // holds only the push.
  ASSERT_TRUE(testing::createFile(dir.file("b.tar"), "1.4.0", *comps, **reg, nullptr));
  auto a = Archive::Open(dir.file("b.tar"));
  ASSERT_TRUE(a);

  // With both counts at zero nothing stalls, and the proxy serves as a recorder.
  StallProxy proxy(host, dir.path(), 0, 0);
  ASSERT_TRUE(proxy.up());
  auto pushed =
      Push(core::Context(), **a, proxy.host() + "/" + unique("bundle-shared-site"), **reg, nullptr);
  ASSERT_TRUE(pushed) << pushed.error().text();
  std::string hex = core::sha256Digest(base).substr(7);
  EXPECT_EQ(proxy.lines({"PUT ", hex}).size(), 1u) << proxy.dump();
  // The colon of the digest is percent-encoded in the query. Status 201 means the blob was
  // mounted; a registry that declines answers 202 and opens an ordinary upload.
  EXPECT_EQ(proxy.lines({"POST ", "mount=sha256%3A" + hex, " 201"}).size(), 1u) << proxy.dump();
}

// A registry that stops sending in the middle of a blob: the download is abandoned after the
// stall limit and resumed with a range request; one that always does fails the creation naming
// the blob and the registry.
TEST(RealRegistry, DownloadsThatStall) {
  std::string host = registryOrSkip();
  if (host.empty()) GTEST_SKIP() << "no test registry on this machine";
  testing::BundleDir dir;
  std::string path = unique("bundle-stall-get") + "/jelbo-server";
  Seeder seed(host, path, dir.file(""));
  // One MiB is well above the proxy's threshold of 65536 bytes, while the config and manifest are
  // far below it, so only the layer can stall.
  std::string layer = randomBytes(1 << 20);
  seed.imageOf({layer}, "1.4.0");
  std::string hex = core::sha256Digest(layer).substr(7);
  auto reg = openRegistry(plainOptions(std::chrono::milliseconds(1000)));
  ASSERT_TRUE(reg);

  for (int stalls : {1, -1}) {
    SCOPED_TRACE(stalls);
    StallProxy proxy(host, dir.path(), stalls, 0);
    ASSERT_TRUE(proxy.up());
    // The client must see the proxy as the registry, so the namespace is the proxy's address plus
    // the seeded path without its last segment.
    std::string ns = proxy.host() + "/" + path.substr(0, path.rfind('/'));
    auto comps = ReleaseComponents(ns, "1.4.0", "");
    comps->resize(1);
    auto m = testing::createFile(dir.file("b.tar"), "1.4.0", *comps, **reg, nullptr);
    if (stalls == 1) {
      ASSERT_TRUE(m) << m.error().text();
      auto a = Archive::Open(dir.file("b.tar"));
      ASSERT_TRUE(a);
      EXPECT_TRUE((*a)->ReadBlob("sha256:" + hex).has_value());
      ASSERT_EQ(proxy.lines({"GET ", hex, " stalled"}).size(), 1u);
      // The proxy stops halfway, so the resumed request starts at 1048576 / 2 = 524288 and is
      // answered 206, partial content. A restart from zero would not match.
      EXPECT_EQ(proxy.lines({"GET ", hex, fmt::format(" bytes={}- 206", layer.size() / 2)}).size(),
                1u)
          << proxy.dump();
    } else {
      ASSERT_FALSE(m);
      std::string text = m.error().text();
      // The kind of error must survive the text wrapped around it, so that callers can tell a
      // stall from other failures.
      EXPECT_TRUE(core::is(m.error(), oci::ErrStalled)) << text;
      EXPECT_NE(text.find("blob sha256:"), std::string::npos) << text;
      EXPECT_NE(text.find(proxy.host()), std::string::npos) << text;
      EXPECT_NE(text.find("tried 4 times"), std::string::npos) << text;
    }
  }
}

// A registry that stops reading in the middle of an upload: the upload starts over; one that
// always does fails the push naming the blob and the registry.
TEST(RealRegistry, UploadsThatStall) {
  std::string host = registryOrSkip();
  if (host.empty()) GTEST_SKIP() << "no test registry on this machine";
  testing::BundleDir dir;
  std::string ns = host + "/" + unique("bundle-stall-put");
  Seeder seed(host, ns.substr(host.size() + 1) + "/jelbo-server", dir.file(""));
  // Larger than what the sockets between client and proxy buffer.
  std::string layer = randomBytes(24 << 20);
  seed.imageOf({layer}, "1.4.0");
  std::string hex = core::sha256Digest(layer).substr(7);
  auto reg = openRegistry(plainOptions(std::chrono::milliseconds(1000)));
  ASSERT_TRUE(reg);
  auto comps = ReleaseComponents(ns, "1.4.0", "");
  comps->resize(1);
  ASSERT_TRUE(testing::createFile(dir.file("b.tar"), "1.4.0", *comps, **reg, nullptr));
  auto a = Archive::Open(dir.file("b.tar"));
  ASSERT_TRUE(a);

  for (int stalls : {1, -1}) {
    SCOPED_TRACE(stalls);
    StallProxy proxy(host, dir.path(), 0, stalls);
    ASSERT_TRUE(proxy.up());
    // Each round pushes to a new name, because a repository that already holds the layer would
    // need no upload to stall.
    std::string site = proxy.host() + "/" + unique("bundle-stall-site");
    auto pushed = Push(core::Context(), **a, site, **reg, nullptr);
    if (stalls == 1) {
      ASSERT_TRUE(pushed) << pushed.error().text();
      EXPECT_EQ(proxy.lines({"PUT ", hex, "stalled"}).size(), 1u) << proxy.dump();
      // Unlike a download, the upload does not continue midway: the same blob shows up in two PUT
      // requests, one stalled and one completed with 201.
      EXPECT_EQ(proxy.lines({"PUT ", hex, " 201"}).size(), 1u) << proxy.dump();
    } else {
      ASSERT_FALSE(pushed);
      std::string text = pushed.error().text();
      EXPECT_TRUE(core::is(pushed.error(), oci::ErrStalled)) << text;
      EXPECT_NE(text.find("push blob sha256:"), std::string::npos) << text;
      EXPECT_NE(text.find(proxy.host()), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace jelbo::bundle
