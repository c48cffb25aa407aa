// Socket helpers shared inside the sandbox library.
#pragma once

#include <string>
#include <string_view>

#include <vector>

#include "core/error.hpp"
#include "sandbox/addr.hpp"
#include "sandbox/host.hpp"

namespace jelbo::sandbox {

// "<op>: <strerror(errnum)>" with the reason lower-cased like other system messages here.
core::Error sysError(std::string_view op, int errnum);

// Sets or clears O_NONBLOCK.
bool setNonBlocking(int fd, bool on);

}  // namespace jelbo::sandbox
