// What raw terminals share on every system; the mode itself is set in terminal_posix.cpp and
// terminal_windows.cpp.
#include "sys/terminal.hpp"

namespace jelbo::sys {

RawTerminal::RawTerminal(RawTerminal&& other) noexcept : active_(other.active_) {
  other.active_ = false;
}

RawTerminal& RawTerminal::operator=(RawTerminal&& other) noexcept {
  if (this != &other) {
    restore();
    active_ = other.active_;
    other.active_ = false;
  }
  return *this;
}

RawTerminal::~RawTerminal() {
  restore();
}

}  // namespace jelbo::sys
