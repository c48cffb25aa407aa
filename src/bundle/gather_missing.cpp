/*
 * Fails every request to gather agent software, pointing the user to the --no-toolchains flag.
 */
#include "bundle/gather.hpp"

namespace jelbo::bundle {

core::Result<Gathered> toolchainInput(const GatherOptions&, const core::Context&, Progress*) {
  return core::fail(
      core::Error("this build cannot carry agent software; use --no-toolchains to leave it out"));
}

}  // namespace jelbo::bundle
