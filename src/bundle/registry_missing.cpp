/*
 * Answers every attempt to open a registry with an error.
 */
#include "bundle/registry.hpp"

namespace jelbo::bundle {

core::Result<std::shared_ptr<Registry>> openRegistry(const RegistryOptions&) {
  return core::fail(core::Error("this build has no container registry client"));
}

}  // namespace jelbo::bundle
