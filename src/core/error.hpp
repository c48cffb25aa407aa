// Errors as values: Error, Result<T>, Status, sentinels, wrapping and typed payloads.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace jelbo::core {

// A sentinel is a fixed error identity. Two sentinels with the same text are still different
// errors: matching compares addresses, never texts. Declare them as namespace-scope
// `inline const Sentinel` objects.
struct Sentinel {
  std::string_view text;
};

// An immutable, cheap-to-copy error: its whole text, the errors it wraps, an optional sentinel
// identity and an optional typed payload.
class Error {
 public:
  Error(const Sentinel& s);  // NOLINT(google-explicit-constructor): sentinels convert freely
  explicit Error(std::string text);

  const std::string& text() const { return impl_->text; }
  const std::vector<Error>& causes() const { return impl_->causes; }
  const Sentinel* sentinel() const { return impl_->sentinel; }
  const std::any& payload() const { return impl_->payload; }

  // Copies of this error with one more property.
  Error withSentinel(const Sentinel& s) const;
  template <class T>
  Error withPayload(T value) const {
    auto copy = std::make_shared<Impl>(*impl_);
    copy->payload = std::move(value);
    return Error(std::move(copy));
  }

  // Makes an error with the given text that wraps `causes`.
  static Error wrapping(std::string text, std::vector<Error> causes);

 private:
  struct Impl {
    std::string text;
    std::vector<Error> causes;
    const Sentinel* sentinel = nullptr;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail(const Sentinel& s) {
  return std::unexpected<Error>(Error(s));
}

// A new error from a format, wrapping nothing.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "<step>: <cause>", keeping the cause reachable for is() and as().
Error wrap(const Error& cause, std::string_view step);

namespace detail {
// A wrapping format cut at its "%w": the parts before and after it, each with its automatically
// numbered fields ("{}", "{:>8}") given explicit argument numbers, so that both parts can be
// formatted with the whole argument list. `found` is false when the format has no "%w".
struct WrapFormat {
  std::string before, after;
  bool found = false;
};
WrapFormat splitWrapFormat(std::string_view format);
}  // namespace detail

// Formats `f` and puts the cause's text where the format itself says "%w", keeping the cause
// reachable: wrapw(e, "read {}: %w", path). A "%w" inside an argument stays as it is.
template <class... Args>
Error wrapw(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  fmt::string_view format = f;
  detail::WrapFormat parts = detail::splitWrapFormat({format.data(), format.size()});
  auto store = fmt::make_format_args(args...);
  std::string text = fmt::vformat(parts.before, store);
  if (parts.found) {
    text += cause.text();
    text += fmt::vformat(parts.after, store);
  }
  return Error::wrapping(std::move(text), {cause});
}

// Several errors reported together, one per line.
Error join(std::vector<Error> errors);

// Whether `err` or anything it wraps has the sentinel's identity.
bool is(const Error& err, const Sentinel& target);

// The first payload of type T in `err` or anything it wraps, or nullptr.
template <class T>
const T* as(const Error& err) {
  if (const T* p = std::any_cast<T>(&err.payload())) return p;
  for (const Error& c : err.causes())
    if (const T* p = as<T>(c)) return p;
  return nullptr;
}

// Ends the process with `code` and prints nothing (the exit path reads it).
struct ExitStatus {
  int code = 0;
};
Error exitError(int code);

// A whole-sentence message for the person at the keyboard; its text is the message alone.
struct UserMessage {};
Error userError(std::string message);
template <class... Args>
Error userErrorf(fmt::format_string<Args...> f, Args&&... args) {
  return userError(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace jelbo::core

// TRY(expr): evaluates a Result; on error returns it from the enclosing function, otherwise
// yields the value (or nothing for a Status).
#define TRY(...)                                                                              \
  ({                                                                                          \
    auto&& jelbo_try_result_ = (__VA_ARGS__);                                                 \
    if (!jelbo_try_result_) return ::std::unexpected(::std::move(jelbo_try_result_).error()); \
    ::std::move(jelbo_try_result_).value();                                                   \
  })
