// A streaming, forgiving XML reader for result files: the input is read in small pieces and
// handed to a handler as start tags, end tags and character data, so memory stays bounded by
// the largest tag rather than the document.
//
// Forgiving where test tools are sloppy: an end tag closes every element opened after the one
// it names, an end tag naming no open element is ignored, unknown entity references stay as
// written. Safe on hostile input: document type declarations are skipped unread (no entity
// is ever defined or expanded, nothing outside the input is fetched) and nesting is capped.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace jelbo::testagent::xml {

// Reads up to n bytes into buf; 0 at the end of the input.
using Reader = std::function<core::Result<std::size_t>(char* buf, std::size_t n)>;

// A reader over text held in memory.
Reader stringReader(std::string_view text);

// An attribute of a start tag, its value as written (references unresolved).
struct Attr {
  std::string_view name;
  std::string_view raw;
};

// The part of a qualified name after its prefix.
std::string_view localName(std::string_view qname);

// The resolved value of the first attribute with the given local name, or an empty text.
std::string attrValue(std::span<const Attr> attrs, std::string_view local);

// Receives the document as it is read. Views are valid only during the call.
class Handler {
 public:
  virtual ~Handler() = default;
  // An element opens; false stops reading.
  virtual bool start(std::string_view qname, std::span<const Attr> attrs) = 0;
  // The innermost open element closes (written, implied or self-closing); false stops reading.
  virtual bool end() = 0;
  // Whether the character data directly inside the innermost open element is wanted; asked
  // after every start and end.
  virtual bool wantsText() const = 0;
  // A resolved piece of wanted character data. `first` marks the first piece of a text run or
  // CDATA section; `cdata` marks CDATA content.
  virtual void text(std::string_view piece, bool first, bool cdata) = 0;
};

// How reading ended.
struct Outcome {
  bool sawElement = false;  // a root element was opened
  bool complete = false;    // the root element was closed, or the handler stopped reading
  // Why the document could not be read on, with its offset; empty when it was not malformed.
  std::string malformed;
  // The malformation lies before the end of the input: a syntax error rather than a document
  // cut short.
  bool syntaxError = false;
};

// Maximum depth of open elements; deeper documents are malformed.
inline constexpr std::size_t kMaxDepth = 4096;

// Reads a document from `in` (UTF-8, UTF-16 and UTF-32 by byte order mark or by their first
// character, Latin-1 when declared) into `h`. Fails only when `in` fails.
core::Result<Outcome> Read(const Reader& in, Handler& h);

}  // namespace jelbo::testagent::xml
