// SHA-256, all at once or of bytes fed in pieces.
#pragma once

#include <string>
#include <string_view>

namespace jelbo::core {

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
