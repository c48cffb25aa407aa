// The parts of an OCI or Docker manifest or index that copying needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/registry.hpp"
#include "core/error.hpp"

namespace jelbo::bundle {

struct ManifestDoc {
  std::string mediaType;
  std::string artifactType;
  std::optional<Descriptor> config;
  std::vector<Descriptor> layers;
  std::optional<std::vector<Descriptor>> manifests;
  std::optional<Descriptor> subject;
  // An image manifest has no manifests list, or has a config; anything else is an index.
  bool isImage() const { return !manifests || config; }
};

core::Result<ManifestDoc> parseManifestDoc(std::string_view bytes);

// The SPDX document inside an attestation layer (an in-toto statement in a DSSE envelope, alone or
// in a Sigstore bundle), as its raw bytes; nothing when the layer holds none.
std::optional<std::string> spdxFromEnvelope(std::string_view layer);

}  // namespace jelbo::bundle
