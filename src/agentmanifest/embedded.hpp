// The key files compiled into the program (generated from the keys directory at build time).
#pragma once

#include <string_view>
#include <vector>

namespace jelbo::agentmanifest {

struct EmbeddedFile {
  std::string_view path;  // "keys/<file name>"
  std::string_view data;
};

// The embedded key files in name order.
const std::vector<EmbeddedFile>& embeddedKeyFiles();

}  // namespace jelbo::agentmanifest
