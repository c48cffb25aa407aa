/*
 * Builds the Kubernetes objects that install the operator, in the order they are to be applied.
 * Render validates the options, copies permission rules from one shared constant table, and
 * divides them between a cluster-wide role and per-namespace roles, depending on whether the
 * options name namespaces. Small builders supply metadata, roles and bindings, and deployment
 * turns the same options into the pod's flags and mounts. The ConfigMap and Secret names and keys
 * written in Render must match those deployment refers to. The image name helpers at the end are
 * independent of the rest.
 */
#include <initializer_list>

#include "install/install.hpp"

namespace jelbo::install {

namespace {

using kube::Object;
using Strings = std::vector<std::string>;

constexpr std::string_view kRbacGroup = "rbac.authorization.k8s.io";

const Strings kAllVerbs = {"get",    "list",  "watch",  "create",
                           "update", "patch", "delete", "deletecollection"};
const Strings kRead = {"get", "list", "watch"};
const Strings kGetList = {"get", "list"};
const Strings kInstall = {"get", "list", "create", "update", "patch"};
// No get or list here: gitopsRead already grants both on the same resources, and RBAC rules add
// up.
const Strings kCutoverVerbs = {"watch", "patch", "delete"};

// Without names the resourceNames field is left out, which in RBAC makes the rule cover objects of
// every name.
Object rule(Strings groups, Strings resources, Strings verbs, Strings names = {}) {
  Object r = {{"apiGroups", groups}, {"resources", resources}, {"verbs", verbs}};
  if (!names.empty()) r["resourceNames"] = names;
  return r;
}

// The rule tables are the same on every call: built once and only read afterwards.
struct Rules {
  std::vector<Object> workloadRead = {
      rule({""}, {"nodes", "namespaces", "pods", "services", "persistentvolumeclaims", "events"},
           kRead),
      rule({"apps"}, {"deployments", "statefulsets", "daemonsets"}, kRead),
      rule({"batch"}, {"jobs", "cronjobs"}, kRead),
      rule({"networking.k8s.io"}, {"ingresses"}, kRead),
  };
  std::vector<Object> gitopsRead = {
      rule({"argoproj.io"}, {"applications", "applicationsets"}, kGetList),
      rule({"source.toolkit.fluxcd.io"},
           {"gitrepositories", "ocirepositories", "helmrepositories", "helmcharts", "buckets"},
           kGetList),
      rule({"kustomize.toolkit.fluxcd.io"}, {"kustomizations"}, kGetList),
      rule({"helm.toolkit.fluxcd.io"}, {"helmreleases"}, kGetList),
  };
  Object ingressClasses = rule({"networking.k8s.io"}, {"ingressclasses"}, kGetList);
  Object clusterIssuers =
      rule({"cert-manager.io"}, {"clusterissuers"}, {"get", "list", "create", "update"});
  Object nodeMetrics = rule({"metrics.k8s.io"}, {"nodes"}, kGetList);
  // The name limits the operator to service accounts called jelbo-deployer. Render puts the rule
  // in the ClusterRole even for a limited install, so it holds in every namespace.
  Object impersonation =
      rule({""}, {"serviceaccounts"}, {"get", "impersonate"}, {"jelbo-deployer"});
  Object networkPolicies =
      rule({"networking.k8s.io"}, {"networkpolicies"}, {"get", "create", "update", "delete"});
  // Kubernetes lets an account create a role binding only if it holds the role's permissions
  // itself or has bind on that role. The bind rule names the two roles the operator may hand out
  // this way.
  std::vector<Object> preview = {
      rule({""}, {"namespaces"}, {"create", "delete"}),
      rule({""}, {"serviceaccounts"}, {"create"}),
      rule({std::string(kRbacGroup)}, {"rolebindings"}, {"create"}),
      rule({std::string(kRbacGroup)}, {"clusterroles"}, {"bind"},
           {"jelbo-preview-deployer", "admin"}),
  };
  // Rules of a ClusterRole that Render creates without a binding; the preview rules above let the
  // operator bind it.
  std::vector<Object> previewDeployer = {
      rule({""},
           {"configmaps", "endpoints", "persistentvolumeclaims", "pods", "replicationcontrollers",
            "secrets", "serviceaccounts", "services"},
           kAllVerbs),
      rule({""}, {"events", "limitranges", "pods/log", "pods/status", "resourcequotas"}, kRead),
      rule({"apps"}, {"daemonsets", "deployments", "replicasets", "statefulsets"}, kAllVerbs),
      rule({"batch"}, {"cronjobs", "jobs"}, kAllVerbs),
      rule({"autoscaling"}, {"horizontalpodautoscalers"}, kAllVerbs),
      rule({"networking.k8s.io"}, {"ingresses", "networkpolicies"}, kAllVerbs),
      rule({"gateway.networking.k8s.io"}, {"httproutes"}, kAllVerbs),
      rule({"policy"}, {"poddisruptionbudgets"}, kAllVerbs),
      rule({std::string(kRbacGroup)}, {"rolebindings", "roles"}, kAllVerbs),
  };
  // escalate and bind let the operator write and bind roles with permissions it does not hold
  // itself, which the API server otherwise refuses.
  std::vector<Object> certManager = {
      rule({"apiextensions.k8s.io"}, {"customresourcedefinitions"}, kInstall),
      rule({"admissionregistration.k8s.io"},
           {"mutatingwebhookconfigurations", "validatingwebhookconfigurations"}, kInstall),
      rule({std::string(kRbacGroup)},
           {"clusterroles", "clusterrolebindings", "roles", "rolebindings"},
           {"get", "list", "create", "update", "patch", "escalate", "bind"}),
      rule({""}, {"namespaces", "serviceaccounts", "services", "configmaps"}, kInstall),
      rule({"apps"}, {"deployments"}, kInstall),
  };
  std::vector<Object> cutover = {
      rule({"argoproj.io"}, {"applications"}, kCutoverVerbs),
      rule({"kustomize.toolkit.fluxcd.io"}, {"kustomizations"}, kCutoverVerbs),
      rule({"helm.toolkit.fluxcd.io"}, {"helmreleases"}, kCutoverVerbs),
  };
  // RBAC cannot restrict create by object name, because the name may not be known when the request
  // is authorized. So creating secrets has its own rule, while get and update are tied to the one
  // secret that deployment passes in --identity-secret.
  std::vector<Object> installNamespace = {
      rule({""}, {"secrets"}, {"create"}),
      rule({""}, {"secrets"}, {"get", "update"}, {"jelbo-operator-identity"}),
      rule({""}, {"configmaps"}, {"get", "list", "create", "update", "delete"}),
  };
};

const Rules& rules() {
  static const Rules r;
  return r;
}

// The Deployment's selector matches on app.kubernetes.io/name, so that label must keep the value
// written there.
Object labels() {
  return {{"app.kubernetes.io/name", "jelbo-operator"},
          {"app.kubernetes.io/part-of", "jelbo"},
          {"app.kubernetes.io/managed-by", "jelbo-cli"}};
}

Object meta(std::string_view name, std::string_view ns = {}) {
  Object m = {{"name", name}, {"labels", labels()}};
  if (!ns.empty()) m["namespace"] = ns;
  return m;
}

Object object(std::string_view apiVersion, std::string_view kind, std::string_view name,
              std::string_view ns = {}) {
  return {{"apiVersion", apiVersion}, {"kind", kind}, {"metadata", meta(name, ns)}};
}

const std::string kRbacV1 = std::string(kRbacGroup) + "/v1";

Object role(std::string_view kind, std::string_view name, std::string_view ns,
            std::vector<Object> ruleList) {
  Object o = object(kRbacV1, kind, name, ns);
  o["rules"] = std::move(ruleList);
  return o;
}

// The binding refers to a role of its own name, so callers create both under one name. The subject
// stays the service account in the operator's namespace even when ns is another one, which is how
// rights in a target namespace reach the operator.
Object binding(std::string_view kind, std::string_view name, std::string_view ns,
               std::string_view roleKind) {
  Object o = object(kRbacV1, kind, name, ns);
  o["roleRef"] = {{"apiGroup", kRbacGroup}, {"kind", roleKind}, {"name", name}};
  o["subjects"] = Object::array(
      {{{"kind", "ServiceAccount"}, {"name", kOperatorName}, {"namespace", kNamespace}}});
  return o;
}

std::string joined(const Strings& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

// Flags, volumes and mounts follow the same conditions on the options: a flag naming a mounted
// file appears only when Render also writes the ConfigMap key behind that file.
Object deployment(const Options& o) {
  bool limited = !o.Namespaces.empty();
  bool keys = !o.SnapshotKeys.empty() || !o.CommandKeys.empty();

  Strings args = {"--gateway-url=" + o.GatewayURL, "--identity-secret=jelbo-operator-identity"};
  if (limited) args.push_back("--namespaces=" + joined(o.Namespaces));
  if (o.AllowInsecureGateway) args.push_back("--allow-insecure-gateway");
  if (!o.GatewayCA.empty()) args.push_back("--gateway-ca-file=/etc/jelbo/ca/ca.crt");
  if (!o.SnapshotKeys.empty())
    args.push_back("--snapshot-pinned-keys-file=/etc/jelbo/snapshot-keys/keys.pem");
  if (!o.CommandKeys.empty())
    args.push_back("--command-pinned-keys-file=/etc/jelbo/snapshot-keys/command-keys.pem");
  if (!o.DisableCapabilities.empty())
    args.push_back("--disable-capabilities=" + joined(o.DisableCapabilities));

  Object volumes = Object::array();
  Object mounts = Object::array();
  if (!o.GatewayCA.empty()) {
    volumes.push_back({{"name", "gateway-ca"}, {"configMap", {{"name", "jelbo-gateway-ca"}}}});
    mounts.push_back({{"name", "gateway-ca"}, {"mountPath", "/etc/jelbo/ca"}, {"readOnly", true}});
  }
  if (keys) {
    volumes.push_back(
        {{"name", "snapshot-keys"}, {"configMap", {{"name", "jelbo-snapshot-keys"}}}});
    mounts.push_back(
        {{"name", "snapshot-keys"}, {"mountPath", "/etc/jelbo/snapshot-keys"}, {"readOnly", true}});
  }

  // The probes refer to the port by its name, metrics, so the number 8081 stands in one place. The
  // join token is read from the Secret into an environment variable and so stays out of the
  // Deployment's text.
  Object container = {
      {"name", "operator"},
      {"image", o.Image},
      {"imagePullPolicy", "IfNotPresent"},
      {"args", args},
      {"env",
       Object::array(
           {{{"name", "POD_NAMESPACE"},
             {"valueFrom", {{"fieldRef", {{"fieldPath", "metadata.namespace"}}}}}},
            {{"name", "JELBO_JOIN_TOKEN"},
             {"valueFrom", {{"secretKeyRef", {{"name", kJoinSecret}, {"key", "join-token"}}}}}}})},
      {"ports", Object::array({{{"name", "metrics"}, {"containerPort", 8081}}})},
      {"livenessProbe", {{"httpGet", {{"path", "/healthz"}, {"port", "metrics"}}}}},
      {"readinessProbe", {{"httpGet", {{"path", "/readyz"}, {"port", "metrics"}}}}},
      {"resources",
       {{"requests", {{"cpu", "50m"}, {"memory", "128Mi"}}}, {"limits", {{"memory", "256Mi"}}}}},
      {"securityContext",
       {{"allowPrivilegeEscalation", false},
        {"readOnlyRootFilesystem", true},
        {"capabilities", {{"drop", Object::array({"ALL"})}}}}},
  };
  if (!mounts.empty()) container["volumeMounts"] = mounts;

  // The numeric user lets the kubelet check runAsNonRoot without knowing the image's user names.
  Object pod = {
      {"serviceAccountName", kOperatorName},
      {"securityContext",
       {{"runAsNonRoot", true},
        {"runAsUser", 65532},
        {"seccompProfile", {{"type", "RuntimeDefault"}}}}},
      {"containers", Object::array({container})},
  };
  if (!volumes.empty()) pod["volumes"] = volumes;

  Object d = object("apps/v1", "Deployment", kOperatorName, kNamespace);
  // Recreate stops the old pod before the new one starts, so an update does not run two operators
  // side by side. The selector must match the template's labels, or the API server rejects the
  // Deployment.
  d["spec"] = {
      {"replicas", 1},
      {"strategy", {{"type", "Recreate"}}},
      {"selector", {{"matchLabels", {{"app.kubernetes.io/name", "jelbo-operator"}}}}},
      {"template", {{"metadata", {{"labels", labels()}}}, {"spec", pod}}},
  };
  return d;
}

}  // namespace

core::Status Options::validate() const {
  if (GatewayURL.empty())
    return core::fail(core::wrapw(ErrInvalidOptions, "%w: gateway URL is required"));
  if (Image.empty())
    return core::fail(core::wrapw(ErrInvalidOptions, "%w: operator image is required"));
  return {};
}

Options uninstallOptions() {
  Options o;
  // Only validation reads it; the objects to delete are addressed by kind and name alone.
  o.GatewayURL = "https://gateway.invalid";
  o.Image = "placeholder";
  return o;
}

// Order matters to Apply: the operator's Namespace precedes the objects in it, each role precedes
// its binding, and the Deployment comes last, when its account, Secret and ConfigMaps exist.
// Delete walks the same list backwards.
core::Result<kube::ObjectList> Render(const Options& o) {
  TRY(o.validate());
  const Rules& r = rules();
  bool limited = !o.Namespaces.empty();

  std::vector<Object> clusterRules, nsRules;
  std::vector<Object> read = r.workloadRead;
  read.insert(read.end(), r.gitopsRead.begin(), r.gitopsRead.end());
  for (const Object& rl : read) {
    if (!limited) {
      clusterRules.push_back(rl);
      continue;
    }
    // Nodes and namespaces are cluster-scoped: a namespace-limited operator still reads them
    // through its ClusterRole.
    Object clusterScoped = Object::array(), namespaced = Object::array();
    // For the first workload rule this yields nodes and namespaces for the ClusterRole, and pods,
    // services, persistentvolumeclaims and events for the Roles in the listed namespaces.
    for (const auto& res : rl["resources"]) {
      const auto& s = res.get_ref<const std::string&>();
      (s == "nodes" || s == "namespaces" ? clusterScoped : namespaced).push_back(res);
    }
    // An empty half is skipped, since the API server refuses a resource rule that lists no
    // resources.
    if (!clusterScoped.empty()) {
      Object copy = rl;
      copy["resources"] = clusterScoped;
      clusterRules.push_back(std::move(copy));
    }
    if (!namespaced.empty()) {
      Object copy = rl;
      copy["resources"] = namespaced;
      nsRules.push_back(std::move(copy));
    }
  }
  clusterRules.push_back(r.ingressClasses);
  clusterRules.push_back(r.nodeMetrics);
  clusterRules.push_back(r.impersonation);
  // A limited install gets network policy rights in its namespaces only, and none of the cluster
  // issuer or preview rules.
  if (limited) {
    nsRules.push_back(r.networkPolicies);
  } else {
    clusterRules.push_back(r.networkPolicies);
    clusterRules.push_back(r.clusterIssuers);
    clusterRules.insert(clusterRules.end(), r.preview.begin(), r.preview.end());
  }

  kube::ObjectList out;
  out.push_back(object("v1", "Namespace", kNamespace));
  {
    Object sa = object("v1", "ServiceAccount", kOperatorName, kNamespace);
    sa["automountServiceAccountToken"] = true;
    out.push_back(std::move(sa));
  }
  out.push_back(role("ClusterRole", kOperatorName, {}, clusterRules));
  // Only the cluster-wide rules let the operator bind this role, so a limited install leaves it
  // out.
  if (!limited) out.push_back(role("ClusterRole", "jelbo-preview-deployer", {}, r.previewDeployer));
  out.push_back(binding("ClusterRoleBinding", kOperatorName, {}, "ClusterRole"));
  // Being a Role, this confines its rules to the operator's own namespace.
  out.push_back(role("Role", kOperatorName, kNamespace, r.installNamespace));
  out.push_back(binding("RoleBinding", kOperatorName, kNamespace, "Role"));
  {
    Object s = object("v1", "Secret", kJoinSecret, kNamespace);
    s["type"] = "Opaque";
    s["stringData"] = {{"join-token", o.JoinToken.empty() ? "<join-token>" : o.JoinToken}};
    out.push_back(std::move(s));
  }
  // For a limited install the option has no effect.
  if (o.AllowCertManager && !limited) {
    out.push_back(role("ClusterRole", "jelbo-operator-cert-manager-install", {}, r.certManager));
    out.push_back(
        binding("ClusterRoleBinding", "jelbo-operator-cert-manager-install", {}, "ClusterRole"));
  }
  // Empty for a cluster-wide install, so the loop adds nothing then.
  for (const std::string& ns : o.Namespaces) {
    out.push_back(role("Role", kOperatorName, ns, nsRules));
    out.push_back(binding("RoleBinding", kOperatorName, ns, "Role"));
  }
  // A limited install skips the ClusterRole and a cluster-wide one has no namespaces to loop over,
  // so just one of the two forms is written.
  if (!o.NoCutover) {
    if (!limited) {
      out.push_back(role("ClusterRole", "jelbo-operator-cutover", {}, r.cutover));
      out.push_back(binding("ClusterRoleBinding", "jelbo-operator-cutover", {}, "ClusterRole"));
    }
    for (const std::string& ns : o.Namespaces) {
      out.push_back(role("Role", "jelbo-operator-cutover", ns, r.cutover));
      out.push_back(binding("RoleBinding", "jelbo-operator-cutover", ns, "Role"));
    }
  }
  if (!o.GatewayCA.empty()) {
    Object cm = object("v1", "ConfigMap", "jelbo-gateway-ca", kNamespace);
    cm["data"] = {{"ca.crt", o.GatewayCA}};
    out.push_back(std::move(cm));
  }
  // The same condition as keys in deployment: the pod mounts this ConfigMap and would not start
  // without it.
  if (!o.SnapshotKeys.empty() || !o.CommandKeys.empty()) {
    Object cm = object("v1", "ConfigMap", "jelbo-snapshot-keys", kNamespace);
    Object data = Object::object();
    if (!o.SnapshotKeys.empty()) data["keys.pem"] = o.SnapshotKeys;
    if (!o.CommandKeys.empty()) data["command-keys.pem"] = o.CommandKeys;
    cm["data"] = std::move(data);
    out.push_back(std::move(cm));
  }
  out.push_back(deployment(o));
  return out;
}

core::Result<std::string> YAML(const kube::ObjectList& objects) {
  return kube::toYAMLDocuments(objects);
}

std::string imageNamespace(const kube::EnvLookup& getenv) {
  // getenv may be an empty function, which counts as an unset variable.
  std::string ns = getenv ? getenv("JELBO_IMAGE_NAMESPACE").value_or("") : "";
  if (ns.empty()) ns = "ghcr.io/jelbo-dev";
  if (ns.ends_with('/')) ns.pop_back();
  return ns;
}

std::string defaultImage(std::string_view repository, const kube::EnvLookup& getenv,
                         std::string_view version) {
  std::string tag(version);
  if (tag.starts_with('v')) tag.erase(0, 1);
  // The given version is compared, not the stripped tag, so "vdev" gives the tag "dev" and not
  // "latest".
  if (version == "dev") tag = "latest";
  return fmt::format("{}/{}:{}", imageNamespace(getenv), repository, tag);
}

}  // namespace jelbo::install
