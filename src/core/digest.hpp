// SHA-256, all at once or of bytes fed in pieces.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace jelbo::core {

inline const Sentinel ErrOnlySHA256{"only sha256 digests are supported"};

// A content digest "<algorithm>:<hex>"; printed as such in messages.
struct Digest {
  std::string algorithm;  // "sha256"
  std::string hex;
  std::string str() const { return algorithm + ":" + hex; }
};
// Parses "algorithm:hex"; only sha256 with 64 lower-case hex digits is accepted (another
// algorithm fails with ErrOnlySHA256).
Result<Digest> parseDigest(std::string_view text);
// Whether the text is 64 lower-case hex digits, as a SHA-256 is written.
bool isSHA256Hex(std::string_view hex);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view piece);
  // The lower-case hex of everything fed; the hasher cannot be fed afterwards.
  std::string hex();

 private:
  void* ctx_;
};

// The lower-case hex SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);
// The same as a content digest: "sha256:" and the hex.
inline std::string sha256Digest(std::string_view bytes) {
  return "sha256:" + sha256Hex(bytes);
}

}  // namespace jelbo::core
