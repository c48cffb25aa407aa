// Masking of secret values in text that leaves the agent. Every value of 4 bytes or more is
// replaced by bullets, longest value first, each value everywhere in the text left by the
// values before it. The text is scanned once for all values together; only the values that
// occur are replaced, so output without secrets costs little more than copying it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jelbo::testagent {

class Masker {
 public:
  explicit Masker(std::vector<std::string> values);

  // The masked text.
  std::string operator()(std::string_view text) const;
  // The masked text, or nothing when masking leaves `text` as it is.
  std::optional<std::string> changed(std::string_view text) const;
  bool empty() const { return values_.empty(); }

 private:
  struct Hit {
    std::size_t at;
    std::uint32_t value;
  };
  // A 4-byte window of a value and where it lies in that value.
  struct Window {
    std::uint32_t bytes;
    std::uint32_t value;
    std::uint32_t offset;
  };

  // Every occurrence of every value in the text, unordered.
  void find(std::string_view text, std::vector<Hit>& hits) const;
  void probeHit(std::string_view text, std::size_t q, std::uint32_t w,
                std::vector<Hit>& hits) const;
  // The masked text from the occurrences found in it.
  std::string replace(std::string_view text, std::vector<Hit>& hits) const;
  // Value after value over the whole text; for values whose bytes can join up with bullets.
  std::string replaceSequentially(std::string_view text, const std::vector<Hit>& hits) const;

  std::vector<std::string> values_;  // longest first
  // Values holding a byte of the bullet character: they may match across inserted bullets.
  std::vector<bool> joinsBullets_;
  std::size_t stride_ = 1;            // shortest value length - 3
  std::vector<std::uint8_t> filter_;  // 1 for every hashed window
  std::vector<Window> windows_;       // sorted by bytes
};

}  // namespace jelbo::testagent
