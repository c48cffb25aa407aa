// The generic (untyped) resource client: GET, DELETE and server-side apply of objects addressed
// by group, version, resource, namespace and name.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "kube/config.hpp"
#include "kube/object.hpp"

namespace jelbo::net {
class HttpClient;
}
namespace jelbo::sys {
class ProcessRunner;
}

namespace jelbo::kube {

// The server answered that the object (or its kind) is absent.
inline const core::Sentinel ErrNotFound{"not found"};

// The API server's answer to a failed request, from its Status object when it sent one.
struct APIStatus {
  int code = 0;
  std::string reason;  // NotFound, Forbidden, Invalid, ...
  std::string message;
  std::string detailsKind;  // the resource the answer is about ("namespaces"), when it says
};

// Whether `err` is the server's not-found answer.
bool isNotFound(const core::Error& err);

struct GroupVersionResource {
  std::string group;  // empty for the core group
  std::string version;
  std::string resource;
};

// The REST path of an object: /api/v1/... for the core group, /apis/<group>/<version>/...
// otherwise; "namespaces/<ns>/" before the resource when `ns` is non-empty.
std::string resourcePath(const GroupVersionResource& gvr, std::string_view ns,
                         std::string_view name);

struct ApplyOptions {
  std::string fieldManager = "jelbo-cli";
  bool force = true;
  bool dryRun = false;  // the server checks the object and its rights, and stores nothing
};

// What the install and agents steps need from a cluster. The real one speaks HTTP; tests may
// substitute their own.
class Client {
 public:
  virtual ~Client() = default;
  virtual core::Result<Object> get(const core::Context& ctx, const GroupVersionResource& gvr,
                                   std::string_view ns, std::string_view name) = 0;
  // Deletes with the server's default options (grace period, propagation).
  virtual core::Status del(const core::Context& ctx, const GroupVersionResource& gvr,
                           std::string_view ns, std::string_view name) = 0;
  // Server-side apply: a PATCH of type application/apply-patch+yaml with `body` (JSON is YAML).
  virtual core::Result<Object> apply(const core::Context& ctx, const GroupVersionResource& gvr,
                                     std::string_view ns, std::string_view name,
                                     std::string_view body, const ApplyOptions& opts = {}) = 0;
  // A POST of `body` to the collection, for the review kinds that answer in the same object.
  virtual core::Result<Object> create(const core::Context& ctx, const GroupVersionResource& gvr,
                                      std::string_view ns, std::string_view body) = 0;
};

// What a client needs from outside: the HTTP transport, the process runner for credential
// plugins, and a clock for their expiry.
struct ClientDeps {
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<sys::ProcessRunner> runner;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  EnvLookup getenv = processEnv;  // the environment a credential plugin inherits
  std::chrono::milliseconds requestTimeout{60000};
};

// Makes a client from a resolved configuration: reads the certificate and key files it names,
// and refuses a client certificate whose time is over, which the server would only call
// "Unauthorized".
core::Result<std::shared_ptr<Client>> newClient(const RestConfig& cfg, ClientDeps deps);

// Resolves the configuration (failure "kubeconfig: <cause>") and makes the client (failure
// "kubernetes client: <cause>").
core::Result<std::shared_ptr<Client>> buildClient(const LoadOptions& opts, ClientDeps deps);

// Builds the client on demand from a kubeconfig path and context, so a step that never needs
// the cluster never reads the kubeconfig.
using ClientFactory = std::function<core::Result<std::shared_ptr<Client>>(
    const std::string& kubeconfig, const std::string& context)>;

// A factory over buildClient with the given environment, home and dependencies.
ClientFactory clientFactory(ClientDeps deps, EnvLookup getenv = processEnv, std::string home = {});

}  // namespace jelbo::kube
