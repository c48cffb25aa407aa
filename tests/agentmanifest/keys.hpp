// Signing keys made at test time, and the helpers to sign a document as a publisher would.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace jelbo::agentmanifest::testkeys {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A fresh key pair: "P-256", "P-384" or "ED25519".
inline PKey makeKey(const std::string& kind = "P-256") {
  EVP_PKEY* k = kind == "ED25519" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind.c_str());
  if (!k) throw std::runtime_error("keygen " + kind);
  return PKey(k, EVP_PKEY_free);
}

inline std::string publicPem(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), k);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The DER ECDSA signature over the SHA-256 of `doc`, as standard base64 without line breaks.
inline std::string sign(EVP_PKEY* k, std::string_view doc) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 0;
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k);
  EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(doc.data()),
                 doc.size());
  std::string der(n, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &n,
                 reinterpret_cast<const unsigned char*>(doc.data()), doc.size());
  der.resize(n);
  std::string b64(4 * ((n + 2) / 3) + 1, '\0');
  int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(n));
  b64.resize(static_cast<size_t>(m));
  return b64;
}

}  // namespace jelbo::agentmanifest::testkeys
