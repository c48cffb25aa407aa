// The operator's Kubernetes objects: rendering them from a few options, the pinned-keys file,
// and applying them to (or deleting them from) a cluster.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "kube/client.hpp"
#include "kube/object.hpp"

namespace jelbo::install {

inline constexpr std::string_view kNamespace = "jelbo-system";
inline constexpr std::string_view kOperatorName = "jelbo-operator";
inline constexpr std::string_view kJoinSecret = "jelbo-operator-join";
inline constexpr std::string_view kFieldManager = "jelbo-cli";

inline const core::Sentinel ErrInvalidOptions{"invalid install options"};
inline const core::Sentinel ErrUnknownKind{"not a kind the install manages"};
inline const core::Sentinel ErrPinFile{
    "it must hold only PEM public keys (ECDSA P-256 for snapshots, Ed25519 for commands), at "
    "least one"};

struct Options {
  std::string GatewayURL;    // required
  std::string Image;         // required
  std::string JoinToken;     // empty renders "<join-token>"
  std::string GatewayCA;     // PEM of a private CA for the gateway
  std::string SnapshotKeys;  // PEM, ECDSA P-256
  std::string CommandKeys;   // PEM, Ed25519
  std::vector<std::string> DisableCapabilities;
  bool AllowInsecureGateway = false;
  bool AllowCertManager = false;
  std::vector<std::string> Namespaces;  // empty: the whole cluster
  bool NoCutover = false;

  // Fails with ErrInvalidOptions when a required field is empty.
  core::Status validate() const;
};

// The ordered objects that install the operator; fails only on validation.
core::Result<kube::ObjectList> Render(const Options& opts);

// The objects as one YAML text ("---\n" between documents); fails with "render <kind>/<name>: ..."
// on an object that cannot be converted.
core::Result<std::string> YAML(const kube::ObjectList& objects);

// The fixed options `cluster uninstall` renders with: the cluster-wide default set.
Options uninstallOptions();

struct PinKeys {
  std::string snapshotKeys;  // PEM blocks of ECDSA P-256 keys, in file order
  std::string commandKeys;   // PEM blocks of Ed25519 keys, in file order
};

// Splits a pinned-keys file into its snapshot and command keys; any other content fails with
// ErrPinFile.
core::Result<PinKeys> splitPinFile(std::string_view data);

// Reads and splits the file given to --snapshot-keys-file, with the messages of that flag; a file
// without a command key is refused unless `allowUnpinned`.
core::Result<PinKeys> readPinFile(const std::string& path, bool allowUnpinned);

// One row of the kind table.
struct Kind {
  std::string_view kind;
  kube::GroupVersionResource gvr;
};
const std::vector<Kind>& kindTable();

// Where an object lives: its kind's resource, and its namespace when it has one.
struct Address {
  kube::GroupVersionResource gvr;
  std::string ns;
  std::string name;
};
// Fails with "<ErrUnknownKind>: <kind>" for a kind outside the table.
core::Result<Address> addressOf(const kube::Object& obj);

// Server-side applies the objects first to last and stops at the first failure
// ("apply <kind>/<name>: ..."); earlier objects stay applied.
core::Status Apply(const core::Context& ctx, kube::Client& client, const kube::ObjectList& objects);

// Checks, changing nothing, that the server would take every object from this client: a
// server-side dry run of each apply, and for an object in a namespace the list itself makes
// (which a dry run cannot see) a review of the rights to make it there. Stops at the first
// refusal: "apply <kind>/<name> (dry run): ..." with the server's words, which name the
// permission, or "<kind>/<name>: the user may not <verb> <resource> in namespace <ns>".
core::Status CheckApply(const core::Context& ctx, kube::Client& client,
                        const kube::ObjectList& objects);

// Deletes the objects last to first; an absent object counts as deleted. Stops at the first
// other failure ("delete <kind>/<name>: ...").
core::Status Delete(const core::Context& ctx, kube::Client& client,
                    const kube::ObjectList& objects);

// The registry namespace of the default images: JELBO_IMAGE_NAMESPACE when set and non-empty,
// else the built-in one, without one trailing "/".
std::string imageNamespace(const kube::EnvLookup& getenv);
// "<namespace>/<repository>:<tag>", the tag being `version` without a leading "v", or "latest"
// for the development version "dev".
std::string defaultImage(std::string_view repository, const kube::EnvLookup& getenv,
                         std::string_view version = JELBO_VERSION);

}  // namespace jelbo::install
