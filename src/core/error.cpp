/*
 * Builds errors that carry a text, an optional sentinel and a list of causes, and searches them.
 * wrap and join compose a new text and keep the original errors as causes, which is what lets is()
 * find a sentinel beneath them. The detail part splits a format string around "%w" so that the two
 * halves can be formatted separately.
 */
#include "core/error.hpp"

namespace jelbo::core {

Error::Error(const Sentinel& s) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::string(s.text);
  // Only the address is kept, so the sentinel has to outlive the error.
  impl->sentinel = &s;
  impl_ = std::move(impl);
}

Error::Error(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl_ = std::move(impl);
}

Error Error::withSentinel(const Sentinel& s) const {
  // The change goes into a fresh Impl, so this error and any others sharing its Impl keep their
  // own sentinel.
  auto copy = std::make_shared<Impl>(*impl_);
  copy->sentinel = &s;
  return Error(std::move(copy));
}

Error Error::wrapping(std::string text, std::vector<Error> causes) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->causes = std::move(causes);
  return Error(std::move(impl));
}

namespace detail {

namespace {

// Copies `part`, numbering its automatic fields (and automatic nested width or precision fields)
// from `next` on; explicitly numbered or named fields are copied as they are.
std::string numberFields(std::string_view part, size_t& next) {
  std::string out;
  out.reserve(part.size() + 8);
  size_t depth = 0;
  for (size_t i = 0; i < part.size(); i++) {
    char c = part[i];
    // Doubled braces are escapes only outside a field; inside one, "}}" closes a nested field and
    // its parent.
    if (c == '{' && depth == 0 && i + 1 < part.size() && part[i + 1] == '{') {
      out += "{{";
      i++;
      continue;
    }
    if (c == '}' && depth == 0 && i + 1 < part.size() && part[i + 1] == '}') {
      out += "}}";
      i++;
      continue;
    }
    out += c;
    if (c == '{') {
      depth++;
      char n = i + 1 < part.size() ? part[i + 1] : '\0';
      // With next at 0, "{:{}}" becomes "{0:{1}}".
      if (n == '}' || n == ':') out += std::to_string(next++);
    } else if (c == '}' && depth > 0) {
      depth--;
    }
  }
  return out;
}

}  // namespace

WrapFormat splitWrapFormat(std::string_view format) {
  WrapFormat parts;
  size_t next = 0;
  auto at = format.find("%w");
  if (at == std::string_view::npos) {
    parts.before = numberFields(format, next);
    return parts;
  }
  parts.found = true;
  parts.before = numberFields(format.substr(0, at), next);
  // next carries on from the first half, so "open {}: %w ({})" gives "open {0}: " and " ({1})",
  // and both halves can take the same argument list.
  parts.after = numberFields(format.substr(at + 2), next);
  return parts;
}

}  // namespace detail

Error wrap(const Error& cause, std::string_view step) {
  std::string text;
  text.reserve(step.size() + 2 + cause.text().size());
  text.append(step).append(": ").append(cause.text());
  return Error::wrapping(std::move(text), {cause});
}

Error join(std::vector<Error> errors) {
  std::string text;
  // The texts are read before the vector is moved from; an empty list still gives an Error, with
  // empty text.
  for (const Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  return Error::wrapping(std::move(text), std::move(errors));
}

bool is(const Error& err, const Sentinel& target) {
  // Sentinels match by address, so two with the same text stay distinct.
  if (err.sentinel() == &target) return true;
  for (const Error& c : err.causes())
    if (is(c, target)) return true;
  return false;
}

Error exitError(int code) {
  // The code travels as a payload beside the text, so it need not be parsed back out of "exit
  // status 3".
  return Error(fmt::format("exit status {}", code)).withPayload(ExitStatus{code});
}

Error userError(std::string message) {
  return Error(std::move(message)).withPayload(UserMessage{});
}

}  // namespace jelbo::core
