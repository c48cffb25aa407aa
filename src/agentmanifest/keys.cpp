/*
 * Turns PEM text into the list of public keys against which manifest signatures are checked.
 * Trusted takes the compiled-in files through keysFrom, which runs ParseKeys on each one, and
 * ParseKeys hands every PEM block to parseKey. One unusable key fails the whole load, so a caller
 * gets the complete list or an error.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "agentmanifest/embedded.hpp"
#include "agentmanifest/manifest.hpp"

namespace jelbo::agentmanifest {

namespace {

// The reason of OpenSSL's latest error, for messages.
std::string sslReason() {
  // The queue is emptied after the peek so that a later failure cannot report this old reason.
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  return reason ? reason : "not a PKIX public key";
}

core::Result<Key> parseKey(const unsigned char* der, long len) {
  const unsigned char* p = der;
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, len);
  if (!raw) return core::fail(core::errorf("a public key: {}", sslReason()));
  // The shared pointer owns the key from here on, so the early returns below free it.
  Key key{std::shared_ptr<void>(raw, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); })};
  // d2i_PUBKEY moves p past what it consumed, so p short of the end means extra bytes.
  if (p != der + len) return core::fail(core::Error("a public key: trailing data after the key"));
  char group[64] = {};
  size_t groupLen = 0;
  if (EVP_PKEY_get_base_id(raw) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(raw, "group", group, sizeof group, &groupLen) != 1 ||
      std::strcmp(group, "prime256v1") != 0) {
    ERR_clear_error();
    return core::fail(core::Error::wrapping(
        fmt::format("{}: a manifest key must be an ECDSA P-256 public key", ErrBadKey.text),
        {ErrBadKey}));
  }
  return key;
}

}  // namespace

core::Result<Keys> ParseKeys(std::string_view pem) {
  Keys keys;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return core::fail(core::Error("read the keys: out of memory"));
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Any block label will do; text between blocks is skipped. The first failure means no
    // further block can be read.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();
      break;
    }
    auto key = parseKey(data, len);
    // PEM_read_bio allocates these three for each block; they are freed before the error check so
    // that the failing path releases them too.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!key) return core::fail(key.error());
    keys.push_back(std::move(*key));
  }
  if (keys.empty())
    return core::fail(
        core::Error::wrapping(fmt::format("{}: no public key found", ErrBadKey.text), {ErrBadKey}));
  return keys;
}

core::Result<Keys> Trusted() {
  return keysFrom(embeddedKeyFiles());
}

// An empty file list gives an empty key list and no error, while a file without a key fails
// through ParseKeys.
core::Result<Keys> keysFrom(const std::vector<EmbeddedFile>& files) {
  Keys all;
  for (const EmbeddedFile& f : files) {
    auto keys = ParseKeys(f.data);
    if (!keys)
      return core::fail(
          core::wrapw(core::wrapw(keys.error(), "{}: %w", f.path), "read the keys: %w"));
    all.insert(all.end(), keys->begin(), keys->end());
  }
  return all;
}

}  // namespace jelbo::agentmanifest
