/*
 * Tests the reading of a file of pinned public keys, first from a string through splitPinFile and
 * then from disk through readPinFile. Keys are generated afresh with OpenSSL, sorted by kind into
 * snapshot keys (P-256) and command keys (Ed25519), and compared as PEM text. A refusal starts
 * with the shared kSentinel text, and a specific cause follows it after a colon.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "install/install.hpp"

namespace jelbo::install {
namespace {

// A fresh public key of the given kind as a PEM "PUBLIC KEY" block.
std::string publicKeyPem(const std::string& kind) {
  EVP_PKEY* key = nullptr;
  if (kind == "ed25519")
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  else if (kind == "ed448")
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448");
  else if (kind == "rsa")
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
  else
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind.c_str());
  EXPECT_NE(key, nullptr) << kind;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  // The pointer refers to memory that the BIO owns, so the text has to be copied into out before
  // BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

// Used alone when the file has no key or has stray text after the last one; a key of the wrong
// kind adds ": " and its cause.
const std::string kSentinel =
    "it must hold only PEM public keys (ECDSA P-256 for snapshots, Ed25519 for commands), at "
    "least one";

TEST(SplitPinFile, SortsKeysByKindAndKeepsTheirOrder) {
  std::string p1 = publicKeyPem("P-256"), p2 = publicKeyPem("P-256");
  std::string e1 = publicKeyPem("ed25519"), e2 = publicKeyPem("ed25519");
  // The kinds are interleaved, with text and blank lines before and between blocks, to show that
  // such text is skipped and order holds within each kind.
  std::string file = "# pinned keys\n" + p1 + "\n" + e1 + p2 + "comment between\n" + e2 + "\n\n";
  auto keys = splitPinFile(file);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(keys->snapshotKeys, p1 + p2);
  EXPECT_EQ(keys->commandKeys, e1 + e2);

  keys = splitPinFile(e1);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->snapshotKeys, "");
  EXPECT_EQ(keys->commandKeys, e1);

  // Re-encoding normalises line length and line endings.
  std::string crlf;
  for (char c : p1) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(splitPinFile(crlf)->snapshotKeys, p1);
}

TEST(SplitPinFile, Refusals) {
  struct Case {
    std::string name, data, want;
  };
  std::string p256 = publicKeyPem("P-256");
  // Text after the last block is refused although text before a block is accepted. One unsuitable
  // key refuses the whole file, even after a good one.
  const std::vector<Case> cases = {
      {"empty", "", kSentinel},
      {"only white space", " \n\t\n", kSentinel},
      {"trailing text", p256 + "not a key\n", kSentinel},
      {"no PEM", "hello", kSentinel},
      {"P-384", publicKeyPem("P-384"), kSentinel + ": a key is of another curve"},
      {"P-521 after a good key", p256 + publicKeyPem("P-521"),
       kSentinel + ": a key is of another curve"},
      {"RSA", publicKeyPem("rsa"), kSentinel + ": a key is of another type"},
      {"Ed448", publicKeyPem("ed448"), kSentinel + ": x509: unknown public key algorithm"},
      {"secp256k1", publicKeyPem("secp256k1"), kSentinel + ": x509: unsupported elliptic curve"},
      {"not a key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       kSentinel + ": x509: failed to parse public key"},
  };
  for (const auto& c : cases) {
    auto keys = splitPinFile(c.data);
    ASSERT_FALSE(keys) << c.name;
    EXPECT_EQ(keys.error().text(), c.want) << c.name;
    EXPECT_TRUE(core::is(keys.error(), ErrPinFile)) << c.name;
  }
}

TEST(ReadPinFile, UnpinnedCommandsNeedConsent) {
  namespace fs = std::filesystem;
  fs::path p = fs::temp_directory_path() / ("pins-" + std::to_string(::getpid()) + ".pem");
  // The temporary stream is closed at the end of the statement, so the key is on disk before
  // readPinFile opens the path.
  std::ofstream(p) << publicKeyPem("P-256");
  auto keys = readPinFile(p.string(), false);
  ASSERT_FALSE(keys);
  EXPECT_TRUE(keys.error().text().starts_with(
      "--snapshot-keys-file holds snapshot keys and no command key"));
  // The second argument is the consent: with true, the same file is accepted and commandKeys stays
  // empty.
  keys = readPinFile(p.string(), true);
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->commandKeys.empty());

  // Opening the stream again truncates the file, so the earlier key is gone and only the junk is
  // parsed.
  std::ofstream(p) << "junk";
  EXPECT_EQ(readPinFile(p.string(), true).error().text(), "--snapshot-keys-file: " + kSentinel);
  fs::remove(p);
  // With the file removed, the error starts with "read", which tells a failed read from bad
  // content.
  EXPECT_TRUE(
      readPinFile(p.string(), true).error().text().starts_with("read --snapshot-keys-file: "));
}

}  // namespace
}  // namespace jelbo::install
