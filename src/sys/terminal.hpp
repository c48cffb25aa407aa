// The terminal boundary: raw mode with a guaranteed way back, and the window size.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/error.hpp"

namespace jelbo::sys {

struct TerminalSize {
  int cols = 0;
  int rows = 0;
  bool operator==(const TerminalSize&) const = default;
};

// Descriptors 0, 1 and 2 stand for the standard input, output and error; on Windows they name
// the process's standard handles.

// Whether `fd` is a terminal (on Windows: a console).
bool isTerminal(int fd);

// The window size of the terminal behind `fd` (on Windows: the visible window of the console's
// screen buffer, also for the console's input).
core::Result<TerminalSize> terminalSize(int fd);

// A terminal switched to raw mode (no echo, no line editing, no signal keys, no output
// processing) for as long as this object lives. The previous mode comes back when it is
// destroyed or restore() is called, and also when a terminating signal (SIGTERM, SIGHUP,
// SIGINT, SIGQUIT) or a console control event (closing the window, Ctrl-Break, logging off)
// arrives meanwhile: the mode is put back first, then the signal or event takes its previous
// course. On Windows `fd` is standard input's console; its output console is switched to
// carrying out escape sequences and to UTF-8 as well. One raw terminal at a time per process.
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

// Window size changes to wait for, with a time limit and a way to stop waiting from another
// thread. On a POSIX system they come from SIGWINCH; a Windows console reports them among its
// input records, which whoever reads them passes on with notify(). One at a time per process.
class ResizeEvents {
 public:
  enum class Wake { Resized, TimedOut, Stopped };

  // Starts watching; fails when another ResizeEvents is alive.
  static core::Result<ResizeEvents> watch();

  ResizeEvents(ResizeEvents&& other) noexcept;
  ResizeEvents& operator=(ResizeEvents&& other) noexcept;
  ResizeEvents(const ResizeEvents&) = delete;
  ResizeEvents& operator=(const ResizeEvents&) = delete;
  ~ResizeEvents();

  // Waits up to `limit` for a change since the last drain(); Stopped once stop() was called.
  Wake wait(std::chrono::milliseconds limit);
  // Forgets the changes reported so far.
  void drain();
  // Reports a change (what a console's resize record says).
  void notify();
  // Ends the current wait and every later one; safe from any thread.
  void stop();

  struct State;

 private:
  explicit ResizeEvents(std::unique_ptr<State> s);
  void release();
  std::unique_ptr<State> state_;
};

// The terminal's control sequences (moving the cursor, erasing a line) carried out by the
// terminal behind `fd` while this object lives. A POSIX terminal always does; a Windows console
// is switched to doing so and back afterwards.
class TerminalSequences {
 public:
  // Fails when `fd` is no terminal or the console cannot carry them out.
  static core::Result<TerminalSequences> enable(int fd);

  TerminalSequences(TerminalSequences&& other) noexcept;
  TerminalSequences& operator=(TerminalSequences&& other) noexcept;
  TerminalSequences(const TerminalSequences&) = delete;
  TerminalSequences& operator=(const TerminalSequences&) = delete;
  ~TerminalSequences();

 private:
  TerminalSequences() = default;
  void restore();
  void* handle_ = nullptr;  // the console whose mode was changed, or none
  std::uint32_t previous_ = 0;
};

}  // namespace jelbo::sys
