/*
 * Sends the operator's objects to a cluster, or removes them from it. Both directions look up an
 * object's kind in one fixed table to get its API resource, then hand that address to the
 * Kubernetes client, one object at a time. No state is kept between objects, so a failure midway
 * leaves the work done so far in place, and a repeated call goes over the whole list again.
 */
#include "install/install.hpp"

namespace jelbo::install {

const std::vector<Kind>& kindTable() {
  static const std::vector<Kind> table = {
      {"Namespace", {"", "v1", "namespaces"}},
      {"ServiceAccount", {"", "v1", "serviceaccounts"}},
      {"Secret", {"", "v1", "secrets"}},
      {"ConfigMap", {"", "v1", "configmaps"}},
      {"Service", {"", "v1", "services"}},
      {"ClusterRole", {"rbac.authorization.k8s.io", "v1", "clusterroles"}},
      {"ClusterRoleBinding", {"rbac.authorization.k8s.io", "v1", "clusterrolebindings"}},
      {"Role", {"rbac.authorization.k8s.io", "v1", "roles"}},
      {"RoleBinding", {"rbac.authorization.k8s.io", "v1", "rolebindings"}},
      {"Deployment", {"apps", "v1", "deployments"}},
      {"NetworkPolicy", {"networking.k8s.io", "v1", "networkpolicies"}},
  };
  return table;
}

core::Result<Address> addressOf(const kube::Object& obj) {
  std::string kind = kube::kindOf(obj);
  for (const Kind& k : kindTable()) {
    if (k.kind == kind) return Address{k.gvr, kube::namespaceOf(obj), kube::nameOf(obj)};
  }
  return core::fail(core::wrapw(ErrUnknownKind, "%w: {}", kind));
}

core::Status Apply(const core::Context& ctx, kube::Client& client,
                   const kube::ObjectList& objects) {
  kube::ApplyOptions opts;
  opts.fieldManager = std::string(kFieldManager);
  // Force takes over fields that another field manager owns; without it, server-side apply answers
  // with a conflict and the loop ends there.
  opts.force = true;
  for (const kube::Object& obj : objects) {
    Address addr = TRY(addressOf(obj));
    std::string kind = kube::kindOf(obj);
    auto body = kube::encodeJSON(obj);
    if (!body) return core::fail(core::wrapw(body.error(), "encode {}/{}: %w", kind, addr.name));
    auto applied = client.apply(ctx, addr.gvr, addr.ns, addr.name, *body, opts);
    if (!applied)
      return core::fail(core::wrapw(applied.error(), "apply {}/{}: %w", kind, addr.name));
  }
  return {};
}

core::Status Delete(const core::Context& ctx, kube::Client& client,
                    const kube::ObjectList& objects) {
  // Reverse order undoes Apply: with a list from Render the Deployment goes first, bindings go
  // before their roles, and the Namespace goes last.
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
    Address addr = TRY(addressOf(*it));
    auto st = client.del(ctx, addr.gvr, addr.ns, addr.name);
    if (!st && !kube::isNotFound(st.error()))
      return core::fail(core::wrapw(st.error(), "delete {}/{}: %w", kube::kindOf(*it), addr.name));
  }
  return {};
}

}  // namespace jelbo::install
