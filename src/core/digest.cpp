/*
 * Computes SHA-256 through OpenSSL's EVP interface and checks digests written as text. A hasher
 * owns one EVP context from constructor to destructor; update feeds it and hex finalizes it, so
 * hex is called once, after the last update.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>

#include "core/strings.hpp"

namespace jelbo::core {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(std::string_view piece) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), piece.data(), piece.size());
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Sets n to the bytes written, 32 for SHA-256, so the loop yields 64 digits although md has room
  // for longer digests.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

bool isSHA256Hex(std::string_view hex) {
  if (hex.size() != 64) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<Digest> parseDigest(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return fail(errorf("invalid digest {}", quote(text)));
  Digest d{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  // Tested before the hex, so a digest of another algorithm and length reports ErrOnlySHA256 and
  // not a malformed digest.
  if (d.algorithm != "sha256") return fail(wrapw(ErrOnlySHA256, "digest {}: %w", quote(text)));
  if (!isSHA256Hex(d.hex)) return fail(errorf("invalid digest {}", quote(text)));
  return d;
}

}  // namespace jelbo::core
