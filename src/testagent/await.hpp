// Waiting for the run's callback address to accept connections before the first call: in a
// sandboxed run the test container may start while its egress proxy is still starting.
#pragma once

#include <chrono>
#include <string>

#include "core/context.hpp"

namespace jelbo::testagent {

// Tries to open a TCP connection to the URL's host and port until one is accepted, `within`
// has passed or `ctx` ends; true once one was accepted. A URL that does not parse, or one
// without a host, is not waited for (false at once).
bool awaitCallback(const core::Context& ctx, const std::string& url,
                   std::chrono::milliseconds within);

}  // namespace jelbo::testagent
