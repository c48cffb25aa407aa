#include "sys/console_keys.hpp"

namespace jelbo::sys::console {

namespace {

constexpr std::uint16_t kAltKey = 0x12;  // VK_MENU

void appendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isHigh(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool isLow(char16_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

void KeyDecoder::add(const KeyRecord& key, std::string& out) {
  // A character composed on the numeric keypad while Alt is held arrives with Alt's release;
  // every other character with its key going down.
  bool types = key.down || key.virtualKey == kAltKey;
  if (!types || key.ch == 0) return;
  char16_t c = key.ch;
  int times = key.repeat < 1 ? 1 : key.repeat;
  if (isHigh(c)) {
    if (high_ != 0) appendUtf8(0xFFFD, out);
    high_ = c;
    return;
  }
  if (isLow(c)) {
    if (high_ == 0) {
      appendUtf8(0xFFFD, out);
      return;
    }
    char32_t full = 0x10000 + ((static_cast<char32_t>(high_) - 0xD800) << 10) +
                    (static_cast<char32_t>(c) - 0xDC00);
    high_ = 0;
    appendUtf8(full, out);
    return;
  }
  if (high_ != 0) {
    appendUtf8(0xFFFD, out);
    high_ = 0;
  }
  for (int i = 0; i < times; i++) appendUtf8(c, out);
}

bool readRecords(const Record* records, std::size_t n, KeyDecoder& decoder, std::string& out) {
  bool resized = false;
  for (std::size_t i = 0; i < n; i++) {
    if (records[i].kind == Record::Kind::Key) decoder.add(records[i].key, out);
    if (records[i].kind == Record::Kind::Resize) resized = true;
  }
  return resized;
}

Line cookedLine(std::u16string_view text) {
  Line line;
  if (text.starts_with(u'\x1a')) {
    line.end = true;
    return line;
  }
  KeyDecoder decoder;
  for (std::size_t i = 0; i < text.size(); i++) {
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
    decoder.add(KeyRecord{true, 0, text[i], 1}, line.bytes);
  }
  return line;
}

std::uint32_t rawInputMode(std::uint32_t current) {
  return (current & ~(kProcessedInput | kLineInput | kEchoInput)) | kVirtualTerminalInput |
         kWindowInput;
}

std::uint32_t rawOutputMode(std::uint32_t current) {
  return current | kProcessedOutput | kVirtualTerminalProcessing | kDisableNewlineAutoReturn;
}

}  // namespace jelbo::sys::console
