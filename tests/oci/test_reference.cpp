/*
 * Checks how image references and digests are parsed, printed and refused. The parameterized suite
 * sends each reference through parseReference, compares the four parts, then prints and parses it
 * again. The plain tests cover malformed input, the copies made with another tag or digest, the
 * stricter parseRepository, and core::parseDigest on its own.
 */
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "oci/registry.hpp"

namespace jelbo::oci {
namespace {

// Sixteen hex digits repeated four times give the 64 that a SHA-256 digest needs; dropping one
// makes a value that is just too short.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// An empty tag or digest means the reference named none. The parser leaves the tag empty, and
// "latest" appears only when identifier() is asked.
struct RefCase {
  std::string in;
  std::string registry, repository, tag, digest;
};

class ReferenceParse : public ::testing::TestWithParam<RefCase> {};

TEST_P(ReferenceParse, SplitsAndDefaults) {
  const auto& c = GetParam();
  auto r = parseReference(c.in);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->registry, c.registry);
  EXPECT_EQ(r->repository, c.repository);
  EXPECT_EQ(r->tag, c.tag);
  EXPECT_EQ(r->digest, c.digest);
  // What it prints parses back to the same reference.
  auto again = parseReference(r->str());
  ASSERT_TRUE(again) << r->str();
  EXPECT_EQ(again->str(), r->str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReferenceParse,
    ::testing::Values(
        RefCase{"busybox", "docker.io", "library/busybox", "", ""},
        RefCase{"busybox:1.36", "docker.io", "library/busybox", "1.36", ""},
        RefCase{"bitnami/postgresql:16.2.0", "docker.io", "bitnami/postgresql", "16.2.0", ""},
        RefCase{"index.docker.io/org/app", "docker.io", "org/app", "", ""},
        RefCase{"docker.io/redis", "docker.io", "library/redis", "", ""},
        RefCase{"ghcr.io/org/team/app:v1.4.0", "ghcr.io", "org/team/app", "v1.4.0", ""},
        RefCase{"localhost/app", "localhost", "app", "", ""},
        RefCase{"localhost:5000/app:x", "localhost:5000", "app", "x", ""},
        RefCase{"127.0.0.1:5000/jelbo/busybox:test", "127.0.0.1:5000", "jelbo/busybox", "test", ""},
        RefCase{"[::1]:5000/a/b", "[::1]:5000", "a/b", "", ""},
        RefCase{"reg.example/a__b/c-d/e.f:sha256-" + kHex + ".sig", "reg.example", "a__b/c-d/e.f",
                "sha256-" + kHex + ".sig", ""},
        RefCase{"org/app@sha256:" + kHex, "docker.io", "org/app", "", "sha256:" + kHex},
        RefCase{"reg.io/a:t@sha256:" + kHex, "reg.io", "a", "t", "sha256:" + kHex}));

TEST(Reference, RefusesMalformedNames) {
  // Several entries are wrong in one respect only: 64 letters G have the right length but are not
  // hex, the md5 entry has a valid hex part under another algorithm, and 99999999 is beyond the
  // largest port, 65535.
  for (const std::string& bad : std::vector<std::string>{
           "", ":tag", "Upper/case", "reg.io/a/../b", "reg.io//a", "reg.io/a/", "reg.io/a:bad tag",
           "reg.io/a:-x", "a@sha256:abc", "a@md5:" + kHex, "a@sha256:" + std::string(64, 'G'),
           "reg io/a", "reg.io:/a", "reg.io:99999999/a", "a?b", "reg.io/a%2fb"}) {
    EXPECT_FALSE(parseReference(bad)) << bad;
  }
}

TEST(Reference, IdentifierAndVariants) {
  auto r = parseReference("reg.io/a/b:1.0", {.plainHttp = true});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->plainHttp);
  EXPECT_EQ(r->identifier(), "1.0");
  EXPECT_EQ(r->repositoryName(), "reg.io/a/b");
  // Setting a digest drops the tag, and setting a tag drops the digest, so the printed form
  // carries just the part set last. plainHttp survives both steps.
  auto d = r->withDigest("sha256:" + kHex);
  EXPECT_EQ(d.identifier(), "sha256:" + kHex);
  EXPECT_EQ(d.str(), "reg.io/a/b@sha256:" + kHex);
  EXPECT_EQ(d.withTag("2").str(), "reg.io/a/b:2");
  EXPECT_TRUE(d.withTag("2").plainHttp);
  // Neither tag nor digest: the tag container tools assume.
  EXPECT_EQ(parseReference("reg.io/a")->identifier(), "latest");
}

// A colon is not enough to refuse a name: in "reg.io:5000/prefix" it precedes a port, while in
// "reg.io/a:1" it follows the last slash and starts a tag.
TEST(Reference, RepositoryRefusesTagAndDigest) {
  EXPECT_TRUE(parseRepository("reg.io:5000/prefix/jelbo/operator"));
  EXPECT_FALSE(parseRepository("reg.io/a:1"));
  EXPECT_FALSE(parseRepository("reg.io/a@sha256:" + kHex));
}

TEST(Digest, OnlyLowerCaseSha256) {
  auto d = core::parseDigest("sha256:" + kHex);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->algorithm, "sha256");
  EXPECT_EQ(d->hex, kHex);
  EXPECT_EQ(d->str(), "sha256:" + kHex);
  // Each value breaks one rule: 63 digits, an upper-case algorithm, another algorithm, no
  // algorithm at all, and upper-case hex digits.
  for (const std::string& bad :
       std::vector<std::string>{"sha256:" + kHex.substr(1), "SHA256:" + kHex, "sha512:" + kHex,
                                kHex, "sha256:" + std::string(64, 'A')})
    EXPECT_FALSE(core::parseDigest(bad)) << bad;
}

}  // namespace
}  // namespace jelbo::oci
