// Where the system's trusted CA certificates are; read once, on first use.
#pragma once

#include <string>
#include <vector>

#include "core/env.hpp"

namespace jelbo::net {

// The CA bundle file to trust: SSL_CERT_FILE when it names an existing file, else the first
// existing file of the common distribution locations; empty when there is none.
std::string findCaBundle(const core::Env& env);

// The directories of hashed CA certificates named by SSL_CERT_DIR (colon-separated), existing
// ones only.
std::vector<std::string> findCaDirs(const core::Env& env);

}  // namespace jelbo::net
