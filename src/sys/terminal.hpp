// The terminal boundary: raw mode with a guaranteed way back, and the window size.
#pragma once

#include "core/error.hpp"

namespace jelbo::sys {

struct TerminalSize {
  int cols = 0;
  int rows = 0;
  bool operator==(const TerminalSize&) const = default;
};

// Whether `fd` is a terminal.
bool isTerminal(int fd);

// The window size of the terminal behind `fd`.
core::Result<TerminalSize> terminalSize(int fd);

// A terminal switched to raw mode (no echo, no line editing, no signal keys, no output
// processing) for as long as this object lives. The previous mode comes back when it is
// destroyed or restore() is called, and also when a terminating signal (SIGTERM, SIGHUP,
// SIGINT, SIGQUIT) arrives meanwhile: the mode is put back first, then the signal takes its
// previous course. One raw terminal at a time per process.
class RawTerminal {
 public:
  // Switches `fd` to raw mode; fails when it is not a terminal or another one is raw already.
  static core::Result<RawTerminal> enable(int fd);

  RawTerminal(RawTerminal&& other) noexcept;
  RawTerminal& operator=(RawTerminal&& other) noexcept;
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  ~RawTerminal();

  // Puts the previous mode back; later calls do nothing.
  void restore();
  bool active() const { return active_; }

 private:
  RawTerminal() = default;
  bool active_ = false;
};

// Window size changes as a descriptor to poll: while this object lives, every SIGWINCH makes
// fd() readable until drain() is called. The previous disposition of the signal comes back when
// it is destroyed. One at a time per process.
class ResizeSignal {
 public:
  // Starts catching the signal; fails when another ResizeSignal is alive.
  static core::Result<ResizeSignal> watch();

  ResizeSignal(ResizeSignal&& other) noexcept;
  ResizeSignal& operator=(ResizeSignal&& other) noexcept;
  ResizeSignal(const ResizeSignal&) = delete;
  ResizeSignal& operator=(const ResizeSignal&) = delete;
  ~ResizeSignal();

  // Readable once a signal has arrived since the last drain().
  int fd() const;
  // Forgets the signals that have arrived so far.
  void drain();

 private:
  ResizeSignal() = default;
  void stop();
  bool active_ = false;
};

}  // namespace jelbo::sys
