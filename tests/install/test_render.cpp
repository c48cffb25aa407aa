/*
 * Checks the objects that Render builds from an Options value and the YAML text made from them.
 * Most tests start from base(), change a few options, render, and pick objects out with find() or
 * summarise them with outline(), args() and resourcesOf(). Those helpers turn nested objects into
 * short strings, so a difference in order or content is easy to read in a failure. The remaining
 * tests cover option validation, a YAML round trip and the default image name.
 */
#include <gtest/gtest.h>

#include "install/install.hpp"
#include "kube/yaml_read.hpp"

namespace jelbo::install {
namespace {

using kube::Object;

// Sets just the two fields that validation demands, so everything else in a test's result comes
// from defaults or from what that test sets.
Options base() {
  Options o;
  o.GatewayURL = "https://gw.example";
  o.Image = "registry.example/operator:1.2.3";
  return o;
}

// "Kind/name" or "Kind/name@namespace" for each object, in order.
std::vector<std::string> outline(const kube::ObjectList& objs) {
  std::vector<std::string> out;
  for (const Object& o : objs) {
    std::string s = kube::kindOf(o) + "/" + kube::nameOf(o);
    // Tests for the key itself, not for an empty value: an object without a namespace key gets no
    // "@" at all.
    if (o["metadata"].contains("namespace"))
      s += "@" + o["metadata"]["namespace"].get<std::string>();
    out.push_back(s);
  }
  return out;
}

// The result refers into objs, so the list must outlive it. With ns left empty it matches objects
// without a namespace, such as a ClusterRole. A miss records a test failure and returns a static
// empty object, which keeps the reference valid.
const Object& find(const kube::ObjectList& objs, std::string_view kind, std::string_view name,
                   std::string_view ns = {}) {
  for (const Object& o : objs)
    if (kube::kindOf(o) == kind && kube::nameOf(o) == name && kube::namespaceOf(o) == ns) return o;
  static const Object none;
  ADD_FAILURE() << "no " << kind << "/" << name;
  return none;
}

// Reads the first container of the operator's Deployment; the JSON array converts to a vector of
// strings on return.
std::vector<std::string> args(const kube::ObjectList& objs) {
  return find(objs, "Deployment", "jelbo-operator",
              "jelbo-system")["spec"]["template"]["spec"]["containers"][0]["args"];
}

// Compares the whole outline, so a missing, extra or moved object fails the case. In each case the
// Namespace comes first, because namespaced objects cannot be created without it, and the
// Deployment comes last, after the accounts, roles and secrets it relies on.
TEST(OperatorRender, ObjectsAndOrderForEachOptionCombination) {
  struct Case {
    std::string name;
    std::function<void(Options&)> set;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"cluster-wide defaults",
       [](Options&) {},
       {"Namespace/jelbo-system", "ServiceAccount/jelbo-operator@jelbo-system",
        "ClusterRole/jelbo-operator", "ClusterRole/jelbo-preview-deployer",
        "ClusterRoleBinding/jelbo-operator", "Role/jelbo-operator@jelbo-system",
        "RoleBinding/jelbo-operator@jelbo-system", "Secret/jelbo-operator-join@jelbo-system",
        "ClusterRole/jelbo-operator-cutover", "ClusterRoleBinding/jelbo-operator-cutover",
        "Deployment/jelbo-operator@jelbo-system"}},
      {"no cutover",
       [](Options& o) { o.NoCutover = true; },
       {"Namespace/jelbo-system", "ServiceAccount/jelbo-operator@jelbo-system",
        "ClusterRole/jelbo-operator", "ClusterRole/jelbo-preview-deployer",
        "ClusterRoleBinding/jelbo-operator", "Role/jelbo-operator@jelbo-system",
        "RoleBinding/jelbo-operator@jelbo-system", "Secret/jelbo-operator-join@jelbo-system",
        "Deployment/jelbo-operator@jelbo-system"}},
      {"everything cluster-wide",
       [](Options& o) {
         // Adds four objects to the eleven defaults: a ClusterRole and binding for cert-manager,
         // one ConfigMap for the CA, and one ConfigMap that both key sets share, fifteen in all.
         o.AllowCertManager = true;
         o.GatewayCA = "CA";
         o.SnapshotKeys = "S";
         o.CommandKeys = "C";
       },
       {"Namespace/jelbo-system", "ServiceAccount/jelbo-operator@jelbo-system",
        "ClusterRole/jelbo-operator", "ClusterRole/jelbo-preview-deployer",
        "ClusterRoleBinding/jelbo-operator", "Role/jelbo-operator@jelbo-system",
        "RoleBinding/jelbo-operator@jelbo-system", "Secret/jelbo-operator-join@jelbo-system",
        "ClusterRole/jelbo-operator-cert-manager-install",
        "ClusterRoleBinding/jelbo-operator-cert-manager-install",
        "ClusterRole/jelbo-operator-cutover", "ClusterRoleBinding/jelbo-operator-cutover",
        "ConfigMap/jelbo-gateway-ca@jelbo-system", "ConfigMap/jelbo-snapshot-keys@jelbo-system",
        "Deployment/jelbo-operator@jelbo-system"}},
      {"one namespace; cert-manager has no effect",
       [](Options& o) {
         // Naming a namespace replaces cluster-wide rights with a Role and RoleBinding inside it,
         // for the cutover too, and drops the preview deployer ClusterRole.
         o.Namespaces = {"team-a"};
         o.AllowCertManager = true;
       },
       {"Namespace/jelbo-system", "ServiceAccount/jelbo-operator@jelbo-system",
        "ClusterRole/jelbo-operator", "ClusterRoleBinding/jelbo-operator",
        "Role/jelbo-operator@jelbo-system", "RoleBinding/jelbo-operator@jelbo-system",
        "Secret/jelbo-operator-join@jelbo-system", "Role/jelbo-operator@team-a",
        "RoleBinding/jelbo-operator@team-a", "Role/jelbo-operator-cutover@team-a",
        "RoleBinding/jelbo-operator-cutover@team-a", "Deployment/jelbo-operator@jelbo-system"}},
      {"two namespaces without cutover, one of them empty",
       [](Options& o) {
         // The empty name still yields a Role and a RoleBinding. Their outline has no "@", which
         // shows that the namespace key is left out and not written as an empty string.
         o.Namespaces = {"a", ""};
         o.NoCutover = true;
       },
       {"Namespace/jelbo-system", "ServiceAccount/jelbo-operator@jelbo-system",
        "ClusterRole/jelbo-operator", "ClusterRoleBinding/jelbo-operator",
        "Role/jelbo-operator@jelbo-system", "RoleBinding/jelbo-operator@jelbo-system",
        "Secret/jelbo-operator-join@jelbo-system", "Role/jelbo-operator@a",
        "RoleBinding/jelbo-operator@a", "Role/jelbo-operator", "RoleBinding/jelbo-operator",
        "Deployment/jelbo-operator@jelbo-system"}},
      {"only command keys",
       [](Options& o) { o.CommandKeys = "C"; },
       {"Namespace/jelbo-system", "ServiceAccount/jelbo-operator@jelbo-system",
        "ClusterRole/jelbo-operator", "ClusterRole/jelbo-preview-deployer",
        "ClusterRoleBinding/jelbo-operator", "Role/jelbo-operator@jelbo-system",
        "RoleBinding/jelbo-operator@jelbo-system", "Secret/jelbo-operator-join@jelbo-system",
        "ClusterRole/jelbo-operator-cutover", "ClusterRoleBinding/jelbo-operator-cutover",
        "ConfigMap/jelbo-snapshot-keys@jelbo-system", "Deployment/jelbo-operator@jelbo-system"}},
  };
  for (const auto& c : cases) {
    // Every case begins with fresh options, so one case's settings cannot leak into the next.
    Options o = base();
    c.set(o);
    auto objs = Render(o);
    ASSERT_TRUE(objs) << c.name;
    EXPECT_EQ(outline(*objs), c.want) << c.name;
    // The labels are compared as a whole, so an additional label fails as well. A kind newly added
    // to Render must also be known to addressOf.
    for (const Object& obj : *objs) {
      EXPECT_EQ(obj["metadata"]["labels"], (Object{{"app.kubernetes.io/name", "jelbo-operator"},
                                                   {"app.kubernetes.io/part-of", "jelbo"},
                                                   {"app.kubernetes.io/managed-by", "jelbo-cli"}}))
          << c.name << " " << kube::kindOf(obj);
      ASSERT_TRUE(addressOf(obj)) << kube::kindOf(obj);
    }
  }
}

// Gives one row per rule: its first API group, a colon and the resources. The core group is the
// empty string, so a core rule reads ": nodes namespaces". Further groups in a rule would not
// show.
std::vector<std::string> resourcesOf(const Object& role) {
  std::vector<std::string> out;
  for (const Object& r : role["rules"]) {
    std::string row = r["apiGroups"][0].get<std::string>() + ":";
    for (const auto& res : r["resources"]) row += " " + res.get<std::string>();
    out.push_back(row);
  }
  return out;
}

TEST(OperatorRender, RulesClusterWideAndSplitByNamespace) {
  // Kept for the whole test, because cr refers into it and is compared again at the end.
  auto wide = *Render(base());
  const Object& cr = find(wide, "ClusterRole", "jelbo-operator");
  // The checks below address rules by position, so inserting or removing a rule shifts the indexes
  // 10 and 16 as well as this count.
  EXPECT_EQ(cr["rules"].size(), 17u);
  EXPECT_EQ(
      cr["rules"][0],
      (Object{{"apiGroups", {""}},
              {"resources",
               {"nodes", "namespaces", "pods", "services", "persistentvolumeclaims", "events"}},
              {"verbs", {"get", "list", "watch"}}}));
  // The resourceNames entry narrows impersonation to a single service account name; without it the
  // rule would cover all service accounts.
  EXPECT_EQ(cr["rules"][10], (Object{{"apiGroups", {""}},
                                     {"resources", {"serviceaccounts"}},
                                     {"resourceNames", {"jelbo-deployer"}},
                                     {"verbs", {"get", "impersonate"}}}));
  EXPECT_EQ(cr["rules"][16]["resourceNames"], (Object{"jelbo-preview-deployer", "admin"}));
  EXPECT_EQ(
      find(wide, "ClusterRole", "jelbo-preview-deployer")["rules"][0]["verbs"],
      (Object{"get", "list", "watch", "create", "update", "patch", "delete", "deletecollection"}));
  EXPECT_EQ(find(wide, "ClusterRoleBinding", "jelbo-operator")["subjects"],
            (Object::array({{{"kind", "ServiceAccount"},
                             {"name", "jelbo-operator"},
                             {"namespace", "jelbo-system"}}})));

  // With a namespace list, a rule that mixes scopes is divided. The first wide rule covers nodes,
  // namespaces, pods, services, persistentvolumeclaims and events: the ClusterRole keeps nodes and
  // namespaces, and the Role in team-a gets the other four.
  Options o = base();
  o.Namespaces = {"team-a"};
  auto limited = *Render(o);
  EXPECT_EQ(resourcesOf(find(limited, "ClusterRole", "jelbo-operator")),
            (std::vector<std::string>{": nodes namespaces", "networking.k8s.io: ingressclasses",
                                      "metrics.k8s.io: nodes", ": serviceaccounts"}));
  const Object& role = find(limited, "Role", "jelbo-operator", "team-a");
  EXPECT_EQ(resourcesOf(role),
            (std::vector<std::string>{
                ": pods services persistentvolumeclaims events",
                "apps: deployments statefulsets daemonsets", "batch: jobs cronjobs",
                "networking.k8s.io: ingresses", "argoproj.io: applications applicationsets",
                "source.toolkit.fluxcd.io: gitrepositories ocirepositories helmrepositories "
                "helmcharts buckets",
                "kustomize.toolkit.fluxcd.io: kustomizations",
                "helm.toolkit.fluxcd.io: helmreleases", "networking.k8s.io: networkpolicies"}));
  // The divided rule keeps the verbs of the rule it came from.
  EXPECT_EQ(role["rules"][0]["verbs"], (Object{"get", "list", "watch"}));
  // The binding has to name a Role and not a ClusterRole, since the cutover rights exist as a Role
  // inside team-a in this mode.
  EXPECT_EQ(find(limited, "RoleBinding", "jelbo-operator-cutover", "team-a")["roleRef"],
            (Object{{"apiGroup", "rbac.authorization.k8s.io"},
                    {"kind", "Role"},
                    {"name", "jelbo-operator-cutover"}}));
  // The shared tables are not changed by a split.
  EXPECT_EQ(find(*Render(base()), "ClusterRole", "jelbo-operator"), cr);
}

TEST(OperatorRender, DeploymentArgumentsVolumesAndSecrets) {
  auto plain = *Render(base());
  // Two arguments are the minimum; the optional flags are left out entirely when their options are
  // unset.
  EXPECT_EQ(args(plain), (std::vector<std::string>{"--gateway-url=https://gw.example",
                                                   "--identity-secret=jelbo-operator-identity"}));
  const Object& dep = find(plain, "Deployment", "jelbo-operator", "jelbo-system");
  const Object& pod = dep["spec"]["template"]["spec"];
  // Without a CA or pinned keys both lists are absent, not present and empty.
  EXPECT_FALSE(pod.contains("volumes"));
  EXPECT_FALSE(pod["containers"][0].contains("volumeMounts"));
  EXPECT_EQ(dep["spec"]["replicas"], 1);
  // The selector uses the name label alone. Kubernetes does not allow the selector of an existing
  // Deployment to change, so altering it would make a later apply over an installed operator fail.
  EXPECT_EQ(dep["spec"]["selector"],
            (Object{{"matchLabels", {{"app.kubernetes.io/name", "jelbo-operator"}}}}));
  EXPECT_EQ(pod["securityContext"]["runAsUser"], 65532);
  // The join token reaches the container through a reference to the Secret, so its value does not
  // appear in the Deployment. The check relies on it being the second environment entry.
  EXPECT_EQ(
      pod["containers"][0]["env"][1],
      (Object{{"name", "JELBO_JOIN_TOKEN"},
              {"valueFrom",
               {{"secretKeyRef", {{"name", "jelbo-operator-join"}, {"key", "join-token"}}}}}}));
  // With no JoinToken set, the Secret carries a visible placeholder in its place.
  EXPECT_EQ(find(plain, "Secret", "jelbo-operator-join", "jelbo-system")["stringData"],
            (Object{{"join-token", "<join-token>"}}));

  Options o = base();
  o.JoinToken = "jt-123";
  o.Namespaces = {"a", "b"};
  o.AllowInsecureGateway = true;
  o.GatewayCA = "CA";
  o.SnapshotKeys = "S";
  o.CommandKeys = "C";
  // The repeated "exec" shows that the list is joined as given, without sorting or removing
  // duplicates.
  o.DisableCapabilities = {"exec", "logs", "exec"};
  auto full = *Render(o);
  // The order of the flags is part of the check. Lists become one argument joined with commas, so
  // the namespaces a and b give --namespaces=a,b.
  EXPECT_EQ(args(full), (std::vector<std::string>{
                            "--gateway-url=https://gw.example",
                            "--identity-secret=jelbo-operator-identity", "--namespaces=a,b",
                            "--allow-insecure-gateway", "--gateway-ca-file=/etc/jelbo/ca/ca.crt",
                            "--snapshot-pinned-keys-file=/etc/jelbo/snapshot-keys/keys.pem",
                            "--command-pinned-keys-file=/etc/jelbo/snapshot-keys/command-keys.pem",
                            "--disable-capabilities=exec,logs,exec"}));
  const Object& fpod =
      find(full, "Deployment", "jelbo-operator", "jelbo-system")["spec"]["template"]["spec"];
  // Two volumes serve three inputs: the snapshot and command keys lie in one ConfigMap and differ
  // by file name, which is why both key flags point into the same directory.
  EXPECT_EQ(fpod["volumes"],
            Object::parse(R"([{"name":"gateway-ca","configMap":{"name":"jelbo-gateway-ca"}},
                              {"name":"snapshot-keys","configMap":{"name":"jelbo-snapshot-keys"}}])"));
  EXPECT_EQ(fpod["containers"][0]["volumeMounts"],
            Object::parse(R"([{"name":"gateway-ca","mountPath":"/etc/jelbo/ca","readOnly":true},
                              {"name":"snapshot-keys","mountPath":"/etc/jelbo/snapshot-keys","readOnly":true}])"));
  EXPECT_EQ(find(full, "Secret", "jelbo-operator-join", "jelbo-system")["stringData"]["join-token"],
            "jt-123");
  EXPECT_EQ(find(full, "ConfigMap", "jelbo-snapshot-keys", "jelbo-system")["data"],
            (Object{{"keys.pem", "S"}, {"command-keys.pem", "C"}}));

  // Command keys alone still create the shared ConfigMap, but keys.pem is left out instead of
  // being written empty.
  o = base();
  o.CommandKeys = "C";
  auto cmdOnly = *Render(o);
  EXPECT_EQ(find(cmdOnly, "ConfigMap", "jelbo-snapshot-keys", "jelbo-system")["data"],
            (Object{{"command-keys.pem", "C"}}));
  EXPECT_EQ(args(cmdOnly).back(),
            "--command-pinned-keys-file=/etc/jelbo/snapshot-keys/command-keys.pem");
  // The two standard arguments plus the command key flag; a flag for snapshot keys would point at
  // a file that the ConfigMap lacks.
  EXPECT_EQ(args(cmdOnly).size(), 3u);
}

TEST(OperatorRender, ValidationComesFirst) {
  // Both required fields are empty here, yet one error comes back: the gateway URL is checked
  // before the image, and the first problem ends validation.
  Options o;
  auto r = Render(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid install options: gateway URL is required");
  EXPECT_TRUE(core::is(r.error(), ErrInvalidOptions));
  o.GatewayURL = "x";
  r = Render(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid install options: operator image is required");
  EXPECT_TRUE(core::is(r.error(), ErrInvalidOptions));
  EXPECT_TRUE(uninstallOptions().validate());
  // Uninstall options must render without any user input. Eleven is the size of the cluster-wide
  // default set, with the cutover pair included.
  EXPECT_EQ(Render(uninstallOptions())->size(), 11u);
}

// Checks some exact text first and then reads the whole output back. The text checks fix the
// layout, and the comparison shows that no value changes its type or content on the way.
TEST(OperatorRender, YamlReadsBackAsTheSameObjects) {
  Options o = base();
  // A value with several lines and a final newline, which must survive the round trip unchanged.
  o.GatewayCA = "-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----\n";
  o.JoinToken = "true";  // a token that looks like a boolean stays a string
  o.Namespaces = {"a"};
  auto objs = *Render(o);
  auto text = YAML(objs);
  ASSERT_TRUE(text);
  // Keys come out in alphabetical order, so labels precede name, and "---" stands between
  // documents with none before the first.
  EXPECT_TRUE(
      text->starts_with("apiVersion: v1\nkind: Namespace\nmetadata:\n  labels:\n"
                        "    app.kubernetes.io/managed-by: jelbo-cli\n"
                        "    app.kubernetes.io/name: jelbo-operator\n"
                        "    app.kubernetes.io/part-of: jelbo\n  name: jelbo-system\n---\n"))
      << *text;
  // List items sit at the indent of their parent key, and the empty core group is quoted, since a
  // bare blank would read back as null.
  EXPECT_NE(text->find("\n- apiGroups:\n  - \"\"\n  resources:\n  - nodes\n"), std::string::npos);
  EXPECT_NE(text->find("        runAsUser: 65532\n"), std::string::npos);
  EXPECT_NE(text->find("        - containerPort: 8081\n          name: metrics\n"),
            std::string::npos);
  // Without the quotes a YAML reader would return a boolean here, and the Secret would no longer
  // hold a string.
  EXPECT_NE(text->find("  join-token: \"true\"\n"), std::string::npos);
  auto docs = testing::readYamlDocuments(*text);
  // Stops the test on a differing count, so the loop below cannot index past the end of objs.
  ASSERT_EQ(docs.size(), objs.size());
  for (size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(docs[i], objs[i]) << i;
}

TEST(DefaultImage, NamespaceFromTheEnvironmentAndTagFromTheVersion) {
  // Builds a lookup that gives the same answer for whatever variable is asked, so the test does
  // not touch the real environment.
  auto env = [](std::optional<std::string> v) -> kube::EnvLookup {
    return [v](const std::string&) { return v; };
  };
  // The trailing slash of the namespace is not doubled, and the leading "v" is dropped: "v1.2.3"
  // becomes the tag 1.2.3.
  EXPECT_EQ(defaultImage("operator", env("registry.example/org/"), "v1.2.3"),
            "registry.example/org/operator:1.2.3");
  // A "dev" version has no image tag of its own and maps to latest.
  EXPECT_EQ(defaultImage("agent-base", env("r.example/o"), "dev"), "r.example/o/agent-base:latest");
  // An empty variable counts as unset, so both sides end up with the same built-in namespace.
  EXPECT_EQ(defaultImage("operator", env(""), "0.1.0"),
            imageNamespace(env(std::nullopt)) + "/operator:0.1.0");
}

}  // namespace
}  // namespace jelbo::install
