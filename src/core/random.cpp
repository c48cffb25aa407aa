/*
 * Draws bytes from OpenSSL's generator and writes them as hexadecimal, passing a generator failure
 * on as an Error.
 */
#include "core/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace jelbo::core {

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return fail(errorf("random source: {}", buf));
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are taken as unsigned, since a negative value would index before the table; 0xAF
  // gives 10 and 15, hence "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Result<std::string> randomHex(size_t n) {
  return hexEncode(TRY(randomBytes(n)));
}

}  // namespace jelbo::core
