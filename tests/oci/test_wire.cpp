/*
 * Checks the parsers that turn registry text into structures: authentication challenges,
 * manifests, token answers, docker-style auth files and error bodies, along with the hashing and
 * base64 helpers. Each test passes literal text to one function and inspects the result, so no
 * server or file is involved. Most parsers report bad input as a failed result, while
 * parseChallenges and parseErrors return plain values that may be empty.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "oci/wire.hpp"

namespace jelbo::oci::wire {
namespace {

TEST(Challenges, ReadsSchemesAndParameters) {
  // The scheme is expected in lower case. Parameters sit in a map, so their order in the header is
  // not compared, but the order of the challenges is.
  struct Case {
    std::string header;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> want;
  };
  // A comma can separate parameters, separate challenges or be part of a quoted value. In the
  // first row "pull,push" stays whole; in the third the comma before Bearer ends the Basic
  // challenge, because a scheme and a space follow it instead of a name and an equals sign.
  // Parameter names are lowered too, and a backslash escape inside quotes is undone.
  std::vector<Case> cases = {
      {R"(Bearer realm="https://auth.example/token",service="registry.example",scope="repository:a/b:pull,push")",
       {{"bearer",
         {{"realm", "https://auth.example/token"},
          {"service", "registry.example"},
          {"scope", "repository:a/b:pull,push"}}}}},
      {R"(Basic realm="Registry Realm")", {{"basic", {{"realm", "Registry Realm"}}}}},
      {R"(Basic realm="x", Bearer realm="https://t", service=svc)",
       {{"basic", {{"realm", "x"}}}, {"bearer", {{"realm", "https://t"}, {"service", "svc"}}}}},
      {R"(BEARER Realm="a\"b")", {{"bearer", {{"realm", "a\"b"}}}}},
      {"", {}},
      {"Basic", {{"basic", {}}}},
  };
  for (const auto& c : cases) {
    auto got = parseChallenges(c.header);
    // The sizes must match before the loop, since it indexes want by the position in got.
    ASSERT_EQ(got.size(), c.want.size()) << c.header;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].scheme, c.want[i].first) << c.header;
      EXPECT_EQ(got[i].params, c.want[i].second) << c.header;
    }
  }
}

// Members the parser does not know are skipped, so newer documents still parse. Inline layer data
// arrives as base64 and is handed out decoded, here as "hi".
TEST(ManifestDoc, ImageIndexAndArtifact) {
  auto image =
      parseManifest(R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",
    "config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:aa","size":7},
    "layers":[{"mediaType":"l","digest":"sha256:bb","size":3,"urls":["https://x/y"]},
              {"mediaType":"l","digest":"sha256:cc","size":2,"data":"aGk=","annotations":{"z":"1","a":"2"}}],
    "unknown":{"ignored":true}})");
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_FALSE(image->isIndex());
  ASSERT_TRUE(image->config);
  EXPECT_EQ(image->config->size, 7);
  ASSERT_EQ(image->layers.size(), 2u);
  EXPECT_EQ(image->layers[0].urls, std::vector<std::string>{"https://x/y"});
  EXPECT_EQ(image->layers[1].data, std::optional<std::string>("hi"));
  // Annotations keep the document's order.
  ASSERT_EQ(image->layers[1].annotations.size(), 2u);
  EXPECT_EQ(image->layers[1].annotations[0].first, "z");

  // With neither schemaVersion nor mediaType present, the manifests list alone makes this an
  // index.
  auto index = parseManifest(R"({"manifests":[{"digest":"sha256:dd","size":1,
    "platform":{"os":"linux"}}],"subject":{"digest":"sha256:ee","size":5}})");
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->isIndex());
  ASSERT_TRUE(index->subject);
  EXPECT_EQ(index->subject->digest, "sha256:ee");

  // An empty index is still an index; a manifests list beside a config is an image.
  EXPECT_TRUE(parseManifest(R"({"manifests":[]})")->isIndex());
  EXPECT_FALSE(parseManifest(R"({"manifests":[],"config":{"digest":"x"}})")->isIndex());
}

TEST(ManifestDoc, RefusesWrongShapes) {
  // Valid JSON of the wrong type is refused as firmly as broken JSON: an object where a list
  // belongs, a number as a layer, a size given as a string, a numeric annotation value. Inline
  // data that is not base64 fails the whole document.
  for (const std::string& bad : std::vector<std::string>{
           "", "[]", "{", R"({"layers":{}})", R"({"layers":[1]})", R"({"config":{"size":"7"}})",
           R"({"layers":[{"data":"!!"}]})", R"({"manifests":[{"annotations":{"a":1}}]})"})
    EXPECT_FALSE(parseManifest(bad)) << bad;
}

// The token may come under either name, but one of them must be there: a lifetime alone is
// refused, and a number is not converted to a string.
TEST(TokenAnswer, TokenOrAccessToken) {
  EXPECT_EQ(parseTokenAnswer(R"({"token":"t1","expires_in":300})")->token, "t1");
  EXPECT_EQ(parseTokenAnswer(R"({"token":"t1","expires_in":300})")->expiresIn, 300);
  EXPECT_EQ(parseTokenAnswer(R"({"access_token":"t2"})")->token, "t2");
  EXPECT_FALSE(parseTokenAnswer(R"({"expires_in":3})"));
  EXPECT_FALSE(parseTokenAnswer(R"({"token":5})"));
  EXPECT_FALSE(parseTokenAnswer("<html>"));
}

// An auths entry that is not an object does not spoil the rest of the file, whereas an auth string
// that cannot be decoded or has no colon makes the whole parse fail.
TEST(AuthConfig, EntriesHelpersAndStore) {
  auto c = parseAuthConfig(R"({"auths":{
      "https://index.docker.io/v1/":{"auth":"dTpwOnc="},
      "reg.io":{"username":"a","password":"b"},
      "tok.io":{"identitytoken":"refresh"},
      "odd.io":"not an object"},
    "credsStore":"secretservice","credHelpers":{"gcr.io":"gcloud"}})");
  ASSERT_TRUE(c) << c.error().text();
  // operator[] adds an empty entry for an absent key, so a login the parser dropped shows as a
  // mismatch with an empty string.
  EXPECT_EQ(c->auths["https://index.docker.io/v1/"].username, "u");
  // The password may hold a colon: only the first one separates.
  EXPECT_EQ(c->auths["https://index.docker.io/v1/"].password, "p:w");
  EXPECT_EQ(c->auths["reg.io"].password, "b");
  EXPECT_EQ(c->auths["tok.io"].identityToken, "refresh");
  EXPECT_EQ(c->credsStore, "secretservice");
  EXPECT_EQ(c->credHelpers["gcr.io"], "gcloud");
  EXPECT_FALSE(parseAuthConfig(R"({"auths":{"r":{"auth":"bm9jb2xvbg=="}}})"));  // "nocolon"
  EXPECT_FALSE(parseAuthConfig(R"({"auths":{"r":{"auth":"***"}}})"));
}

// Keys come in several spellings, so they are reduced to a comparable host: the scheme and
// everything from the first slash of the path go, letters are lowered, and a port stays because it
// tells registries apart.
TEST(AuthConfig, KeyHosts) {
  EXPECT_EQ(authKeyHost("https://index.docker.io/v1/"), "index.docker.io");
  EXPECT_EQ(authKeyHost("Reg.IO:5000"), "reg.io:5000");
  EXPECT_EQ(authKeyHost("quay.io/org/repo"), "quay.io");
}

// An entry without a message still contributes its code. Text that is not JSON, such as a plain
// 404 page, gives no codes instead of a failure, so a caller can still report the response.
TEST(RegistryErrorBody, CodesAndMessage) {
  auto e = parseErrors(R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"},
                                    {"code":"NAME_UNKNOWN"}]})");
  EXPECT_EQ(e.codes, (std::vector<std::string>{"MANIFEST_UNKNOWN", "NAME_UNKNOWN"}));
  EXPECT_EQ(e.message, "manifest unknown");
  EXPECT_TRUE(parseErrors("404 page not found").codes.empty());
}

TEST(Hashing, Sha256AndBase64) {
  EXPECT_EQ(core::sha256Digest(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Feeding the input in pieces must equal hashing it at once. hex() has no algorithm prefix, so
  // it is added for the comparison.
  core::Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ("sha256:" + h.hex(), core::sha256Digest("abc"));
  // Lengths 0 to 4 go through each padding case. The last value starts with a zero byte, so its
  // length is given explicitly; without it the string would end before the first byte.
  for (const std::string& s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff", 2)}) {
    EXPECT_EQ(base64Decode(core::encodeBase64(s)), std::optional<std::string>(s));
  }
  EXPECT_EQ(base64Decode("Zm9v"), std::optional<std::string>("foo"));
  EXPECT_EQ(base64Decode("Zg"), std::optional<std::string>("f"));  // padding left out
  // One character carries six bits, too few for a byte, and in the next line data follows the
  // padding.
  EXPECT_FALSE(base64Decode("Z"));
  EXPECT_FALSE(base64Decode("Zm=9"));
}

}  // namespace
}  // namespace jelbo::oci::wire
