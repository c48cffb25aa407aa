#include "sys/files.hpp"

#include <fmt/format.h>

namespace jelbo::sys {

std::string reasonOf(const core::Error& e) {
  // The implementations keep the reason as the failure's one cause.
  return e.causes().size() == 1 ? e.causes()[0].text() : e.text();
}

core::Error asStep(const core::Error& e, std::string_view op, const std::string& path) {
  core::Error out = core::Error::wrapping(fmt::format("{} {}: {}", op, path, reasonOf(e)), {e});
  return e.sentinel() != nullptr ? out.withSentinel(*e.sentinel()) : out;
}

namespace detail {

core::Error osFailure(std::string_view op, const std::string& path, const std::string& reason) {
  return core::Error::wrapping(fmt::format("{} {}: {}", op, path, reason), {core::Error(reason)});
}

}  // namespace detail

}  // namespace jelbo::sys
