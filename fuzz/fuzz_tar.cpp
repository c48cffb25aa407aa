// Fuzzes the tar reader that opening a bundle runs over an untrusted archive.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/tar.hpp"

namespace {

// Serves the fuzzer's bytes to TarReader as if they were an archive. The buffer is borrowed, so an
// Input must not outlive the call that received it.
class Input : public jelbo::core::TarInput {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  jelbo::core::Result<std::size_t> read(char* buf, std::size_t n) override {
    // Tested before subtracting, since size_ - pos_ would wrap once a seek has gone beyond the
    // end; there k is 0.
    std::size_t k = pos_ < size_ ? std::min(n, size_ - pos_) : 0;
    std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return k;
  }
  jelbo::core::Status seek(std::uint64_t offset) override {
    pos_ = offset;
    return {};
  }
  std::optional<std::uint64_t> size() const override { return size_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  jelbo::core::TarReader idx(in);
  for (int i = 0; i < 100000; ++i) {
    auto e = idx.next();
    // A malformed archive and a regular end both stop the walk; neither counts as a finding.
    if (!e || !*e) break;
    // Every entry's content lies inside the input.
    if ((*e)->offset > size || (*e)->size > size - (*e)->offset) __builtin_trap();
    jelbo::core::cleanPath((*e)->name);
  }
  return 0;
}
