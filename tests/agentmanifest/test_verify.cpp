/*
 * Checks that a manifest is accepted when its exact bytes were signed by one of the given keys and
 * its content is valid, and that key text is parsed strictly. Keys made on the spot are exported
 * as PEM, read back through ParseKeys and handed to Verify, so the tests cover the path from key
 * text to verdict. Failures are compared by message and by error kind, which keeps a bad
 * signature, an invalid document and an unusable key distinguishable to callers.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agentmanifest/embedded.hpp"
#include "agentmanifest/keys.hpp"
#include "agentmanifest/manifest.hpp"

namespace jelbo::agentmanifest {
namespace {

using namespace testkeys;

const std::string kDoc = R"({"schema":1,"sequence":3,"agents":{}})";

// Keeps the order given, and an empty list gives no keys. It throws because GoogleTest's ASSERT
// macros cannot be used in a function that returns a value.
Keys keysOf(const std::vector<EVP_PKEY*>& ks) {
  Keys out;
  for (EVP_PKEY* k : ks) {
    auto parsed = ParseKeys(publicPem(k));
    if (!parsed) throw std::runtime_error(parsed.error().text());
    out.insert(out.end(), parsed->begin(), parsed->end());
  }
  return out;
}

TEST(Verify, Signatures) {
  auto signer = makeKey();
  auto other = makeKey();
  const std::string sig = sign(signer.get(), kDoc);
  // The same JSON content in different bytes, since kDoc has no whitespace; it shows that the
  // signature covers the text and not the parsed value.
  const std::string pretty = nlohmann::json::parse(kDoc).dump(2);
  // A signature wrapped as openssl's base64 tool writes it.
  std::string wrapped = sig.substr(0, 64) + "\n" + sig.substr(64) + "\n";

  struct Case {
    std::string label, doc, sig;
    std::vector<EVP_PKEY*> keys;
    std::string want;  // empty: verifies
  };
  const std::string bad = "the agent manifest's signature does not verify";
  // One matching key anywhere in the list is enough, and whitespace around or inside the signature
  // is ignored. The malformed signatures fail in two ways: "AAAAA" has five characters, not a
  // multiple of four, and "AA==AAAA" has padding before its end, so both are reported as not
  // base64. "AAAA" decodes to three zero bytes, so it gets the plain signature error.
  const std::vector<Case> cases = {
      {"exact bytes", kDoc, sig, {signer.get()}, ""},
      {"trailing newline and blanks", kDoc, "  " + sig + "\r\n", {signer.get()}, ""},
      {"wrapped lines", kDoc, wrapped, {signer.get()}, ""},
      {"second key signed", kDoc, sig, {other.get(), signer.get()}, ""},
      {"pretty-printed copy", pretty, sig, {signer.get()}, bad},
      {"signed over the pretty copy", kDoc, sign(signer.get(), pretty), {signer.get()}, bad},
      {"other key", kDoc, sig, {other.get()}, bad},
      {"no keys", kDoc, sig, {}, bad},
      {"not base64", kDoc, "%%%%", {signer.get()}, bad + ": the signature is not base64"},
      {"cut short", kDoc, "AAAAA", {signer.get()}, bad + ": the signature is not base64"},
      {"padding inside", kDoc, "AA==AAAA", {signer.get()}, bad + ": the signature is not base64"},
      {"base64 of garbage", kDoc, "AAAA", {signer.get()}, bad},
  };
  for (const auto& c : cases) {
    auto m = Verify(c.doc, c.sig, keysOf(c.keys));
    if (c.want.empty()) {
      ASSERT_TRUE(m) << c.label << ": " << m.error().text();
      EXPECT_EQ(m->sequence, 3) << c.label;
      continue;
    }
    ASSERT_FALSE(m) << c.label;
    EXPECT_EQ(m.error().text(), c.want) << c.label;
    // The kind must hold for the base64 failures too, whose text has a detail added.
    EXPECT_TRUE(core::is(m.error(), ErrBadSignature)) << c.label;
  }
}

// The signature is good, so the refusal comes from the content. The document also lacks a
// sequence, but the schema is what gets reported.
TEST(Verify, SignedButInvalidIsRefusedAsInvalid) {
  auto k = makeKey();
  const std::string doc = R"({"schema":2,"agents":{}})";
  auto m = Verify(doc, sign(k.get(), doc), keysOf({k.get()}));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "the agent manifest is not valid: schema 2, this code reads 1");
  EXPECT_TRUE(core::is(m.error(), ErrInvalid));
  EXPECT_FALSE(core::is(m.error(), ErrBadSignature));
}

// Text outside the PEM blocks is skipped, but a single unusable block refuses the whole input.
TEST(ParseKeys, Blocks) {
  auto a = makeKey();
  auto b = makeKey();
  auto two = ParseKeys("comment before\n" + publicPem(a.get()) + "between\n" + publicPem(b.get()));
  ASSERT_TRUE(two) << two.error().text();
  ASSERT_EQ(two->size(), 2u);
  // The order is kept: only the second verifies a's signature.
  EXPECT_FALSE(Verify(kDoc, sign(a.get(), kDoc), {(*two)[1]}));
  EXPECT_TRUE(Verify(kDoc, sign(a.get(), kDoc), {(*two)[0]}));

  // The label is not checked.
  std::string relabelled = publicPem(a.get());
  for (std::string_view from : {"BEGIN PUBLIC KEY", "END PUBLIC KEY"}) {
    auto at = relabelled.find(from);
    // Ten is the length of "PUBLIC KEY", found at offset 6 after BEGIN and offset 4 after END.
    // Both lines get the same new label, so they still match as a pair.
    relabelled.replace(at + from.find("PUBLIC KEY"), 10, "JELBO KEY");
  }
  EXPECT_TRUE(ParseKeys(relabelled));

  auto p384 = makeKey("P-384");
  auto ed = makeKey("ED25519");
  const std::string notUsable =
      "not a usable agent manifest key: a manifest key must be an ECDSA P-256 public key";
  struct Case {
    std::string label, pem, want;
    bool badKey;
  };
  // A block that decodes but holds no key, like the last case, is a parse failure and not
  // ErrBadKey; the earlier cases are all ErrBadKey.
  const std::vector<Case> cases = {
      {"P-384", publicPem(p384.get()), notUsable, true},
      {"Ed25519", publicPem(ed.get()), notUsable, true},
      {"P-256 then Ed25519", publicPem(a.get()) + publicPem(ed.get()), notUsable, true},
      {"nothing", "just text\n", "not a usable agent manifest key: no public key found", true},
      {"empty", "", "not a usable agent manifest key: no public key found", true},
      {"not a key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "a public key: ", false},
  };
  for (const auto& c : cases) {
    auto k = ParseKeys(c.pem);
    ASSERT_FALSE(k) << c.label;
    // Only the start is compared, because the parse failure continues with detail that the table
    // does not fix.
    EXPECT_TRUE(k.error().text().starts_with(c.want)) << c.label << ": " << k.error().text();
    EXPECT_EQ(core::is(k.error(), ErrBadKey), c.badKey) << c.label;
  }
}

TEST(Trusted, KeyFilesInOrder) {
  auto a = makeKey();
  auto b = makeKey();
  const std::string pa = publicPem(a.get()), pb = publicPem(b.get());
  auto keys = keysFrom({{"keys/a.pub", pa}, {"keys/b.pub", pb}});
  ASSERT_TRUE(keys) << keys.error().text();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_TRUE(Verify(kDoc, sign(b.get(), kDoc), {(*keys)[1]}));

  // One file without a key fails the whole set even though a.pub is good, and the message names
  // that file. The .txt name does not exempt it from being read.
  auto broken = keysFrom({{"keys/a.pub", pa}, {"keys/notes.txt", "no key here"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(),
            "read the keys: keys/notes.txt: not a usable agent manifest key: no public key found");
  EXPECT_TRUE(core::is(broken.error(), ErrBadKey));
}

TEST(Trusted, BuiltInKeys) {
  auto keys = Trusted();
  ASSERT_TRUE(keys) << keys.error().text();
  // Exactly one key is expected, so adding or removing a built-in key means changing this count.
  EXPECT_EQ(keys->size(), 1u);
  // A key nobody holds the private half of here verifies nothing made here.
  auto k = makeKey();
  EXPECT_FALSE(Verify(kDoc, sign(k.get(), kDoc), *keys));
}

}  // namespace
}  // namespace jelbo::agentmanifest
