#include "sys/files.hpp"

#include <fmt/format.h>

namespace jelbo::sys {

core::Error asStep(const core::Error& e, std::string_view op, const std::string& path) {
  // The implementations keep the reason as the failure's one cause.
  std::string reason = e.causes().size() == 1 ? e.causes()[0].text() : e.text();
  core::Error out = core::Error::wrapping(fmt::format("{} {}: {}", op, path, reason), {e});
  return e.sentinel() != nullptr ? out.withSentinel(*e.sentinel()) : out;
}

namespace detail {

core::Error osFailure(std::string_view op, const std::string& path, const std::string& reason) {
  return core::Error::wrapping(fmt::format("{} {}: {}", op, path, reason), {core::Error(reason)});
}

}  // namespace detail

}  // namespace jelbo::sys
