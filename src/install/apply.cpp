#include <algorithm>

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

namespace {

// Whether an object addressed without a namespace is where its kind lives.
bool clusterScoped(const Address& addr) {
  return addr.gvr.resource == "namespaces" || addr.gvr.resource == "clusterroles" ||
         addr.gvr.resource == "clusterrolebindings";
}

// The refusal of an apply, with the API named when the server says it serves no such resource
// (an older cluster without the group or version), which on its own reads as a bare 404. An
// object without the namespace its kind needs is refused the same way, and keeps the bare words.
core::Error applyFailed(const core::Error& err, std::string_view what, const Address& addr) {
  const auto* st = core::as<kube::APIStatus>(err);
  if (kube::isNotFound(err) && st && st->detailsKind.empty() &&
      (!addr.ns.empty() || clusterScoped(addr))) {
    std::string api = addr.gvr.resource + (addr.gvr.group.empty() ? "" : "." + addr.gvr.group) +
                      "/" + addr.gvr.version;
    return core::wrapw(err, "{}: the server does not serve {}: %w", what, api);
  }
  return core::wrapw(err, "{}: %w", what);
}

// Whether `err` is the server saying that namespace `ns` does not exist.
bool namespaceMissing(const core::Error& err, const std::string& ns) {
  const auto* st = core::as<kube::APIStatus>(err);
  return st && st->reason == "NotFound" && st->detailsKind == "namespaces" &&
         st->message == fmt::format("namespaces \"{}\" not found", ns);
}

// Whether the server's authorizer lets this client `verb` the resource in `ns`.
core::Result<bool> mayDo(const core::Context& ctx, kube::Client& client, const Address& addr,
                         std::string_view verb) {
  kube::Object review = {{"apiVersion", "authorization.k8s.io/v1"},
                         {"kind", "SelfSubjectAccessReview"},
                         {"spec",
                          {{"resourceAttributes",
                            {{"namespace", addr.ns},
                             {"verb", verb},
                             {"group", addr.gvr.group},
                             {"resource", addr.gvr.resource},
                             {"name", addr.name}}}}}};
  auto body = TRY(kube::encodeJSON(review));
  auto answer =
      client.create(ctx, {"authorization.k8s.io", "v1", "selfsubjectaccessreviews"}, {}, body);
  if (!answer) return core::fail(core::wrap(answer.error(), "review the rights"));
  const kube::Object* allowed = nullptr;
  if (auto st = answer->find("status"); st != answer->end() && st->is_object())
    if (auto a = st->find("allowed"); a != st->end()) allowed = &*a;
  return allowed && allowed->is_boolean() && allowed->get<bool>();
}

// One object's server-side apply as the install sends it; the answer is left to the caller.
struct Applied {
  Address addr;
  std::string kind;
  core::Result<kube::Object> answer;
};
core::Result<Applied> applyOne(const core::Context& ctx, kube::Client& client,
                               const kube::Object& obj, bool dryRun) {
  kube::ApplyOptions opts;
  opts.fieldManager = std::string(kFieldManager);
  opts.force = true;
  opts.dryRun = dryRun;
  Address addr = TRY(addressOf(obj));
  std::string kind = kube::kindOf(obj);
  auto body = kube::encodeJSON(obj);
  if (!body) return core::fail(core::wrapw(body.error(), "encode {}/{}: %w", kind, addr.name));
  auto answer = client.apply(ctx, addr.gvr, addr.ns, addr.name, *body, opts);
  return Applied{std::move(addr), std::move(kind), std::move(answer)};
}

}  // namespace

core::Status Apply(const core::Context& ctx, kube::Client& client,
                   const kube::ObjectList& objects) {
  for (const kube::Object& obj : objects) {
    Applied a = TRY(applyOne(ctx, client, obj, false));
    if (!a.answer)
      return core::fail(
          applyFailed(a.answer.error(), fmt::format("apply {}/{}", a.kind, a.addr.name), a.addr));
  }
  return {};
}

core::Status CheckApply(const core::Context& ctx, kube::Client& client,
                        const kube::ObjectList& objects) {
  std::vector<std::string> made;  // namespaces the list makes
  for (const kube::Object& obj : objects) {
    Applied a = TRY(applyOne(ctx, client, obj, true));
    const Address& addr = a.addr;
    const std::string& kind = a.kind;
    if (kind == "Namespace") made.push_back(addr.name);
    const auto& checked = a.answer;
    if (checked) continue;
    bool madeHere = std::find(made.begin(), made.end(), addr.ns) != made.end();
    if (!madeHere || !namespaceMissing(checked.error(), addr.ns))
      return core::fail(applyFailed(checked.error(),
                                    fmt::format("apply {}/{} (dry run)", kind, addr.name), addr));
    // Applying an object that does not exist yet takes both rights.
    for (std::string_view verb : {"patch", "create"}) {
      bool allowed = TRY(mayDo(ctx, client, addr, verb));
      if (!allowed)
        return core::fail(core::errorf(
            "{}/{}: the user may not {} {}{} in namespace {}", kind, addr.name, verb,
            addr.gvr.resource, addr.gvr.group.empty() ? "" : "." + addr.gvr.group, addr.ns));
    }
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
