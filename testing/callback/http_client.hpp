// A plain-HTTP client over the test server library, for tests that need real requests before
// (or without) the production transport: POST/PUT/GET, bodies from files, time limits.
#pragma once

#include <memory>

#include "net/http.hpp"

namespace jelbo::testing {

std::shared_ptr<net::HttpClient> newPlainHttpClient();

}  // namespace jelbo::testing
