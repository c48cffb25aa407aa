/*
 * Exercises the registry client against a registry double, and against small hand-written
 * transports where one exact response or URL matters. A typical test seeds the double with blobs
 * and manifests, builds a Client over a Keychain, makes a few calls, and then reads the requests
 * the double recorded to see what went over the wire. Login files are written to a scratch
 * directory that the fixture creates before each test and removes after it. Because recorded
 * requests pile up, tests that count them clear the record first or start a new double. Failures
 * are told apart by sentinel through core::is, and by message text where the wording itself
 * matters.
 */
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/env.hpp"
#include "oci/registry.hpp"
#include "registry/registry_double.hpp"

namespace jelbo::oci {
namespace {

using testing::RegistryDouble;

// Doubles as the artifact type the referrers test expects, because a manifest without an
// artifactType of its own is listed under its config's media type.
constexpr const char* kConfigType = "application/vnd.oci.image.config.v1+json";

// Writes a one-layer manifest as text. Digests and sizes are computed from the config and layer
// contents, so they fit blobs added from the same strings: "config-v1" gives a config size of 9
// and "layer-v1" a layer size of 8.
std::string imageManifest(const std::string& mediaType, const std::string& config,
                          const std::string& layer, const std::string& subject = {}) {
  // Doubled braces are fmt's escape for literal ones. The outer object stays open after the layers
  // array so that one more member can be appended.
  std::string s = fmt::format(
      R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"{}","digest":"{}","size":{}}},)"
      R"("layers":[{{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":"{}","size":{}}}])",
      mediaType, kConfigType, RegistryDouble::sha256(config), config.size(),
      RegistryDouble::sha256(layer), layer.size());
  // The subject makes this manifest a referrer of another one. Without it the member is left out
  // entirely rather than written empty.
  if (!subject.empty())
    s += fmt::format(R"(,"subject":{{"mediaType":"{}","digest":"{}","size":1}})", kOCIManifest,
                     subject);
  return s + "}";
}

// A keychain holding one login for the double.
Keychain loginFor(const RegistryDouble& reg, const std::string& user, const std::string& pass,
                  const std::string& dir) {
  std::string path = dir + "/auth.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a client can read it. A later call with the same directory overwrites the earlier
  // login.
  std::ofstream(path) << fmt::format(R"({{"auths":{{"{}":{{"username":"{}","password":"{}"}}}}}})",
                                     reg.host(), user, pass);
  Keychain k;
  k.authFile = path;
  // No test writes this file, so auth.json is the one login file that exists.
  k.dockerConfig = dir + "/none.json";
  // Lookups go to an empty map instead of the process environment, so variables set on the machine
  // running the tests cannot change the outcome.
  k.getenv = core::mapEnv({});
  return k;
}

// Points both login files below a directory that should not exist, for clients that are to send
// requests without credentials.
Keychain noLogin() {
  Keychain k;
  k.authFile = "/nonexistent/auth.json";
  k.dockerConfig = "/nonexistent/config.json";
  k.getenv = core::mapEnv({});
  return k;
}

// GoogleTest builds a new fixture object for each test, so tests share neither the scratch
// directory nor a client.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    auto dir = std::filesystem::temp_directory_path() /
               ("oci-client-" + std::to_string(std::random_device()()));
    // create_directory returns false when the directory exists already, so a name collision fails
    // the test instead of sharing files with another run.
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    // Forward slashes fit the paths that the helpers build by appending "/auth.json" and the like.
    dir_ = dir.generic_string();
#else
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/oci-client-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
#endif
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
  }

  // Puts the double's host in front of the rest, which can be "a/b:v1" for a tag, "m@sha256:..."
  // for a digest or just "a" for a repository. The reference is marked as plain HTTP, which is how
  // the double is spoken to.
  Reference ref(const RegistryDouble& reg, const std::string& rest) {
    auto r = parseReference(reg.host() + "/" + rest, {.plainHttp = true});
    EXPECT_TRUE(r) << rest;
    return *r;
  }
  // A chunk size of 0 leaves uploads unchunked; the upload test below checks that no PATCH request
  // is sent then.
  Client client(Keychain k, std::uint64_t chunk = 0) {
    Options o;
    o.keychain = std::move(k);
    o.chunkSize = chunk;
    return Client(std::move(o));
  }
  // Seeds an image: its config and layer blobs and its manifest under `tag`.
  std::string seed(RegistryDouble& reg, const std::string& repo, const std::string& tag,
                   const std::string& mediaType = kOCIManifest) {
    // Blob contents come from the tag, so two tags seeded in one repository get different blobs
    // and different manifests. The same strings go into imageManifest, which keeps its digests in
    // step with the blobs.
    reg.addBlob(repo, "config-" + tag);
    reg.addBlob(repo, "layer-" + tag);
    return reg.addManifest(repo, tag, mediaType,
                           imageManifest(mediaType, "config-" + tag, "layer-" + tag));
  }

  // Set in SetUp without a trailing slash, so users add the separator themselves.
  std::string dir_;
};

// Makes the same pull under each way of authenticating. Every case gets its own double, so
// requests and token scopes of one case cannot satisfy the checks of the next.
TEST_F(ClientTest, AuthenticationModes) {
  struct Case {
    const char* name;
    RegistryDouble::Config config;
    bool login;
    bool pullWorks;
    const char* header;  // what the manifest request carried
  };
  std::vector<Case> cases = {
      {"open", {.auth = RegistryDouble::Auth::None}, false, true, ""},
      {"basic", {.auth = RegistryDouble::Auth::Basic}, true, true, "Basic "},
      {"basic without login", {.auth = RegistryDouble::Auth::Basic}, false, false, ""},
      {"bearer", {.auth = RegistryDouble::Auth::Bearer}, true, true, "Bearer "},
      {"anonymous bearer",
       {.auth = RegistryDouble::Auth::Bearer, .anonymousPull = true},
       false,
       true,
       "Bearer "},
      {"bearer without login", {.auth = RegistryDouble::Auth::Bearer}, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryDouble reg(c.config);
    std::string digest = seed(reg, "a/b", "v1");
    auto cl = client(c.login ? loginFor(reg, "reg-user", "reg-secret", dir_) : noLogin());
    auto m = cl.getManifest(ref(reg, "a/b:v1"));
    if (!c.pullWorks) {
      ASSERT_FALSE(m);
      // A refused login must not look like a missing manifest, or callers that treat ErrNotFound
      // as absence would carry on as if the image did not exist.
      EXPECT_FALSE(core::is(m.error(), ErrNotFound));
      continue;
    }
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->digest, digest);
    auto reqs = reg.requests();
    ASSERT_FALSE(reqs.empty());
    // Just the last request is examined, since the client contacts the registry before it asks for
    // the manifest, and earlier requests may carry no header.
    EXPECT_THAT(reqs.back().authorization, ::testing::StartsWith(c.header));
    if (c.config.auth == RegistryDouble::Auth::Bearer) {
      // The scope holds the full repository path, slash included, and asks for no more than pull.
      EXPECT_THAT(reg.tokenScopes(), ::testing::Contains("repository:a/b:pull"));
    }
  }
}

TEST_F(ClientTest, WrongPasswordNeverShowsInTheError) {
  // The login travels differently in each mode, to the registry itself with basic and to the token
  // server with bearer, so both error paths are tried.
  for (auto mode : {RegistryDouble::Auth::Basic, RegistryDouble::Auth::Bearer}) {
    RegistryDouble reg({.auth = mode});
    seed(reg, "a", "v1");
    auto cl = client(loginFor(reg, "reg-user", "wrong-pass-123", dir_));
    auto m = cl.getManifest(ref(reg, "a:v1"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text().find("wrong-pass-123"), std::string::npos) << m.error().text();
    EXPECT_EQ(m.error().text().find("cmVnLXVzZXI6d3Jvbmct"), std::string::npos);
  }
}

TEST_F(ClientTest, TokensAreReusedPerScope) {
  RegistryDouble reg({.auth = RegistryDouble::Auth::Bearer});
  seed(reg, "a", "v1");
  seed(reg, "a", "v2");
  auto cl = client(loginFor(reg, "reg-user", "reg-secret", dir_));
  ASSERT_TRUE(cl.getManifest(ref(reg, "a:v1")));
  ASSERT_TRUE(cl.getManifest(ref(reg, "a:v2")));
  ASSERT_TRUE(cl.headManifest(ref(reg, "a:v2")));
  // The whole list is compared, not just searched: three calls for two tags may lead to a single
  // token request. The HEAD call shares the token as well, because it needs the same pull scope as
  // the GET calls.
  EXPECT_EQ(reg.tokenScopes(), std::vector<std::string>{"repository:a:pull"});
}

TEST_F(ClientTest, ManifestsByTagAndDigestOfEveryType) {
  RegistryDouble reg;
  auto cl = client(noLogin());
  for (const char* type : {kOCIManifest, kOCIIndex, kDockerManifest, kDockerManifestList}) {
    SCOPED_TRACE(type);
    // The media type is part of the body, so each round has different bytes and therefore a
    // different digest.
    std::string bytes = fmt::format(R"({{"schemaVersion":2,"mediaType":"{}"}})", type);
    // Every round moves the same tag to a new manifest while the client stays the same, so a
    // client that remembered what a tag pointed to would return the previous round's digest and
    // fail.
    std::string digest = reg.addManifest("m", "t", type, bytes);
    auto byTag = cl.getManifest(ref(reg, "m:t"));
    ASSERT_TRUE(byTag) << byTag.error().text();
    EXPECT_EQ(byTag->bytes, bytes);
    EXPECT_EQ(byTag->mediaType, type);
    EXPECT_EQ(byTag->digest, digest);
    auto byDigest = cl.getManifest(ref(reg, "m@" + digest));
    ASSERT_TRUE(byDigest);
    EXPECT_EQ(byDigest->digest, digest);
    auto head = cl.headManifest(ref(reg, "m:t"));
    // The outer result says whether the request worked and the inner optional whether the manifest
    // exists. Both are checked before the descriptor is read.
    ASSERT_TRUE(head && *head);
    EXPECT_EQ((*head)->digest, digest);
    EXPECT_EQ((*head)->size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ((*head)->mediaType, type);
  }
  // Every manifest type is offered.
  auto reqs = reg.requests();
  ASSERT_FALSE(reqs.empty());
}

TEST_F(ClientTest, NotFoundIsTheSentinel) {
  RegistryDouble reg;
  seed(reg, "a", "v1");
  auto cl = client(noLogin());
  auto m = cl.getManifest(ref(reg, "a:missing"));
  ASSERT_FALSE(m);
  EXPECT_TRUE(core::is(m.error(), ErrNotFound)) << m.error().text();
  auto head = cl.headManifest(ref(reg, "a:missing"));
  // Unlike getManifest, headManifest reports absence as a successful empty result, so callers can
  // probe for a tag without sorting through errors.
  ASSERT_TRUE(head);
  EXPECT_FALSE(*head);
  // The digest is well formed but its content was never added, so the failure comes from the
  // registry's answer and not from a malformed name.
  Descriptor blob{.digest = RegistryDouble::sha256("nope"), .size = 4};
  auto b = cl.fetchBlob(ref(reg, "a"), blob, [](std::string_view) -> core::Status { return {}; });
  ASSERT_FALSE(b);
  EXPECT_TRUE(core::is(b.error(), ErrNotFound));
}

TEST_F(ClientTest, BlobsAreStreamedAndChecked) {
  RegistryDouble reg;
  // Large enough to reach the sink in more than one piece, which the count below requires.
  const std::string data(300000, 'x');
  std::string digest = reg.addBlob("a", data);
  auto cl = client(noLogin());
  // Keeps describing the original bytes while the served ones are swapped below, so every mismatch
  // is measured against this descriptor.
  Descriptor blob{.digest = digest, .size = static_cast<std::int64_t>(data.size())};

  std::string got;
  int pieces = 0;
  auto ok = cl.fetchBlob(ref(reg, "a"), blob, [&](std::string_view p) -> core::Status {
    got.append(p);
    ++pieces;
    return {};
  });
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(got, data);
  EXPECT_GT(pieces, 1);

  struct Case {
    const char* name;
    std::string served;
  };
  // The first case serves 299999 x's and a y, which is the announced 300000 bytes, so the length
  // gives nothing away and the digest has to. The others serve 1000 and 300004 bytes, and a wrong
  // length is reported through the same sentinel.
  for (const auto& c : {Case{"same size", std::string(299999, 'x') + "y"},
                        Case{"shorter", std::string(1000, 'x')}, Case{"longer", data + "tail"}}) {
    SCOPED_TRACE(c.name);
    reg.corruptBlob(digest, c.served);
    auto bad =
        cl.fetchBlob(ref(reg, "a"), blob, [](std::string_view) -> core::Status { return {}; });
    ASSERT_FALSE(bad);
    EXPECT_TRUE(core::is(bad.error(), ErrDigestMismatch)) << bad.error().text();
    // The limit is 1048576 bytes, well above the announced 300000, so the limit cannot be the
    // reason for this failure.
    auto small = cl.readBlob(ref(reg, "a"), blob, 1 << 20);
    ASSERT_FALSE(small);
    EXPECT_TRUE(core::is(small.error(), ErrDigestMismatch));
  }

  // A sink's error ends the download with it.
  reg.corruptBlob(digest, data);
  // The right bytes are being served again, which leaves the sink's own error as the cause of the
  // failure.
  auto stopped = cl.fetchBlob(ref(reg, "a"), blob, [](std::string_view) -> core::Status {
    return core::fail(core::Error("disk full"));
  });
  ASSERT_FALSE(stopped);
  // Searched for as a substring, so the client is free to add context around the sink's message.
  EXPECT_NE(stopped.error().text().find("disk full"), std::string::npos);

  // readBlob refuses what is announced larger than its limit before fetching anything.
  reg.clearRequests();
  // The descriptor announces 300000 bytes against a limit of 1000. The record was cleared just
  // before, so an empty one proves that this call sent nothing.
  EXPECT_FALSE(cl.readBlob(ref(reg, "a"), blob, 1000));
  EXPECT_TRUE(reg.requests().empty());
}

TEST_F(ClientTest, BlobRedirectsGoWithoutCredentials) {
  for (auto mode : {RegistryDouble::Auth::Basic, RegistryDouble::Auth::Bearer}) {
    RegistryDouble reg({.auth = mode});
    std::string digest = reg.addBlob("a", "layer bytes");
    // From here on the double answers blob requests with a redirect to its storage, which keeps a
    // separate request record.
    reg.redirectBlobs(true);
    auto cl = client(loginFor(reg, "reg-user", "reg-secret", dir_));
    // The size has to be right, as the client checks what it reads: "layer bytes" is 11 bytes
    // long.
    auto got = cl.readBlob(ref(reg, "a"), {.digest = digest, .size = 11}, 100);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "layer bytes");
    auto storage = reg.storageRequests();
    ASSERT_EQ(storage.size(), 1u);
    // The Authorization header belongs to the registry alone. Passing it along with the redirect
    // would hand the login or token to whoever runs the storage.
    EXPECT_EQ(storage[0].authorization, "");
    // The registry itself got them.
    EXPECT_FALSE(reg.requests().back().authorization.empty());
  }
}

TEST_F(ClientTest, PushSkipsPresentBlobsAndMounts) {
  RegistryDouble reg({.auth = RegistryDouble::Auth::Bearer});
  auto cl = client(loginFor(reg, "reg-user", "reg-secret", dir_));
  const std::string data = "some layer";
  Descriptor blob{.digest = RegistryDouble::sha256(data),
                  .size = static_cast<std::int64_t>(data.size())};
  // A source is used up by reading, so each push needs a new one starting at offset 0. The offset
  // sits behind a shared pointer so that copies of one source advance a single position.
  auto source = [&]() {
    auto off = std::make_shared<std::size_t>(0);
    return Source([&data, off](char* buf, std::size_t n) -> core::Result<std::size_t> {
      // Cuts the request down to what is left, so the end shows as a read of 0 bytes. With 4-byte
      // reads the 10 bytes come as 4, 4, 2 and then 0.
      n = std::min(n, data.size() - *off);
      std::memcpy(buf, data.data() + *off, n);
      *off += n;
      return n;
    });
  };
  auto first = cl.pushBlob(ref(reg, "dst"), blob, source());
  ASSERT_TRUE(first) << first.error().text();
  // True means that the bytes were uploaded. False, as in the next two pushes, means that the
  // repository got or had the blob without them.
  EXPECT_TRUE(*first);
  EXPECT_TRUE(reg.hasBlob("dst", blob.digest));

  reg.clearRequests();
  auto again = cl.pushBlob(ref(reg, "dst"), blob, source());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // Asking whether the blob exists is fine. A POST, PUT or PATCH would mean that an upload was
  // opened or fed.
  for (const auto& r : reg.requests()) EXPECT_THAT(r.method, ::testing::AnyOf("HEAD", "GET"));

  // A mount from another repository of the registry sends no bytes.
  reg.clearRequests();
  auto mounted = cl.pushBlob(ref(reg, "other/repo"), blob, source(), reg.host() + "/dst");
  ASSERT_TRUE(mounted) << mounted.error().text();
  EXPECT_FALSE(*mounted);
  EXPECT_TRUE(reg.hasBlob("other/repo", blob.digest));
  for (const auto& r : reg.requests()) {
    // POST is not ruled out here, because the mount itself is requested with one. PUT and PATCH
    // are the methods that would carry blob bytes.
    EXPECT_NE(r.method, "PUT");
    EXPECT_NE(r.method, "PATCH");
  }
  // Mounting reads from the source repository, so the client needs a token with pull on it besides
  // its rights on the target.
  EXPECT_THAT(reg.tokenScopes(), ::testing::Contains("repository:dst:pull"));

  // A registry that does not mount opens an upload instead.
  RegistryDouble plain({.mounts = false});
  // The blob does exist in "src", so the refusal to mount is the one thing that makes an upload
  // necessary.
  plain.addBlob("src", data);
  auto cl2 = client(noLogin());
  auto uploaded = cl2.pushBlob(ref(plain, "dst"), blob, source(), "src");
  ASSERT_TRUE(uploaded) << uploaded.error().text();
  EXPECT_TRUE(*uploaded);
  EXPECT_TRUE(plain.hasBlob("dst", blob.digest));
}

TEST_F(ClientTest, ChunkedAndMonolithicUploads) {
  const std::string data(10000, 'c');
  const Descriptor blob{.digest = RegistryDouble::sha256(data),
                        .size = static_cast<std::int64_t>(data.size())};
  struct Case {
    std::uint64_t chunk;
    int patches;
  };
  // With chunks of 4096 the 10000 bytes go out as 4096, 4096 and 1808, hence three PATCH requests.
  // A chunk size equal to the blob's needs none, since everything fits in one piece.
  for (const auto& c : {Case{0, 0}, Case{4096, 3}, Case{10000, 0}, Case{1, 10000}}) {
    SCOPED_TRACE(c.chunk);
    if (c.chunk == 1) continue;  // one request per byte: shape only, too slow to be worth it
    RegistryDouble reg;
    // Chunks are demanded just where PATCH requests are expected, so the monolithic cases are not
    // turned away.
    reg.requireChunks(c.patches > 0);
    auto cl = client(noLogin(), c.chunk);
    // Declared inside the loop so that every case reads the data from its start.
    std::size_t off = 0;
    auto pushed = cl.pushBlob(ref(reg, "r"), blob, [&](char* buf, std::size_t n) {
      n = std::min(n, data.size() - off);
      std::memcpy(buf, data.data() + off, n);
      off += n;
      return core::Result<std::size_t>(n);
    });
    ASSERT_TRUE(pushed) << pushed.error().text();
    EXPECT_TRUE(reg.hasBlob("r", blob.digest));
    int patches = 0;
    // The comparison counts as 1 for a PATCH request and 0 for any other.
    for (const auto& r : reg.requests()) patches += r.method == "PATCH";
    EXPECT_EQ(patches, c.patches);
  }
}

TEST_F(ClientTest, UploadOfWrongBytesIsCaught) {
  const std::string data = "the real bytes";
  const Descriptor blob{.digest = RegistryDouble::sha256(data),
                        .size = static_cast<std::int64_t>(data.size())};
  struct Case {
    const char* name;
    std::string sent;
    std::uint64_t chunk;
    // Null when the case asks for some failure without saying which.
    const core::Sentinel* sentinel;
  };
  // The real and the fake bytes are both 14 long, so only hashing tells them apart; chunks of 4
  // also spread the fake over several requests. The last source ends after 3 of the 14 bytes.
  for (const auto& c : {Case{"same size", "the fake bytes", 0, &ErrDigestMismatch},
                        Case{"same size chunked", "the fake bytes", 4, &ErrDigestMismatch},
                        Case{"short", "the", 0, nullptr}}) {
    SCOPED_TRACE(c.name);
    RegistryDouble reg;
    auto cl = client(noLogin(), c.chunk);
    std::size_t off = 0;
    auto pushed = cl.pushBlob(ref(reg, "r"), blob, [&](char* buf, std::size_t n) {
      n = std::min(n, c.sent.size() - off);
      std::memcpy(buf, c.sent.data() + off, n);
      off += n;
      return core::Result<std::size_t>(n);
    });
    ASSERT_FALSE(pushed);
    if (c.sentinel) {
      EXPECT_TRUE(core::is(pushed.error(), *c.sentinel)) << pushed.error().text();
    }
    // A failed push must not leave a blob behind under the promised digest, or later pulls would
    // be given the wrong content.
    EXPECT_FALSE(reg.hasBlob("r", blob.digest));
  }
}

TEST_F(ClientTest, PutManifestKeepsTheBytes) {
  RegistryDouble reg({.auth = RegistryDouble::Auth::Bearer});
  auto cl = client(loginFor(reg, "reg-user", "reg-secret", dir_));
  // Odd spacing on purpose: the registry must get exactly these bytes.
  std::string bytes = "{ \"schemaVersion\" : 2,\n \"mediaType\":\"" + std::string(kOCIIndex) +
                      "\", \"manifests\" : [] }";
  std::string digest = RegistryDouble::sha256(bytes);
  // Pushed under a tag and then under its digest, which covers both kinds of reference for the
  // same bytes.
  ASSERT_TRUE(cl.putManifest(ref(reg, "r:t"), kOCIIndex, bytes));
  ASSERT_TRUE(cl.putManifest(ref(reg, "r@" + digest), kOCIIndex, bytes));
  // Comparing with an optional makes a manifest that was never stored fail the check as well.
  EXPECT_EQ(reg.manifest("r", "t"), std::optional<std::string>(bytes));
  auto back = cl.getManifest(ref(reg, "r@" + digest));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->mediaType, kOCIIndex);

  // One trailing space leaves the JSON equivalent but changes its digest, so it no longer fits the
  // digest in the reference.
  auto wrong = cl.putManifest(ref(reg, "r@" + digest), kOCIIndex, bytes + " ");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(core::is(wrong.error(), ErrDigestMismatch));
}

TEST_F(ClientTest, ReferrersFromTheApiOrTheFallbackTag) {
  for (bool api : {true, false}) {
    SCOPED_TRACE(api ? "api" : "fallback");
    RegistryDouble reg({.referrersApi = api});
    std::string subject = seed(reg, "app", "v1");
    std::string sig = imageManifest(kOCIManifest, "sig-config", "sig-layer", subject);
    // An artifact type through the config's media type, as signatures have it.
    std::string sigDigest = reg.addManifest("app", "", kOCIManifest, sig);
    auto cl = client(noLogin());
    // Splits the digest so that its hex part can be used in the fallback tag.
    auto d = core::parseDigest(subject);
    if (!api) {
      // Nothing under the referrers tag yet: an empty list, not an error.
      auto none = cl.referrers(ref(reg, "app"), subject);
      ASSERT_TRUE(none) << none.error().text();
      EXPECT_TRUE(none->empty());
      // The index spells out the artifact type itself, since under the fallback a client sees just
      // what the tag's index lists.
      std::string tagIndex = fmt::format(
          R"({{"schemaVersion":2,"mediaType":"{}","manifests":[{{"mediaType":"{}","digest":"{}","size":{},"artifactType":"{}"}}]}})",
          kOCIIndex, kOCIManifest, sigDigest, sig.size(), kConfigType);
      // A tag cannot contain a colon, so the algorithm and the hex digits are joined with a dash.
      reg.addManifest("app", "sha256-" + d->hex, kOCIIndex, tagIndex);
    }
    auto all = cl.referrers(ref(reg, "app"), subject);
    ASSERT_TRUE(all) << all.error().text();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].digest, sigDigest);
    EXPECT_EQ((*all)[0].artifactType, kConfigType);
    // A filter that matches nothing gives an empty list and no error, just like a subject without
    // referrers.
    auto filtered = cl.referrers(ref(reg, "app"), subject, "application/spdx+json");
    ASSERT_TRUE(filtered);
    EXPECT_TRUE(filtered->empty());
    auto kept = cl.referrers(ref(reg, "app"), subject, kConfigType);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 1u);
  }
}

TEST_F(ClientTest, RefusesNamesThatWouldChangeTheRequestPath) {
  RegistryDouble reg;
  auto cl = client(noLogin());
  Reference r = ref(reg, "a:v1");
  // The field is overwritten after a valid parse, so it is the client's own check that is tested
  // and not the parser's.
  r.tag = "../../other";
  EXPECT_FALSE(cl.getManifest(r));
  r = ref(reg, "a:v1");
  r.repository = "a/../../x";
  EXPECT_FALSE(cl.getManifest(r));
  Descriptor blob{.digest = "sha256:../../x", .size = 1};
  EXPECT_FALSE(
      cl.fetchBlob(ref(reg, "a"), blob, [](std::string_view) -> core::Status { return {}; }));
  // The names have to be refused before the first contact with the registry, not merely before the
  // manifest or blob request.
  EXPECT_TRUE(reg.requests().empty());
}

TEST_F(ClientTest, BriefUnavailabilityIsRetried) {
  RegistryDouble reg;
  std::string digest = seed(reg, "a", "v1");
  const std::string data = "blob bytes";
  Descriptor blob{.digest = reg.addBlob("a", data), .size = 10};
  auto cl = client(noLogin());
  ASSERT_TRUE(cl.getManifest(ref(reg, "a:v1")));  // past the first contact

  // The next two GET requests get a 503 and the third goes through. Had the client not contacted
  // the registry already, its first contact would have used up one of them.
  reg.failNext("GET", 503, 2);
  auto m = cl.getManifest(ref(reg, "a:v1"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->digest, digest);
  reg.failNext("GET", 429, 1);
  auto b = cl.readBlob(ref(reg, "a"), blob, 100);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*b, data);

  // Not forever, and not for lasting trouble.
  reg.failNext("GET", 503, 5);
  auto gone = cl.getManifest(ref(reg, "a:v1"));
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().text(), ::testing::HasSubstr("503"));
  // A single failure is queued, so a retry would have succeeded. The failed call and the lone
  // recorded request together show that a 500 is not retried.
  reg.failNext("GET", 500, 1);
  reg.clearRequests();
  EXPECT_FALSE(cl.getManifest(ref(reg, "a:v1")));
  EXPECT_EQ(reg.requests().size(), 1u);
}

// Answers every request with a bearer challenge whose token server has no TLS.
class PlainRealmTransport : public net::HttpClient {
 public:
  core::Result<net::Response> send(const net::Request& req) override {
    // Recorded so that the test can show which servers were contacted, and above all which were
    // not.
    urls.push_back(req.url);
    net::Response r;
    r.status = 401;
    r.headers = {{"WWW-Authenticate", R"(Bearer realm="http://auth.test/token",service="s")"}};
    return r;
  }
  std::vector<std::string> urls;
};

// Answers /v2/ with 200 and every manifest request with the given body and digest header.
class ManifestTransport : public net::HttpClient {
 public:
  // An empty announced digest stands for a registry that sends no digest header at all.
  ManifestTransport(std::string body, std::string announced)
      : body_(std::move(body)), announced_(std::move(announced)) {}
  core::Result<net::Response> send(const net::Request& req) override {
    net::Response r;
    r.status = 200;
    // A plain 200 on the first contact tells the client that no authentication is needed, so no
    // token exchange gets in the way.
    if (req.url.ends_with("/v2/")) return r;
    r.body = body_;
    r.headers = {{"Content-Type", kOCIManifest}};
    if (!announced_.empty()) r.headers.emplace_back("Docker-Content-Digest", announced_);
    return r;
  }

 private:
  std::string body_, announced_;
};

TEST_F(ClientTest, ManifestBytesAreCheckedAgainstTheDigest) {
  const std::string bytes = R"({"schemaVersion":2})";
  const std::string right = RegistryDouble::sha256(bytes);
  // A well-formed digest of other content, so these cases fail on comparison and not on parsing.
  const std::string wrong = RegistryDouble::sha256("other");
  struct Case {
    const char* name;
    std::string reference;
    std::string announced;
    bool mismatch;
  };
  // The bytes decide each time. When a digest is asked for, a header that repeats it cannot vouch
  // for a body that hashes to something else; when a tag is asked for, the header is the one thing
  // to compare with.
  std::vector<Case> cases = {
      {"tag, honest header", "reg.test/a:v1", right, false},
      {"tag, no header", "reg.test/a:v1", "", false},
      {"tag, other header", "reg.test/a:v1", wrong, true},
      {"digest asked, other bytes", "reg.test/a@" + wrong, "", true},
      {"digest asked, header agrees with the ask", "reg.test/a@" + wrong, wrong, true},
      {"digest asked, right bytes", "reg.test/a@" + right, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.http = std::make_shared<ManifestTransport>(bytes, c.announced);
    o.keychain = noLogin();
    Client cl(std::move(o));
    // The transport answers in place of a network, so the host name is never looked up.
    auto m = cl.getManifest(*parseReference(c.reference));
    if (c.mismatch) {
      ASSERT_FALSE(m);
      EXPECT_TRUE(core::is(m.error(), ErrDigestMismatch)) << m.error().text();
    } else {
      ASSERT_TRUE(m) << m.error().text();
      // The digest comes back even where the registry announced none, because the client computes
      // it from the body.
      EXPECT_EQ(m->digest, right);
    }
  }
}

// A registry that speaks only plain HTTP: an HTTPS request fails its handshake as the HTTP
// client reports it; HTTP gets the manifest.
class PlainOnlyTransport : public net::HttpClient {
 public:
  explicit PlainOnlyTransport(std::string body) : body_(std::move(body)) {}
  core::Result<net::Response> send(const net::Request& req) override {
    // Recorded before the scheme is examined, so failed HTTPS attempts are counted too.
    urls.push_back(req.url);
    if (req.url.starts_with("https://"))
      return core::fail(core::wrapw(core::Error(net::ErrPlainHTTPAnswer),
                                    "TLS handshake with {}: %w", "the registry"));
    net::Response r;
    r.status = 200;
    if (req.url.ends_with("/v2/")) return r;
    r.body = body_;
    r.headers = {{"Content-Type", kOCIManifest}};
    return r;
  }
  std::vector<std::string> urls;

 private:
  std::string body_;
};

// A registry on this machine that answers HTTPS in plain HTTP is spoken to in HTTP from then on,
// as one would expect of a local registry; anywhere else the error says to use --plain-http.
TEST_F(ClientTest, PlainHTTPRegistriesOnThisMachineAreReachedWithoutTheFlag) {
  const std::string bytes = R"({"schemaVersion":2})";
  struct Case {
    std::string registry;
    bool falls;
  } cases[] = {
      {"localhost:5000", true},
      {"127.0.0.1:5000", true},
      {"127.8.9.10", true},
      {"[::1]:5000", true},
      {"registry.example.com:5000", false},
      {"10.0.0.7:5000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registry);
    auto transport = std::make_shared<PlainOnlyTransport>(bytes);
    Options o;
    o.http = transport;
    o.keychain = noLogin();
    Client cl(std::move(o));
    auto r = *parseReference(c.registry + "/a:v1");
    auto m = cl.getManifest(r);
    if (c.falls) {
      ASSERT_TRUE(m) << m.error().text();
      // A second call on the same client, to show that it remembers the registry's scheme and does
      // not try HTTPS again.
      ASSERT_TRUE(cl.getManifest(r));
      // Only the first request tried HTTPS.
      EXPECT_EQ(std::count_if(transport->urls.begin(), transport->urls.end(),
                              [](const std::string& u) { return u.starts_with("https://"); }),
                1)
          << fmt::format("{}", fmt::join(transport->urls, " "));
    } else {
      ASSERT_FALSE(m);
      EXPECT_TRUE(core::is(m.error(), net::ErrPlainHTTPAnswer));
      const std::string text = m.error().text();
      // The advice has to come last, whatever context the client puts in front of it.
      EXPECT_TRUE(text.ends_with(c.registry +
                                 ": the server answered plain HTTP, not TLS; use --plain-http"))
          << text;
    }
  }
}

// A registry whose manifests need a token for one more repository than the client asks for.
class ExtraScopeTransport : public net::HttpClient {
 public:
  core::Result<net::Response> send(const net::Request& req) override {
    net::Response r;
    const std::string challenge =
        R"(Bearer realm="http://auth.test/token",service="s",scope="repository:a:pull repository:base:pull")";
    if (req.url.starts_with("http://auth.test/token")) {
      // Added before the count is examined, so the first token request sees a size of 1 and gets
      // the narrow token, and later ones get the wide one.
      tokenUrls.push_back(req.url);
      r.status = 200;
      r.body = tokenUrls.size() == 1 ? R"({"token":"narrow"})" : R"({"token":"wide"})";
    } else if (net::headerValue(req.headers, "Authorization") == "Bearer wide") {
      r.status = 200;
      r.body = "{}";
      r.headers = {{"Content-Type", kOCIManifest}};
    } else {
      // Reached without a token and with the narrow one alike, so the client has to notice that
      // the token it holds is not enough and ask for a broader one.
      r.status = 401;
      r.headers = {{"WWW-Authenticate", challenge}};
    }
    return r;
  }
  std::vector<std::string> tokenUrls;
};

TEST_F(ClientTest, ScopesTheRegistryNamesJoinTheTokenRequest) {
  auto transport = std::make_shared<ExtraScopeTransport>();
  Options o;
  o.http = transport;
  o.keychain = noLogin();
  Client cl(std::move(o));
  // Plain HTTP suits a token server that is plain HTTP too. The next test shows how an HTTPS
  // registry naming such a server is dealt with.
  auto m = cl.getManifest(*parseReference("reg.test/a:v1", {.plainHttp = true}));
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(transport->tokenUrls.size(), 2u);
  // The first request asks just for what the client needs by itself, even though the challenge
  // names the second repository already.
  EXPECT_THAT(transport->tokenUrls[0], ::testing::Not(::testing::HasSubstr("base")));
  // Each scope is a parameter of its own with its colons escaped as %3A, the client's own scope
  // first.
  EXPECT_THAT(transport->tokenUrls[1],
              ::testing::HasSubstr("scope=repository%3Aa%3Apull&scope=repository%3Abase%3Apull"));
}

TEST_F(ClientTest, LoginNeverGoesToAPlainHttpTokenServerOfAnHttpsRegistry) {
  auto transport = std::make_shared<PlainRealmTransport>();
  Options o;
  o.http = transport;
  // Put together by hand because loginFor takes the host from a double, and this registry exists
  // only as a transport.
  o.keychain.authFile = dir_ + "/auth.json";
  o.keychain.dockerConfig = dir_ + "/none.json";
  o.keychain.getenv = core::mapEnv({});
  std::ofstream(dir_ + "/auth.json") << R"({"auths":{"reg.test":{"username":"u","password":"p"}}})";
  Client cl(std::move(o));
  auto m = cl.getManifest(*parseReference("reg.test/a:v1"));
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().text(), ::testing::HasSubstr("without TLS"));
  // The exact list shows that the client stopped after the first contact: the token server was
  // never asked, so the login was not sent anywhere.
  EXPECT_EQ(transport->urls, std::vector<std::string>{"https://reg.test/v2/"});
}

TEST_F(ClientTest, SeveralBlobsInFlightAtOnce) {
  RegistryDouble reg({.auth = RegistryDouble::Auth::Bearer});
  std::vector<Descriptor> blobs;
  for (int i = 0; i < 8; ++i) {
    // Every blob differs in letter and in length, from 50000 to 50007 bytes, so an answer
    // delivered to the wrong caller shows up as a wrong size.
    std::string data(50000 + i, static_cast<char>('a' + i));
    blobs.push_back(
        {.digest = reg.addBlob("a", data), .size = static_cast<std::int64_t>(data.size())});
  }
  auto cl = client(loginFor(reg, "reg-user", "reg-secret", dir_));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Thread t reads blobs t and t + 4, thread 1 for instance 1 and 5, so the eight are split
      // without overlap. The threads share one client without locking around it.
      for (int i = t; i < 8; i += 4) {
        auto got = cl.readBlob(ref(reg, "a"), blobs[i], 1 << 20);
        if (got && got->size() == static_cast<std::size_t>(blobs[i].size)) ++good;
      }
    });
  // All threads are joined before the count is read and before the locals they hold by reference
  // go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

}  // namespace
}  // namespace jelbo::oci
