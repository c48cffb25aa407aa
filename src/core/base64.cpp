/*
 * Converts between raw bytes and base64 text, three bytes to four characters, by way of a 24-bit
 * group held in an unsigned. The decoder strips CR and LF first and then takes only whole groups;
 * the encoder writes one unbroken, padded line. Both rely on a character's index in the alphabet
 * being its 6-bit value.
 */
#include "core/base64.hpp"

namespace jelbo::core {
namespace {

constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\n' && c != '\r') clean += c;
  if (clean.size() % 4 != 0) return fail(Error("illegal base64 data: bad length"));
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = clean[i + k];
      unsigned d = 0;
      if (c == '=') {
        // Padding only at the very end, at most two.
        if (i + 4 != clean.size() || k < 2) return fail(Error("illegal base64 data"));
        ++pad;
      } else {
        // Once padding has begun no digit may follow, so "AB=C" is refused.
        if (pad) return fail(Error("illegal base64 data"));
        auto p = kB64.find(c);
        if (p == std::string_view::npos)
          return fail(errorf("illegal base64 data at input byte {}", i + k));
        d = static_cast<unsigned>(p);
      }
      v = (v << 6) | d;
    }
    // Each pad stands for six zero bits, so two pads leave one byte: "TQ==" gives just "M".
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Without the cast to unsigned char, a byte from 0x80 up could sign-extend and overwrite its
    // neighbours' bits.
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kB64[v & 63] : '=';
  }
  return out;
}

}  // namespace jelbo::core
