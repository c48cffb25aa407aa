// The registry client against the real test registries of the engine set-up: open, password
// (basic) and token authentication, with skopeo seeding images of both manifest families.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/env.hpp"
#include "engine/engines_env.hpp"
#include "oci/registry.hpp"
#include "oci/wire.hpp"
#include "registry/token_issuer.hpp"
#include "sys/process.hpp"

namespace jelbo::oci {
namespace {

namespace fs = std::filesystem;

// Eight lower-case hex digits, padded with zeros, so 255 would give "000000ff". The result is
// valid inside a repository name or a tag, and the tests put it into names and contents so that a
// run does not meet blobs left by an earlier one.
std::string randomName() {
  std::random_device rd;
  return fmt::format("{:08x}", rd());
}

// Turns a string into a pull-style reader: each call copies up to n bytes and moves on, and once
// the data is used up it returns 0. The lambda holds its own copy of the data, so the caller's
// string may go away. The offset sits behind a shared pointer, so copies of one Source continue
// from the same position; a second push needs a new sourceOf.
Source sourceOf(const std::string& data) {
  auto off = std::make_shared<std::size_t>(0);
  return [data, off](char* buf, std::size_t n) -> core::Result<std::size_t> {
    // The offset never passes data.size(), so the unsigned subtraction cannot wrap. With 10 bytes
    // of data and n of 8, the calls return 8, then 2, then 0.
    n = std::min(n, data.size() - *off);
    std::memcpy(buf, data.data() + *off, n);
    *off += n;
    return n;
  };
}

// Digest and size both come from the same bytes, so the descriptor always agrees with what
// sourceOf delivers for that string. The media type stays empty unless the caller needs it.
Descriptor descriptorOf(const std::string& data, std::string mediaType = {}) {
  return {.mediaType = std::move(mediaType),
          .digest = core::sha256Digest(data),
          .size = static_cast<std::int64_t>(data.size())};
}

// Builds a one-layer OCI manifest as text. Its own digest is the hash of these exact characters,
// so callers must push and hash the same string and not format it again. The doubled braces are
// literal braces to fmt.
std::string manifestOf(const std::string& config, const std::string& layer) {
  return fmt::format(
      R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"{}","size":{}}},"layers":[{{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"{}","size":{}}}]}})",
      kOCIManifest, core::sha256Digest(config), config.size(), core::sha256Digest(layer),
      layer.size());
}

// Gives each test a private directory and clients whose credentials come only from files the test
// wrote there. The registries are outside processes, described by the environment map that SetUp
// loads.
class RealRegistries : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::enginesEnv();
    // Skipping here keeps the test body from running, and dir_ stays empty, which TearDown relies
    // on.
    if (env_["JELBO_TEST_REGISTRY"].empty())
      GTEST_SKIP() << "no test registries here (scripts/engines sets them up)";
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/oci-real-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // An empty dir_ means that no directory was made, because SetUp skipped or failed early.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  Reference ref(const std::string& text) {
    auto r = parseReference(text, {.plainHttp = true});
    // A function that returns a value cannot use the ASSERT macros, which return without one, so
    // the helpers here report with EXPECT.
    EXPECT_TRUE(r) << text;
    return *r;
  }

  // A private auth.json holding the password registry's login.
  std::string authFile(const std::string& password) {
    std::string path = dir_ + "/auth.json";
    {
      // The inner block closes the stream, so the login is completely written before the mode
      // changes and a client reads it. The auth value is base64 of "user:password". Each call
      // overwrites the same path, so only the latest password is on disk.
      std::ofstream out(path);
      out << fmt::format(R"({{"auths":{{"{}":{{"auth":"{}"}}}}}})",
                         env_["JELBO_TEST_AUTH_REGISTRY"],
                         core::encodeBase64(env_["JELBO_TEST_AUTH_USER"] + ":" + password));
    }
    ::chmod(path.c_str(), 0600);
    return path;
  }

  // Arguments left empty become paths that these tests never create, and the lookup function knows
  // no variable but PATH. A login stored on the machine running the tests therefore cannot make an
  // anonymous case pass.
  Keychain keychain(std::string authFile = {}, std::string dockerConfig = {},
                    std::string path = {}) {
    Keychain k;
    k.authFile = authFile.empty() ? dir_ + "/none.json" : authFile;
    k.dockerConfig = dockerConfig.empty() ? dir_ + "/none-config.json" : dockerConfig;
    k.getenv = core::mapEnv({{"PATH", path}});
    return k;
  }

  Client client(Keychain k, std::uint64_t chunk = 0) {
    Options o;
    o.keychain = std::move(k);
    o.chunkSize = chunk;
    return Client(std::move(o));
  }

  // Pushes a one-layer image and returns its manifest digest.
  std::string pushImage(Client& c, const Reference& target, const std::string& salt) {
    // The salt goes into both config and layer, so a different salt gives different digests for
    // both blobs and for the manifest.
    std::string config = R"({"architecture":"amd64","os":"linux","salt":")" + salt + "\"}";
    std::string layer = "layer bytes " + salt;
    // Both blobs go up before the manifest that names them, since a registry may refuse a manifest
    // whose blobs it does not hold.
    auto a = c.pushBlob(target, descriptorOf(config), sourceOf(config));
    EXPECT_TRUE(a) << a.error().text();
    auto b = c.pushBlob(target, descriptorOf(layer), sourceOf(layer));
    EXPECT_TRUE(b) << b.error().text();
    std::string m = manifestOf(config, layer);
    auto put = c.putManifest(target, kOCIManifest, m);
    EXPECT_TRUE(put) << put.error().text();
    return core::sha256Digest(m);
  }

  // Read with operator[], which yields an empty string for an absent name, so one empty() check
  // covers both unset and blank variables.
  std::map<std::string, std::string> env_;
  // Empty until mkdtemp has succeeded.
  std::string dir_;
};

TEST_F(RealRegistries, PullsTheSeededImageByTagAndDigest) {
  auto c = client(keychain());
  auto r = ref(env_["JELBO_TEST_REGISTRY"] + "/jelbo/busybox:test");
  auto m = c.getManifest(r);
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_THAT(m->mediaType, ::testing::AnyOf(kOCIManifest, kDockerManifest));
  auto byDigest = c.getManifest(r.withDigest(m->digest));
  ASSERT_TRUE(byDigest) << byDigest.error().text();
  EXPECT_EQ(byDigest->bytes, m->bytes);
  auto head = c.headManifest(r);
  // Two checks: the request itself succeeded, and it reported a manifest as present.
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->digest, m->digest);

  auto doc = wire::parseManifest(m->bytes);
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->config);
  std::vector<Descriptor> blobs = doc->layers;
  blobs.push_back(*doc->config);
  // Config and layers are all streamed, and the pieces must add up to the size the manifest
  // declares.
  for (const auto& b : blobs) {
    std::int64_t n = 0;
    auto ok = c.fetchBlob(r, b, [&](std::string_view p) -> core::Status {
      n += static_cast<std::int64_t>(p.size());
      return {};
    });
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(n, b.size);
  }
  // A missing tag and a missing repository must both surface as ErrNotFound.
  auto missing = c.getManifest(r.withTag("no-such-tag"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::is(missing.error(), ErrNotFound)) << missing.error().text();
  auto noRepo = c.getManifest(ref(env_["JELBO_TEST_REGISTRY"] + "/no/such/repo:x"));
  ASSERT_FALSE(noRepo);
  EXPECT_TRUE(core::is(noRepo.error(), ErrNotFound)) << noRepo.error().text();

  // The plain registry on this machine answers without being named plain.
  auto unflagged = parseReference(env_["JELBO_TEST_REGISTRY"] + "/jelbo/busybox:test");
  ASSERT_TRUE(unflagged);
  // A new client, so the answer cannot depend on anything the first one holds.
  auto fresh = client(keychain());
  auto again = fresh.getManifest(*unflagged);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->digest, m->digest);
}

TEST_F(RealRegistries, PushSkipsMountsAndChunks) {
  const std::string repo = env_["JELBO_TEST_REGISTRY"] + "/oci-test/push-" + randomName();
  auto c = client(keychain());
  auto target = ref(repo + ":v1");
  std::string digest = pushImage(c, target, randomName());
  auto back = c.getManifest(target);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->digest, digest);

  // Again: every blob is already there.
  std::string layer = "layer bytes again " + randomName();
  auto first = c.pushBlob(target, descriptorOf(layer), sourceOf(layer));
  ASSERT_TRUE(first) << first.error().text();
  // The result tells whether the bytes were sent: true for this new blob, false below when it is
  // already there or is mounted.
  EXPECT_TRUE(*first);
  auto second = c.pushBlob(target, descriptorOf(layer), sourceOf(layer));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(*second);

  // Mounted into another repository without sending the bytes.
  auto other = ref(repo + "-mounted");
  // The last argument names the repository to mount from. Reading the blob back through the other
  // repository then proves that it is really available there.
  auto mounted = c.pushBlob(other, descriptorOf(layer), sourceOf(layer), target.repository);
  ASSERT_TRUE(mounted) << mounted.error().text();
  EXPECT_FALSE(*mounted);
  std::string got;
  auto read = c.readBlob(other, descriptorOf(layer), 1 << 20);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, layer);

  // In chunks.
  auto chunked = client(keychain(), 1000);
  // With the 8 random digits this is 4508 bytes, which at a chunk size of 1000 is four full chunks
  // and a rest of 508, so the short last chunk is covered too. The random tail keeps the blob new,
  // as the check for true needs.
  std::string big(4500, 'z');
  big += randomName();
  auto sent = chunked.pushBlob(target, descriptorOf(big), sourceOf(big));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(*sent);
  auto bigBack = c.readBlob(target, descriptorOf(big), 1 << 20);
  ASSERT_TRUE(bigBack) << bigBack.error().text();
  EXPECT_EQ(*bigBack, big);
}

TEST_F(RealRegistries, ReferrersFallBackToTheTag) {
  const std::string repo = env_["JELBO_TEST_REGISTRY"] + "/oci-test/refs-" + randomName();
  auto c = client(keychain());
  auto target = ref(repo + ":v1");
  std::string subject = pushImage(c, target, randomName());
  // A subject that nothing refers to gives an empty list, not an error.
  auto none = c.referrers(target, subject);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  std::string sig = pushImage(c, target.withTag("sig"), "signature " + randomName());
  std::string index = fmt::format(
      R"({{"schemaVersion":2,"mediaType":"{}","manifests":[{{"mediaType":"{}","digest":"{}","size":1,"artifactType":"application/vnd.dev.test.sig"}}]}})",
      kOCIIndex, kOCIManifest, sig);
  auto d = core::parseDigest(subject);
  // A tag cannot contain a colon, so the digest "sha256:ab12..." becomes the tag "sha256-ab12...".
  // The index stored under it lists what refers to the subject.
  ASSERT_TRUE(c.putManifest(target.withTag("sha256-" + d->hex), kOCIIndex, index));
  auto found = c.referrers(target, subject);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].digest, sig);
  EXPECT_EQ((*found)[0].artifactType, "application/vnd.dev.test.sig");
}

TEST_F(RealRegistries, BasicAuthWithTheUsersLogin) {
  auto r = ref(env_["JELBO_TEST_AUTH_REGISTRY"] + "/jelbo/busybox:test");
  auto good = client(keychain(authFile(env_["JELBO_TEST_AUTH_PASSWORD"])));
  auto m = good.getManifest(r);
  ASSERT_TRUE(m) << m.error().text();

  auto anonymous = client(keychain());
  auto refused = anonymous.getManifest(r);
  ASSERT_FALSE(refused);
  // A refused login must stay distinguishable from an absent image.
  EXPECT_FALSE(core::is(refused.error(), ErrNotFound));
  EXPECT_THAT(refused.error().text(), ::testing::HasSubstr("authentication required"));

  const std::string wrong = "wrong-" + randomName();
  // This rewrites the auth file the first client was given, so that client must have finished its
  // pull by now.
  auto bad = client(keychain(authFile(wrong)));
  auto denied = bad.getManifest(r);
  ASSERT_FALSE(denied);
  // The random password makes the search meaningful: its text could appear in the message only if
  // the client had copied it there.
  EXPECT_THAT(denied.error().text(), ::testing::Not(::testing::HasSubstr(wrong)));
}

TEST_F(RealRegistries, SkopeoSeedsBothManifestFamilies) {
  // An OCI layout made here, copied by skopeo as it is and converted to the Docker format, into
  // the open registry and (with a private auth file) into the password one.
  fs::create_directories(dir_ + "/layout/blobs/sha256");
  fs::create_directories(dir_ + "/root");
  std::ofstream(dir_ + "/root/hello.txt") << "hello " << randomName() << "\n";
  // The archive is written beside the packed directory, not inside it, so tar does not pick up its
  // own output.
  auto tar = sys::runCapture({"tar", "-C", dir_ + "/root", "-czf", dir_ + "/layer.tgz", "."});
  ASSERT_TRUE(tar && tar->status.success());
  std::ifstream in(dir_ + "/layer.tgz", std::ios::binary);
  std::string layer((std::istreambuf_iterator<char>(in)), {});
  std::string config =
      R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]},"config":{}})";
  // The layer digest covers the compressed bytes as read from disk.
  std::string manifest = manifestOf(config, layer);
  // Blob files are named by the bare hex, and substr(7) drops the "sha256:" prefix.
  for (const auto& blob : {config, layer, manifest})
    std::ofstream(dir_ + "/layout/blobs/sha256/" + core::sha256Digest(blob).substr(7),
                  std::ios::binary)
        << blob;
  std::ofstream(dir_ + "/layout/oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  std::ofstream(dir_ + "/layout/index.json") << fmt::format(
      R"({{"schemaVersion":2,"manifests":[{{"mediaType":"{}","digest":"{}","size":{},"annotations":{{"org.opencontainers.image.ref.name":"v1"}}}}]}})",
      kOCIManifest, core::sha256Digest(manifest), manifest.size());

  const std::string name = "oci-test/skopeo-" + randomName();
  const std::string auth = authFile(env_["JELBO_TEST_AUTH_PASSWORD"]);
  struct Case {
    std::string registry;
    std::vector<std::string> flags;
    std::string tag;
    const char* mediaType;
  };
  // The open registry receives both formats under one repository name, kept apart by tag. The
  // password registry gets the unconverted copy, with the login passed to skopeo by file.
  std::vector<Case> cases = {
      {env_["JELBO_TEST_REGISTRY"], {}, "oci", kOCIManifest},
      {env_["JELBO_TEST_REGISTRY"], {"--format", "v2s2"}, "docker", kDockerManifest},
      {env_["JELBO_TEST_AUTH_REGISTRY"], {"--dest-authfile", auth}, "oci", kOCIManifest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registry + " " + c.tag);
    std::vector<std::string> argv = {"skopeo", "copy", "-q", "--dest-tls-verify=false"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    // The v1 after the path picks the entry whose ref.name annotation is v1 in index.json.
    argv.push_back("oci:" + dir_ + "/layout:v1");
    argv.push_back("docker://" + c.registry + "/" + name + ":" + c.tag);
    auto run = sys::runCapture(argv);
    ASSERT_TRUE(run) << run.error().text();
    ASSERT_TRUE(run->status.success()) << run->err;

    auto cl = client(keychain(auth));
    auto r = ref(c.registry + "/" + name + ":" + c.tag);
    auto m = cl.getManifest(r);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->mediaType, c.mediaType);
    auto doc = wire::parseManifest(m->bytes);
    ASSERT_TRUE(doc && doc->layers.size() == 1);
    auto got = cl.readBlob(r, doc->layers[0], 1 << 20);
    ASSERT_TRUE(got) << got.error().text();
    // Conversion to the Docker format changes the manifest but must leave the layer bytes alone,
    // so one comparison serves every case.
    EXPECT_EQ(*got, layer);
  }
}

TEST_F(RealRegistries, TokenAuthWithAHelperLoginAndAnonymousPulls) {
  if (env_["JELBO_TEST_TOKEN_REGISTRY"].empty()) GTEST_SKIP() << "no token registry here";
  if (::access(env_["JELBO_TEST_TOKEN_KEY"].c_str(), R_OK) != 0)
    GTEST_SKIP() << "the token registry's signing key is not readable here";
  // The issuer runs inside the test and stays in this variable to the end, because both the pusher
  // and the anonymous client need tokens.
  auto issuer = testing::TokenIssuer::start({.keyPemPath = env_["JELBO_TEST_TOKEN_KEY"],
                                             .certPemPath = env_["JELBO_TEST_TOKEN_CERT"],
                                             .issuer = env_["JELBO_TEST_TOKEN_ISSUER"],
                                             .service = env_["JELBO_TEST_TOKEN_SERVICE"],
                                             .user = env_["JELBO_TEST_AUTH_USER"],
                                             .password = env_["JELBO_TEST_AUTH_PASSWORD"],
                                             .anonymousPull = true,
                                             .port = 5003});
  ASSERT_TRUE(issuer) << issuer.error().text();

  // The login comes from a credential helper named in docker's config.
  fs::create_directories(dir_ + "/bin");
  const std::string registry = env_["JELBO_TEST_TOKEN_REGISTRY"];
  {
    // The helper gets the server name on standard input and answers only for this registry. A name
    // without a final newline also works: read then reports failure but has already set the
    // variable, and the script goes on. The reply is printed with cat from its own file, so the
    // shell never interprets the password.
    std::ofstream helper(dir_ + "/bin/docker-credential-ocitest");
    helper << "#!/bin/sh\nread -r server\n[ \"$server\" = '" << registry << "' ] || exit 1\n"
           << "cat '" << dir_ << "/secret.json'\n";
    std::ofstream secret(dir_ + "/secret.json");
    secret << fmt::format(R"({{"ServerURL":"{}","Username":"{}","Secret":"{}"}})", registry,
                          env_["JELBO_TEST_AUTH_USER"], env_["JELBO_TEST_AUTH_PASSWORD"]);
  }
  ::chmod((dir_ + "/secret.json").c_str(), 0600);
  ::chmod((dir_ + "/bin/docker-credential-ocitest").c_str(), 0700);
  std::ofstream(dir_ + "/config.json")
      << fmt::format(R"({{"credHelpers":{{"{}":"ocitest"}}}})", registry);

  const std::string repo = registry + "/oci-test/token-" + randomName();
  // The auth file argument is left empty and PATH holds just the bin directory, so the login can
  // come only from the helper.
  auto pusher = client(keychain({}, dir_ + "/config.json", dir_ + "/bin"));
  auto target = ref(repo + ":v1");
  std::string digest = pushImage(pusher, target, randomName());
  auto scopes = (*issuer)->requests();
  ASSERT_FALSE(scopes.empty());
  // Pushing the manifest comes last in pushImage, so the latest token request must cover push as
  // well as pull.
  EXPECT_THAT(scopes.back().scopes,
              ::testing::Contains("repository:" + target.repository + ":pull,push"));
  for (const auto& r : scopes) EXPECT_TRUE(r.granted);

  // Anyone may pull; nobody without the login may push.
  auto anonymous = client(keychain());
  auto m = anonymous.getManifest(target);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->digest, digest);
  // The layer must be new: pushBlob succeeds without sending anything when the blob already
  // exists, which would hide the refusal.
  std::string layer = "anonymous layer " + randomName();
  auto pushed = anonymous.pushBlob(target, descriptorOf(layer), sourceOf(layer));
  ASSERT_FALSE(pushed);
  EXPECT_THAT(pushed.error().text(), ::testing::HasSubstr("authentication required"));
}

}  // namespace
}  // namespace jelbo::oci
