/*
 * Turns bytes from a Reader into start, end and text calls on a Handler. Read() builds one Parser,
 * whose run() detects the encoding in start(), then alternates step(), which consumes what the
 * buffer holds, with fill(), which shifts the rest to the front and reads more. Input that is not
 * UTF-8 waits in raw_ until convert() appends it to buf_, so the scanning code sees a single
 * encoding. Once the input has ended and step() can get no further, finish() deals with the cut
 * token. The names of the open elements are kept on a stack, which is how end tags find what they
 * close.
 */
#include "testagent/results_xml.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace jelbo::testagent::xml {

namespace {

// The least that fill() asks of the reader; it asks for more when a longer unfinished token is
// kept.
constexpr std::size_t kChunk = 64 * 1024;

// Bit flags, so that one table lookup answers for a class and a byte can be in several: a letter
// is both kStart and kName.
enum : unsigned char { kStart = 1, kName = 2, kBlank = 4 };

constexpr std::array<unsigned char, 256> makeClasses() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // Bytes from 0x80 up count as name characters, so the bytes of a multi-byte UTF-8 letter stay
    // in a name without being decoded.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80)
      t[c] |= kStart | kName;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') t[c] |= kName;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') t[c] |= kBlank;
  }
  return t;
}
constexpr auto kClasses = makeClasses();

// The cast matters: where char is signed, a byte such as 0xE2 would otherwise be a negative index.
bool is(char c, unsigned char cls) {
  return (kClasses[static_cast<unsigned char>(c)] & cls) != 0;
}

// Encodes one code point; zero, surrogates and values above 0x10FFFF become U+FFFD. For example
// 0x20AC takes the three-byte branch: 0xE0|2, 0x80|2, 0x80|0x2C, which is E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Resolves the reference starting at s[0] == '&' into out; returns how much of s it took, or 0
// when it stays as written (unknown names, malformed numbers).
std::size_t resolve(std::string_view s, std::string& out) {
  // Numeric form. For "&#x41;" the digits start at index 3, v becomes 4 and then 4*16+1 = 65, the
  // loop stops at the ';' at index 5, and 6 bytes are taken for "A".
  if (s.size() >= 3 && s[1] == '#') {
    bool hex = s[2] == 'x';
    std::size_t i = hex ? 3 : 2;
    std::uint32_t v = 0;
    std::size_t digits = 0;
    for (; i < s.size() && s[i] != ';'; ++i, ++digits) {
      char c = s[i];
      unsigned d;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')
        d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
      else
        return 0;
      // Capped at one past the last code point, so a long run of digits cannot overflow: even
      // 0x110000*16+15 fits 32 bits. appendUtf8() turns the capped value into U+FFFD.
      v = std::min<std::uint32_t>(v * (hex ? 16 : 10) + d, 0x110000);
    }
    // No ';' within s, or no digits at all as in "&#;": the text stays as written.
    if (i == s.size() || digits == 0) return 0;
    appendUtf8(out, v);
    return i + 1;
  }
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
  for (auto [name, ch] : kNamed) {
    if (s.starts_with(name)) {
      out += ch;
      return name.size();
    }
  }
  return 0;
}

// Appends raw character data resolved: references, and line ends as line feeds (or, in
// attribute values, every line end and tab as one blank).
void decode(std::string_view s, std::string& out, bool attribute) {
  // One pass from left to right; resolved text is not looked at again, so "&amp;lt;" gives "&lt;"
  // and not "<".
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && s[j] != '&' && s[j] != '\r' &&
           !(attribute && (s[j] == '\n' || s[j] == '\t')))
      ++j;
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    char c = s[j];
    if (c == '&') {
      std::size_t n = resolve(s.substr(j), out);
      // Only the '&' is taken here; the characters after it go through the loop as ordinary text.
      if (n == 0) {
        out += '&';
        n = 1;
      }
      j += n;
    } else if (c == '\r') {
      out += attribute ? ' ' : '\n';
      j += j + 1 < s.size() && s[j + 1] == '\n' ? 2 : 1;
    } else {
      out += ' ';
      ++j;
    }
    i = j;
  }
}

// Where a piece of text may end without splitting a reference or a "\r\n" that later input
// completes.
std::size_t safeEnd(std::string_view s) {
  // A last '&' followed only by letters, digits or '#' may still be an unfinished reference, so "a
  // &am" ends at 2. In "a &amp; b" the ';' after the last '&' shows that nothing is open, and the
  // whole text may go.
  std::size_t end = s.size();
  auto amp = s.rfind('&');
  if (amp != s.npos) {
    std::string_view tail = s.substr(amp + 1);
    bool open = std::all_of(tail.begin(), tail.end(), [](char c) {
      return c == '#' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (open) end = amp;
  }
  if (end > 0 && s[end - 1] == '\r') --end;
  return end;
}

enum class Enc { Unknown, Utf8, Utf16LE, Utf16BE, Utf32LE, Utf32BE, Latin1 };

// Setting bit 0x20 folds ASCII letters to lower case; the digits and hyphens of the names compared
// here have that bit already.
bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// start() stops waiting for the end of the declaration at the same count, so the two limits belong
// together.
constexpr std::size_t kDeclaration = 1024;

// The encoding named by an XML declaration at the start of s, if any; only the first bytes
// are looked at, however much was read.
std::string_view declaredEncoding(std::string_view s) {
  s = s.substr(0, kDeclaration);
  auto close = s.find("?>");
  if (!s.starts_with("<?xml") || close == s.npos) return {};
  std::string_view decl = s.substr(0, close);
  auto at = decl.find("encoding");
  if (at == decl.npos) return {};
  std::size_t i = at + 8;
  while (i < decl.size() && is(decl[i], kBlank)) ++i;
  if (i == decl.size() || decl[i] != '=') return {};
  ++i;
  while (i < decl.size() && is(decl[i], kBlank)) ++i;
  if (i == decl.size() || (decl[i] != '"' && decl[i] != '\'')) return {};
  auto end = decl.find(decl[i], i + 1);
  if (end == decl.npos) return {};
  return decl.substr(i + 1, end - i - 1);
}

// The encoding of a document from its first bytes, and the length of its byte order mark.
std::pair<Enc, std::size_t> detect(std::string_view s) {
  // Past the end this gives 0x100, which equals no byte, so the tests below need no length checks
  // of their own.
  auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0x100u; };
  if (s.size() < 4) {
    if (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return {Enc::Utf8, 3};
    return {Enc::Utf8, 0};
  }
  unsigned d0 = b(0), d1 = b(1), d2 = b(2), d3 = b(3);
  if (d0 == 0 && d1 == 0 && d2 == 0xFE && d3 == 0xFF) return {Enc::Utf32BE, 4};
  // Has to come before the UTF-16LE test, since FF FE 00 00 also begins with FF FE. The same holds
  // below for '<' followed by three zeros against '<' followed by one.
  if (d0 == 0xFF && d1 == 0xFE && d2 == 0 && d3 == 0) return {Enc::Utf32LE, 4};
  if (d0 == 0xFE && d1 == 0xFF) return {Enc::Utf16BE, 2};
  if (d0 == 0xFF && d1 == 0xFE) return {Enc::Utf16LE, 2};
  if (d0 == 0xEF && d1 == 0xBB && d2 == 0xBF) return {Enc::Utf8, 3};
  // Without a byte order mark, the zero bytes around the first '<' give the width and byte order.
  if (d0 == 0 && d1 == 0 && d2 == 0 && d3 == '<') return {Enc::Utf32BE, 0};
  if (d0 == '<' && d1 == 0 && d2 == 0 && d3 == 0) return {Enc::Utf32LE, 0};
  if (d0 == 0 && d1 == '<') return {Enc::Utf16BE, 0};
  if (d0 == '<' && d1 == 0) return {Enc::Utf16LE, 0};
  // Only Latin-1 names change the outcome; with any other declared name, or none, the bytes are
  // taken as UTF-8.
  auto enc = declaredEncoding(s);
  if (ieq(enc, "iso-8859-1") || ieq(enc, "latin1")) return {Enc::Latin1, 0};
  return {Enc::Utf8, 0};
}

// Scans buf_ from pos_. A tag is consumed only once it is there in full: until then pos_ stays on
// its '<' and the scan starts over after the next fill(). Text, comments, CDATA, processing
// instructions and document type declarations are consumed piece by piece, with state_ remembering
// which of them pos_ is in. Names and attributes given to the handler are views into buf_, which
// the next fill() may move or reallocate.
class Parser {
 public:
  Parser(const Reader& in, Handler& h) : in_(in), h_(h) {}

  core::Result<Outcome> run() {
    TRY(start());
    for (;;) {
      Step s = step();
      if (s == Step::Stop) {
        out_.complete = true;
        return out_;
      }
      // Only errors found by step() count as syntax errors; those that finish() notes leave the
      // flag unset, as they come from the input having ended.
      if (s == Step::Malformed) {
        out_.syntaxError = true;
        return out_;
      }
      // Tested after step(), so that when a read returns 0, what is left gets one more normal
      // pass, now with eof_ set, before finish() treats the rest as cut.
      if (eof_) {
        finish();
        return out_;
      }
      TRY(fill());
    }
  }

 private:
  enum class State { Content, Comment, CData, PI, Doctype };
  // Go: progress was made, carry on. More: the buffer ends before the token does. Stop: the root
  // closed or the handler wants no more. Malformed: out_.malformed holds the reason.
  enum class Step { Go, More, Stop, Malformed };

  // Reads the first bytes, enough to tell the encoding.
  core::Status start() {
    raw_.resize(kChunk);
    // A reader may return less than was asked, so this reads until there are four bytes for
    // detect() and, if an XML declaration seems to begin, until its "?>" or 1024 bytes have come.
    while (rawLen_ < 4 ||
           (std::string_view(raw_.data(), rawLen_).starts_with("<?xm") && rawLen_ < 1024 &&
            std::string_view(raw_.data(), rawLen_).find("?>") == std::string::npos)) {
      std::size_t n = TRY(in_(raw_.data() + rawLen_, raw_.size() - rawLen_));
      if (n == 0) {
        eof_ = true;
        break;
      }
      rawLen_ += n;
    }
    auto [enc, bom] = detect(std::string_view(raw_.data(), rawLen_));
    enc_ = enc;
    // The byte order mark is dropped before anything is counted, so reported offsets start after
    // it.
    std::memmove(raw_.data(), raw_.data() + bom, rawLen_ - bom);
    rawLen_ -= bom;
    // UTF-8 needs no conversion: the bytes read so far move to buf_, raw_ is released, and fill()
    // reads straight into buf_ from then on.
    if (enc_ == Enc::Utf8) {
      buf_.assign(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(rawLen_));
      end_ = rawLen_;
      rawLen_ = 0;
      raw_ = {};
      buf_.resize(std::max(kChunk, end_));
    } else {
      buf_.resize(kChunk);
      convert();
    }
    return {};
  }

  // Keeps the unread input and reads more, at least as much again as is kept so a token that
  // spans many reads is scanned a logarithmic number of times.
  core::Status fill() {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      base_ += pos_;
      end_ -= pos_;
      pos_ = 0;
    }
    // With 200 KiB kept, 200 KiB more are asked for. Reading a fixed 64 KiB each time would make
    // the repeated scans of one huge tag quadratic.
    std::size_t want = std::max(kChunk, end_);
    if (enc_ == Enc::Utf8) {
      if (buf_.size() < end_ + want) buf_.resize(end_ + want);
      std::size_t n = TRY(in_(buf_.data() + end_, want));
      if (n == 0) eof_ = true;
      end_ += n;
      return {};
    }
    if (raw_.size() < rawLen_ + want) raw_.resize(rawLen_ + want);
    std::size_t n = TRY(in_(raw_.data() + rawLen_, want));
    // Has to be set before convert(), which replaces an incomplete last character only when it
    // knows that no more input follows.
    if (n == 0) eof_ = true;
    rawLen_ += n;
    convert();
    return {};
  }

  // Converts the complete characters of raw_ to UTF-8 at the end of buf_.
  void convert() {
    std::string out;
    out.reserve(rawLen_ * 2);
    const auto* r = reinterpret_cast<const unsigned char*>(raw_.data());
    std::size_t i = 0;
    switch (enc_) {
      case Enc::Latin1:
        for (; i < rawLen_; ++i) appendUtf8(out, r[i]);
        break;
      case Enc::Utf16LE:
      case Enc::Utf16BE: {
        bool le = enc_ == Enc::Utf16LE;
        auto unit = [&](std::size_t at) -> std::uint32_t {
          return le ? r[at] | (r[at + 1] << 8) : (r[at] << 8) | r[at + 1];
        };
        while (i + 2 <= rawLen_) {
          std::uint32_t u = unit(i);
          if (u >= 0xD800 && u <= 0xDBFF) {
            // The second half of the pair has not been read yet: leave the loop and keep these
            // bytes in raw_ for the next call, unless the input is over.
            if (i + 4 > rawLen_) {
              if (!eof_) break;
              appendUtf8(out, 0xFFFD);
              i += 2;
              continue;
            }
            std::uint32_t lo = unit(i + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
              appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
              i += 4;
              continue;
            }
          }
          appendUtf8(out, u);  // a lone surrogate becomes U+FFFD
          i += 2;
        }
        break;
      }
      case Enc::Utf32LE:
      case Enc::Utf32BE:
        for (; i + 4 <= rawLen_; i += 4) {
          // The top byte is widened to unsigned first, since shifting it by 24 as an int could
          // reach the sign bit.
          std::uint32_t u =
              enc_ == Enc::Utf32LE
                  ? r[i] | (r[i + 1] << 8) | (r[i + 2] << 16) | (std::uint32_t{r[i + 3]} << 24)
                  : (std::uint32_t{r[i]} << 24) | (r[i + 1] << 16) | (r[i + 2] << 8) | r[i + 3];
          appendUtf8(out, u);
        }
        break;
      default:
        break;
    }
    if (eof_ && i < rawLen_) {  // a cut character
      appendUtf8(out, 0xFFFD);
      i = rawLen_;
    }
    // Bytes of an incomplete character move to the front, where the next read appends to them.
    std::memmove(raw_.data(), raw_.data() + i, rawLen_ - i);
    rawLen_ -= i;
    if (out.empty()) return;
    if (buf_.size() < end_ + out.size()) buf_.resize(end_ + out.size());
    std::memcpy(buf_.data() + end_, out.data(), out.size());
    end_ += out.size();
  }

  // Records the reason for the caller. The offset counts bytes of the UTF-8 text, so for converted
  // input it is not a position in the source bytes.
  Step malformed(std::string_view what, std::size_t at) {
    out_.malformed = fmt::format("{} at offset {}", what, base_ + at);
    return Step::Malformed;
  }

  std::string_view view(std::size_t from, std::size_t to) const {
    return {buf_.data() + from, to - from};
  }

  std::size_t depth() const { return nameEnd_.size(); }
  // Names lie back to back in names_, each ending where nameEnd_ says: with "suitecase" and ends
  // {5, 9}, openName(1) is bytes 5 to 9, "case".
  std::string_view openName(std::size_t i) const {
    std::size_t from = i == 0 ? 0 : nameEnd_[i - 1];
    return std::string_view(names_).substr(from, nameEnd_[i] - from);
  }

  // Resolves one raw piece into piece_ and hands it on. The callers must not end a piece inside a
  // reference or a "\r\n", because each piece is resolved by itself. first_ is cleared only after
  // something was really handed on.
  void emitText(std::string_view raw, bool cdata) {
    if (raw.empty()) return;
    piece_.clear();
    if (cdata) {
      // Line ends only; CDATA has no references.
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\r') {
          piece_ += raw[i];
        } else {
          piece_ += '\n';
          if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        }
      }
    } else {
      decode(raw, piece_, false);
    }
    if (piece_.empty()) return;
    h_.text(piece_, first_, cdata);
    first_ = false;
  }

  Step step() {
    for (;;) {
      Step s = Step::Go;
      switch (state_) {
        case State::Content:
          s = content();
          break;
        case State::Comment:
          s = skipTo("-->");
          break;
        case State::PI:
          s = skipTo("?>");
          break;
        case State::CData:
          s = cdata();
          break;
        case State::Doctype:
          s = doctype();
          break;
      }
      if (s != Step::Go) return s;
    }
  }

  // Drops input up to and including `close`. When it is not there yet, all but the last
  // close.size() - 1 bytes go, as those may be its beginning.
  Step skipTo(std::string_view close) {
    const char* b = buf_.data();
    auto* at =
        static_cast<const char*>(::memmem(b + pos_, end_ - pos_, close.data(), close.size()));
    if (!at) {
      // The max keeps pos_ from moving back into the opening: after "<!--" at the end of the
      // buffer, going back two bytes would let a following ">" complete "-->" with the opening's
      // own dashes.
      pos_ = std::max(pos_, end_ >= close.size() ? end_ - (close.size() - 1) : 0);
      return Step::More;
    }
    pos_ = static_cast<std::size_t>(at - b) + close.size();
    state_ = State::Content;
    first_ = true;
    return Step::Go;
  }

  Step cdata() {
    const char* b = buf_.data();
    auto* at = static_cast<const char*>(::memmem(b + pos_, end_ - pos_, "]]>", 3));
    // The last two bytes may begin "]]>", so of "abc]]" only "abc" goes out now.
    std::size_t upto =
        at ? static_cast<std::size_t>(at - b) : std::max(pos_, end_ > 2 ? end_ - 2 : 0);
    // A '\r' at the cut waits as well; if its '\n' came in the next piece, one line end would be
    // handed on as two.
    if (!at && upto > pos_ && b[upto - 1] == '\r') --upto;
    if (wantText_) emitText(view(pos_, upto), true);
    pos_ = upto;
    if (!at) return Step::More;
    pos_ += 3;
    state_ = State::Content;
    first_ = true;
    return Step::Go;
  }

  // Looks only for the '>' that ends the declaration: one in quotes or inside the bracketed part
  // does not count. dtQuote_ and dtDepth_ keep their values between calls, so the scan goes on
  // where it stopped.
  Step doctype() {
    const char* b = buf_.data();
    for (std::size_t p = pos_; p < end_; ++p) {
      char c = b[p];
      if (dtQuote_) {
        if (c == dtQuote_) dtQuote_ = 0;
      } else if (c == '"' || c == '\'') {
        dtQuote_ = c;
      } else if (c == '<') {
        // Four bytes are needed to tell a comment from other markup, so the scan waits at the '<'.
        if (end_ - p < 4) {
          pos_ = p;
          return Step::More;
        }
        // Comments are jumped over whole, as an apostrophe or bracket in one would otherwise upset
        // the quote and depth tracking.
        if (view(p, p + 4) == "<!--") {
          auto* close = static_cast<const char*>(::memmem(b + p + 4, end_ - p - 4, "-->", 3));
          if (!close) {
            pos_ = p;
            return Step::More;
          }
          // Leaves p on the '>' of "-->"; the loop's own step moves past it.
          p = static_cast<std::size_t>(close - b) + 2;
        }
      } else if (c == '[') {
        ++dtDepth_;
      } else if (c == ']') {
        if (dtDepth_ > 0) --dtDepth_;
      } else if (c == '>' && dtDepth_ == 0) {
        pos_ = p + 1;
        state_ = State::Content;
        first_ = true;
        return Step::Go;
      }
    }
    pos_ = end_;
    return Step::More;
  }

  // Handles text up to the next '<' and then the markup there. Without a '<' the text goes out as
  // far as safeEnd() allows, and the held-back end stays unread for the next round.
  Step content() {
    const char* b = buf_.data();
    if (pos_ == end_) return Step::More;
    if (b[pos_] != '<') {
      auto* lt = static_cast<const char*>(std::memchr(b + pos_, '<', end_ - pos_));
      std::size_t stop = lt ? static_cast<std::size_t>(lt - b) : end_;
      if (wantText_) {
        std::string_view raw = view(pos_, stop);
        if (!lt && !eof_) raw = raw.substr(0, safeEnd(raw));
        emitText(raw, false);
        pos_ += raw.size();
      } else {
        pos_ = stop;
      }
      if (!lt) return Step::More;
    }
    return markup();
  }

  Step markup() {
    const char* b = buf_.data();
    std::size_t avail = end_ - pos_;
    if (avail < 2) return Step::More;
    // Markup ends a text run, so the next piece of text is marked as the first of a new one.
    first_ = true;
    char c = b[pos_ + 1];
    if (c == '/') return endTag(false);
    if (c == '?') {
      pos_ += 2;
      state_ = State::PI;
      return Step::Go;
    }
    if (c == '!') {
      // Compares only as many bytes as there are, so "<!DOC" at the end of the buffer still
      // matches and waits for more, while "<!DOX" fails at once.
      auto opens = [&](std::string_view prefix) {
        return view(pos_, pos_ + std::min(avail, prefix.size())) ==
               prefix.substr(0, std::min(avail, prefix.size()));
      };
      struct Kind {
        std::string_view prefix;
        State state;
        std::string_view error;
      };
      static constexpr Kind kKinds[] = {
          {"<!--", State::Comment, "Error parsing comment"},
          {"<![CDATA[", State::CData, "Error parsing CDATA section"},
          {"<!DOCTYPE", State::Doctype, "Error parsing document type declaration"},
      };
      for (const auto& k : kKinds) {
        // The third character alone picks the kind: "<!-x" is therefore reported as a bad comment,
        // not as an unknown tag.
        if (avail < 3 || b[pos_ + 2] != k.prefix[2]) continue;
        if (!opens(k.prefix)) return malformed(k.error, pos_);
        if (avail < k.prefix.size()) return Step::More;
        pos_ += k.prefix.size();
        state_ = k.state;
        dtDepth_ = 0;
        dtQuote_ = 0;
        return Step::Go;
      }
      if (avail < 3) return Step::More;
      return malformed("Could not determine tag type", pos_ + 1);
    }
    if (is(c, kStart)) return startTag(false);
    return malformed("Could not determine tag type", pos_ + 1);
  }

  // Parses from '<' to '>' without moving pos_ until the end is found, so returning More costs
  // only a new scan. `atEnd` is set by finish(), when no more input can come.
  Step startTag(bool atEnd) {
    const char* b = buf_.data();
    std::size_t p = pos_ + 1, e = end_;
    std::size_t n0 = p;
    while (p < e && is(b[p], kName)) ++p;
    std::string_view name = view(n0, p);
    attrs_.clear();
    // Input ended inside the tag: at the very end the element counts as opened with the
    // attributes read whole.
    auto cut = [&] {
      if (!atEnd) return Step::More;
      pos_ = e;
      return open(name, false);
    };
    for (;;) {
      while (p < e && is(b[p], kBlank)) ++p;
      if (p == e) return cut();
      char c = b[p];
      if (c == '>') {
        pos_ = p + 1;
        return open(name, false);
      }
      if (c == '/') {
        if (p + 1 == e) return cut();
        if (b[p + 1] != '>') return malformed("Error parsing start element tag", p);
        pos_ = p + 2;
        return open(name, true);
      }
      // No blank is demanded between attributes: a="1"b="2" is read as two.
      if (!is(c, kStart)) return malformed("Error parsing start element tag", p);
      std::size_t a0 = p;
      while (p < e && is(b[p], kName)) ++p;
      std::string_view attrName = view(a0, p);
      while (p < e && is(b[p], kBlank)) ++p;
      if (p == e) return cut();
      if (b[p] != '=') return malformed("Error parsing element attribute", p);
      ++p;
      while (p < e && is(b[p], kBlank)) ++p;
      if (p == e) return cut();
      char q = b[p];
      if (q != '"' && q != '\'') return malformed("Error parsing element attribute", p);
      // Only the same quote ends the value, so a '>' or the other kind of quote may stand inside
      // it.
      auto* close = static_cast<const char*>(std::memchr(b + p + 1, q, e - p - 1));
      if (!close) {
        if (atEnd) attrs_.push_back({attrName, view(p + 1, e)});  // what was written of it
        return cut();
      }
      std::size_t v1 = static_cast<std::size_t>(close - b);
      attrs_.push_back({attrName, view(p + 1, v1)});
      p = v1 + 1;
    }
  }

  Step open(std::string_view name, bool selfClosing) {
    // Checked before the handler hears of the element, so it never sees more than kMaxDepth open
    // at once.
    if (depth() == kMaxDepth) return malformed("Elements nested too deep", pos_);
    out_.sawElement = true;
    // The name is copied because `name` points into buf_, whose content will have moved on by the
    // time of the end tag.
    names_.append(name);
    nameEnd_.push_back(static_cast<std::uint32_t>(names_.size()));
    if (!h_.start(name, attrs_)) return Step::Stop;
    // A self-closing element gets its end() at once; close() then asks wantsText() for the parent.
    if (selfClosing) return close();
    wantText_ = h_.wantsText();
    return Step::Go;
  }

  // Closes the innermost open element.
  Step close() {
    nameEnd_.pop_back();
    names_.resize(nameEnd_.empty() ? 0 : nameEnd_.back());
    // end() is called before the depth is tested, so the handler hears of the root's end too.
    // Reading stops there, and whatever follows the root is not parsed.
    if (!h_.end() || nameEnd_.empty()) return Step::Stop;
    wantText_ = h_.wantsText();
    return Step::Go;
  }

  Step endTag(bool atEnd) {
    const char* b = buf_.data();
    auto* gt = static_cast<const char*>(std::memchr(b + pos_ + 2, '>', end_ - pos_ - 2));
    // Nothing is closed before the '>' has been read, except at the end of the input, where
    // "</name" counts as a whole tag.
    if (!gt && !atEnd) return Step::More;
    std::size_t g = gt ? static_cast<std::size_t>(gt - b) : end_;
    std::size_t p = pos_ + 2;
    while (p < g && is(b[p], kName)) ++p;
    std::string_view name = view(pos_ + 2, p);
    while (p < g && is(b[p], kBlank)) ++p;
    if (name.empty() || p != g) return malformed("Error parsing end element tag", p);
    // Before the root has opened, an end tag is an error; inside the root, one that matches
    // nothing is skipped further down.
    if (depth() == 0) return malformed("Start-end tags mismatch", pos_ + 2);
    pos_ = gt ? g + 1 : g;
    // The innermost open element of that name; any opened after it close with it.
    std::size_t k = depth();
    while (k > 0 && openName(k - 1) != name) --k;
    if (k == 0) return Step::Go;
    // k counts from 1 and is the depth of the named element. With a, b and c open, "</b>" gives k
    // = 2: c and b close and a stays open.
    while (depth() >= k) {
      Step s = close();
      if (s != Step::Go) return s;
    }
    return Step::Go;
  }

  // The input ended: what is left is a cut token.
  void finish() {
    // Runs after step() has taken all it could at the end of the input. A cut start tag still
    // opens its element, and a cut end tag still closes it, so the handler gets what was written.
    const char* b = buf_.data();
    Step s = Step::More;
    switch (state_) {
      case State::Content:
        if (pos_ == end_) break;
        if (b[pos_] != '<') {
          if (wantText_) emitText(view(pos_, end_), false);
        } else if (end_ - pos_ >= 2 && is(b[pos_ + 1], kStart)) {
          s = startTag(true);
        } else if (end_ - pos_ >= 2 && b[pos_ + 1] == '/') {
          s = endTag(true);
        } else if (end_ - pos_ >= 2 && b[pos_ + 1] == '?') {
          s = malformed("Error parsing document declaration/processing instruction", end_);
        } else {
          s = malformed("Could not determine tag type", end_);
        }
        break;
      case State::CData:
        // Hands on the bytes that cdata() held back in case they began "]]>" or a "\r\n".
        if (wantText_) emitText(view(pos_, end_), true);
        s = malformed("Error parsing CDATA section", end_);
        break;
      case State::Comment:
        s = malformed("Error parsing comment", end_);
        break;
      case State::PI:
        s = malformed("Error parsing document declaration/processing instruction", end_);
        break;
      case State::Doctype:
        s = malformed("Error parsing document type declaration", end_);
        break;
    }
    if (s == Step::Stop) {
      // Stop here means that a tag cut by the end of the input still closed the root, or that the
      // handler had enough; the document counts as complete.
      out_.complete = true;
    } else if (depth() > 0 && out_.malformed.empty()) {
      out_.malformed = fmt::format("Start-end tags mismatch at offset {}", base_ + end_);
    }
  }

  // Both references are only borrowed and must outlive the parser.
  const Reader& in_;
  Handler& h_;
  Enc enc_ = Enc::Unknown;
  std::vector<char> raw_;  // input not yet converted to UTF-8
  std::size_t rawLen_ = 0;
  std::vector<char> buf_;  // UTF-8; [pos_, end_) is unread
  std::size_t pos_ = 0, end_ = 0;
  std::uint64_t base_ = 0;  // offset of buf_[0] in the document
  bool eof_ = false;
  State state_ = State::Content;
  // The handler's last answer to wantsText(), renewed after each start and end; false at first, so
  // text before the root is skipped.
  bool wantText_ = false;
  bool first_ = true;
  int dtDepth_ = 0;
  char dtQuote_ = 0;
  std::string names_;  // names of the open elements, back to back
  // End of each name in names_, outermost first; its size is the current depth.
  std::vector<std::uint32_t> nameEnd_;
  std::vector<Attr> attrs_;
  std::string piece_;
  Outcome out_;
};

}  // namespace

Reader stringReader(std::string_view text) {
  // The lambda keeps a view, not a copy, so the text must outlive the reader. Each call takes n
  // bytes off the front; once nothing is left, n is 0, which signals the end.
  return [text](char* buf, std::size_t n) mutable -> core::Result<std::size_t> {
    n = std::min(n, text.size());
    // An empty view may have a null data pointer, which memcpy must not be given.
    if (n > 0) std::memcpy(buf, text.data(), n);
    text.remove_prefix(n);
    return n;
  };
}

// Cuts at the first colon, so "a:b:c" gives "b:c"; a name without a colon is returned whole.
std::string_view localName(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == qname.npos ? qname : qname.substr(colon + 1);
}

// Only the matching value is decoded. A missing attribute and an empty one give the same result.
std::string attrValue(std::span<const Attr> attrs, std::string_view local) {
  std::string out;
  for (const auto& a : attrs) {
    if (localName(a.name) == local) {
      decode(a.raw, out, true);
      break;
    }
  }
  return out;
}

// The parser lives only for this call and keeps neither `in` nor `h` afterwards.
core::Result<Outcome> Read(const Reader& in, Handler& h) {
  return Parser(in, h).run();
}

}  // namespace jelbo::testagent::xml
