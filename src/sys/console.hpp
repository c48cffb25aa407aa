// The process's standard streams as a session relays them: input whose waiting read another
// thread can cut short, output that carries bytes unchanged, and whether an output's reader has
// gone.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "core/error.hpp"

namespace jelbo::sys {

class ResizeEvents;

inline const core::Sentinel ErrInputStopped{"the input was stopped"};

// Reads a descriptor (standard input: 0) so that stop() from another thread ends a read that is
// waiting. A terminal, a pipe and a file all read as bytes: from a Windows console in raw mode
// the keys typed (escape sequences for special keys), in line mode its lines with "\n" ends and
// Ctrl-Z at the start of a line as the end of input.
class InputReader {
 public:
  // `resized`, when given, hears of the window size changes the console reports among its
  // input (Windows); it must outlive the reader.
  static core::Result<InputReader> open(int fd, ResizeEvents* resized = nullptr);

  InputReader(InputReader&& other) noexcept;
  InputReader& operator=(InputReader&& other) noexcept;
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;
  ~InputReader();

  // Bytes read into `buf` (at least one), 0 at the end of input, ErrInputStopped after stop(),
  // or the read's error.
  core::Result<std::size_t> read(std::span<char> buf);
  // Ends the current read and every later one; safe from any thread.
  void stop();

  struct State;

 private:
  explicit InputReader(std::shared_ptr<State> s);
  void release();
  std::shared_ptr<State> state_;
};

// Standard output and error write bytes exactly as given while this object lives: on Windows no
// line feed becomes a carriage return and line feed. Nothing to do on a POSIX system.
class BinaryOutput {
 public:
  BinaryOutput();
  ~BinaryOutput();
  BinaryOutput(const BinaryOutput&) = delete;
  BinaryOutput& operator=(const BinaryOutput&) = delete;

 private:
  int previous_[2] = {-1, -1};
};

// Whether the pipe or socket behind `fd` has lost its reader, so that writing on is pointless.
bool readerGone(int fd);

}  // namespace jelbo::sys
