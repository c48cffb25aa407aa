// What input readers share on every system; reading is in console_posix.cpp and
// console_windows.cpp.
#include "sys/console.hpp"

namespace jelbo::sys {

InputReader::InputReader(std::shared_ptr<State> s) : state_(std::move(s)) {}

InputReader::InputReader(InputReader&& other) noexcept = default;

InputReader& InputReader::operator=(InputReader&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

InputReader::~InputReader() {
  release();
}

}  // namespace jelbo::sys
