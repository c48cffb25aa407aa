#include "sys/files.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "core/files.hpp"

namespace jelbo::sys {

std::string reasonOf(const core::Error& e) {
  // The implementations keep the reason as the failure's one cause.
  return e.causes().size() == 1 ? e.causes()[0].text() : e.text();
}

core::Error asStep(const core::Error& e, std::string_view op, const std::string& path) {
  core::Error out = core::Error::wrapping(fmt::format("{} {}: {}", op, path, reasonOf(e)), {e});
  return e.sentinel() != nullptr ? out.withSentinel(*e.sentinel()) : out;
}

core::Result<std::FILE*> openStream(const std::string& path) {
  errno = 0;
  std::FILE* f = core::openRead(path);
  if (f != nullptr) return f;
  int err = errno != 0 ? errno : EIO;
  std::string text = core::sysError("open", path, err).text();
  core::Error e = detail::osFailure(
      "open", path, text.substr(std::string_view("open ").size() + path.size() + 2));
  return core::fail(err == ENOENT ? e.withSentinel(ErrNotExist) : e);
}

namespace detail {

core::Error osFailure(std::string_view op, const std::string& path, const std::string& reason) {
  return core::Error::wrapping(fmt::format("{} {}: {}", op, path, reason), {core::Error(reason)});
}

}  // namespace detail

}  // namespace jelbo::sys
