// Socket helpers shared inside the sandbox library.
#pragma once

#include <string>
#include <string_view>

#include <vector>

#include "core/error.hpp"
#include "sandbox/addr.hpp"

namespace jelbo::sandbox {

// "<op>: <strerror(errnum)>" with the reason lower-cased like other system messages here.
core::Error sysError(std::string_view op, int errnum);

// Sets or clears O_NONBLOCK.
bool setNonBlocking(int fd, bool on);

// The addresses of this machine's network interfaces (loopback included) with their networks,
// as the kernel has them now; empty when they cannot be listed.
std::vector<Interface> interfaces();
// Their addresses alone.
std::vector<IpAddr> interfaceAddresses();

}  // namespace jelbo::sandbox
