// What a Windows console hands a program, turned into what a POSIX terminal would have sent: the
// bytes typed, from the console's key records and lines. Plain logic over plain records, so it
// builds and is tested everywhere; the console reader on Windows feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace jelbo::sys::console {

// One key record of the console's input buffer, as far as the bytes typed go.
struct KeyRecord {
  bool down = true;
  std::uint16_t virtualKey = 0;
  char16_t ch = 0;  // the UTF-16 unit the key typed; 0 when it typed none
  int repeat = 1;
};

// Turns key records into the UTF-8 bytes they type. With virtual-terminal input on, the console
// already turns special keys (arrows, function keys) into their escape sequences, one record per
// character, so only characters need passing on. Keeps the first half of a surrogate pair until
// its second arrives.
class KeyDecoder {
 public:
  // Appends what `key` typed to `out`.
  void add(const KeyRecord& key, std::string& out);

 private:
  char16_t high_ = 0;
};

// One record of the console's input buffer: a key, a change of the window's size, or something
// else (focus, mouse, menu) that types nothing.
struct Record {
  enum class Kind { Key, Resize, Other };
  Kind kind = Kind::Other;
  KeyRecord key;
};

// Appends what a batch of records typed to `out`; true when one of them reported a new size.
bool readRecords(const Record* records, std::size_t n, KeyDecoder& decoder, std::string& out);

// The bytes a line read from a console in line mode stands for, as a POSIX terminal in the same
// mode hands them over: line ends as "\n", and a line beginning with Ctrl-Z the end of input.
struct Line {
  std::string bytes;
  bool end = false;
};
Line cookedLine(std::u16string_view text);

// The console's mode bits that raw mode changes (the values of the Windows SDK).
inline constexpr std::uint32_t kProcessedInput = 0x0001;
inline constexpr std::uint32_t kLineInput = 0x0002;
inline constexpr std::uint32_t kEchoInput = 0x0004;
inline constexpr std::uint32_t kWindowInput = 0x0008;
inline constexpr std::uint32_t kVirtualTerminalInput = 0x0200;
inline constexpr std::uint32_t kProcessedOutput = 0x0001;
inline constexpr std::uint32_t kVirtualTerminalProcessing = 0x0004;
inline constexpr std::uint32_t kDisableNewlineAutoReturn = 0x0008;

// The input mode of raw mode from the current one: no line editing, no echo, Ctrl-C read as a
// key rather than raised as an event, special keys as escape sequences, and window size changes
// reported among the input records. Other bits (quick edit, insert) stay as the person set them.
std::uint32_t rawInputMode(std::uint32_t current);
// The output mode of raw mode: escape sequences carried out, and a line feed that only moves
// down, as on a POSIX terminal without output processing.
std::uint32_t rawOutputMode(std::uint32_t current);

}  // namespace jelbo::sys::console
