// The key files compiled into the program (generated from the keys directory at build time).
#pragma once

#include <string_view>
#include <vector>

#include "agentmanifest/manifest.hpp"

namespace jelbo::agentmanifest {

struct EmbeddedFile {
  std::string_view path;  // "keys/<file name>"
  std::string_view data;
};

// The embedded key files in name order.
const std::vector<EmbeddedFile>& embeddedKeyFiles();

// The keys of all files, in the files' order ("read the keys: <path>: ..." when one does not
// parse).
core::Result<Keys> keysFrom(const std::vector<EmbeddedFile>& files);

}  // namespace jelbo::agentmanifest
