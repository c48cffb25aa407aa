// The `run` entry over the real HTTP client (built only with the net library).
#include <iostream>

#include "net/http.hpp"
#include "testagent/entry.hpp"

namespace jelbo::testagent {

int runMain(const EnvLookup& env, std::ostream& out, std::ostream& err, const core::Context& ctx) {
  RunOptions opts = defaultRunOptions();
  opts.env = env;
  opts.out = &out;
  opts.err = &err;
  opts.http = net::newHttpClient();
  return runMain(ctx, JELBO_VERSION, std::move(opts));
}

}  // namespace jelbo::testagent
