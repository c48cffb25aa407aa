// Gathering the agent software a bundle carries: the signed manifest and every file of each
// agent's recommended version, downloaded and checked into a temporary directory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bundle/bundle.hpp"
#include "core/context.hpp"
#include "net/http.hpp"

namespace jelbo::bundle {

struct GatherOptions {
  std::string manifestURL;
  std::string manifestKeyFile;  // one more PEM key besides the built-in ones, or empty
  std::vector<std::string> platforms;
  std::shared_ptr<net::HttpClient> http;
  std::string tempDir;  // where the download directory goes; empty: the system's
};

struct Gathered {
  ToolchainInput input;
  // Removes the temporary download directory.
  std::function<void()> cleanup;
};

core::Result<Gathered> toolchainInput(const GatherOptions& opts, const core::Context& ctx,
                                      Progress* progress);

}  // namespace jelbo::bundle
