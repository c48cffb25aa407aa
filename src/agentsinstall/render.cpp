/*
 * Builds the Kubernetes objects of the agent runtime and its sandboxes as plain JSON-like values.
 * Render checks the options, fills in defaults and then lists the objects so that the namespace,
 * Secrets and accounts come before the Deployments that refer to them. The small helpers each
 * build one fragment, and the larger ones put these together into pods and policies. The pieces
 * hold together by repeated names: the app label links Deployments, Service and policies, and a
 * volume's name links it to its mount. Port 8081 and the mount paths also recur in several places
 * and have to change together.
 */
#include "agentsinstall/agentsinstall.hpp"
#include "core/random.hpp"

namespace jelbo::agentsinstall {

namespace {

using kube::Object;

// The app name is added only for objects that pass one, so the rest carry just the two shared
// labels.
Object labels(std::string_view name = {}) {
  Object l = {{"app.kubernetes.io/part-of", "jelbo-agents"},
              {"app.kubernetes.io/managed-by", "jelbo-cli"}};
  if (!name.empty()) l["app.kubernetes.io/name"] = name;
  return l;
}

Object object(std::string_view apiVersion, std::string_view kind, std::string_view name,
              std::string_view appName = {}) {
  Object meta = {{"name", name}, {"labels", labels(appName)}};
  // A Namespace belongs to the cluster and takes no namespace of its own; the other kinds built
  // here are all placed in kNamespace.
  if (kind != "Namespace") meta["namespace"] = kNamespace;
  return {{"apiVersion", apiVersion}, {"kind", kind}, {"metadata", meta}};
}

Object secret(std::string_view name, std::string_view key, const std::string& value) {
  Object s = object("v1", "Secret", name);
  s["type"] = "Opaque";
  // stringData takes the value as plain text and the API server does the base64 encoding; the data
  // field would need it encoded here.
  s["stringData"] = {{key, value}};
  return s;
}

Object serviceAccount(std::string_view name) {
  Object sa = object("v1", "ServiceAccount", name);
  // The pods set the same field to false, so no Kubernetes API token is mounted into them.
  sa["automountServiceAccountToken"] = false;
  return sa;
}

// Used both as a Deployment's selector and as the pod selector in the policies, so all of them
// depend on the label that deployment() puts on its pods.
Object matchName(std::string_view app) {
  return {{"matchLabels", {{"app.kubernetes.io/name", app}}}};
}

// With a read-only root filesystem a container can write only to its mounted volumes. A new path
// that the program writes to therefore needs a writable mount.
Object containerSecurity() {
  return {{"allowPrivilegeEscalation", false},
          {"readOnlyRootFilesystem", true},
          {"capabilities", {{"drop", Object::array({"ALL"})}}}};
}

// runAsNonRoot makes the kubelet refuse to start a container as user 0, so uid has to be above
// zero.
Object podSecurity(int uid) {
  return {{"runAsNonRoot", true},
          {"runAsUser", uid},
          {"runAsGroup", uid},
          {"seccompProfile", {{"type", "RuntimeDefault"}}}};
}

Object env(std::string_view name, const std::string& value) {
  return {{"name", name}, {"value", value}};
}

Object mount(std::string_view name, std::string_view path, bool readOnly) {
  Object m = {{"name", name}, {"mountPath", path}};
  if (readOnly) m["readOnly"] = true;
  return m;
}

// The size is a limit, not a reservation: a pod that writes more than this to the volume is
// evicted.
Object emptyDir(std::string_view name, std::string_view size) {
  return {{"name", name}, {"emptyDir", {{"sizeLimit", size}}}};
}

// Each key of the Secret becomes a file under the mount path, so the key "token" mounted at
// /var/run/jelbo/worker-token is read as /var/run/jelbo/worker-token/token.
Object secretVolume(std::string_view name, std::string_view secretName) {
  return {{"name", name}, {"secret", {{"secretName", secretName}}}};
}

Object port(std::string_view protocol, int number) {
  return {{"protocol", protocol}, {"port", number}};
}

// An empty list gives an empty string, and the separator goes only between items: a and b with a
// comma give "a,b".
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The same app value goes into the selector and the pod template's label, because the API server
// refuses a Deployment whose selector does not match its own template. The selector cannot be
// changed on an existing Deployment, so a new app value means deleting and creating it again.
Object deployment(std::string_view name, std::string_view app, std::int64_t replicas, Object pod) {
  Object d = object("apps/v1", "Deployment", name, app);
  d["spec"] = {
      {"replicas", replicas},
      {"selector", matchName(app)},
      {"template",
       {{"metadata", {{"labels", {{"app.kubernetes.io/name", app}}}}}, {"spec", std::move(pod)}}}};
  return d;
}

Object runtimeDeployment(const Options& o, const std::string& modelSecret) {
  Object envs = Object::array({
      env("JELBO_GATEWAY_URL", o.GatewayURL),
      env("JELBO_AGENT_PROXY_URL", runtimeAddress()),
      env("JELBO_MODEL_KEY_DIR", "/var/run/jelbo/model-keys"),
      env("JELBO_ALLOW_PRIVATE_HOSTS", joined(o.AllowPrivateHost, ",")),
      env("JELBO_AGENT_TOOLCHAIN_DIR", "/var/cache/jelbo/toolchains"),
  });
  if (!o.MirrorURL.empty()) envs.push_back(env("JELBO_AGENT_MIRROR", o.MirrorURL));
  if (!o.ManifestURL.empty()) envs.push_back(env("JELBO_AGENT_MANIFEST_URL", o.ManifestURL));
  // The file name ca.crt is the key Render gives the ConfigMap, and the directory is where the
  // volume is mounted below. All three depend on GatewayCA being set.
  if (!o.GatewayCA.empty())
    envs.push_back(env("JELBO_GATEWAY_CA_FILE", "/var/run/jelbo/gateway-ca/ca.crt"));

  Object mounts = Object::array({
      mount("runtime-token", "/var/run/jelbo/runtime-token", true),
      mount("worker-token", "/var/run/jelbo/worker-token", true),
      mount("toolchains", "/var/cache/jelbo/toolchains", false),
  });
  Object runtimeTokenVolume = {
      {"name", "runtime-token"},
      {"secret",
       {{"secretName", "jelbo-agent-runtime-token"},
        {"items", Object::array({{{"key", "token"}, {"path", "token"}}})}}}};
  Object volumes = Object::array({
      emptyDir("toolchains", "6Gi"),
      runtimeTokenVolume,
      secretVolume("worker-token", kWorkerSecret),
  });
  // Render passes an empty name when there is no model key at all. A volume that named a Secret
  // which does not exist would keep the pod from starting.
  if (!modelSecret.empty()) {
    mounts.push_back(mount("model-key", "/var/run/jelbo/model-keys", true));
    volumes.push_back(secretVolume("model-key", modelSecret));
  }
  if (!o.GatewayCA.empty()) {
    mounts.push_back(mount("gateway-ca", "/var/run/jelbo/gateway-ca", true));
    volumes.push_back({{"name", "gateway-ca"}, {"configMap", {{"name", "jelbo-gateway-ca"}}}});
  }

  // The readiness probe refers to the port by its name, "proxy", so renaming the port means
  // changing the probe too. The Service sends traffic to the pod only once the probe succeeds.
  Object container = {
      {"name", "runtime"},
      {"image", o.RuntimeImage},
      {"imagePullPolicy", o.PullPolicy},
      {"ports", Object::array({{{"name", "proxy"}, {"containerPort", 8081}}})},
      {"readinessProbe", {{"httpGet", {{"path", "/healthz"}, {"port", "proxy"}}}}},
      {"resources",
       {{"requests", {{"cpu", "100m"}, {"memory", "128Mi"}}}, {"limits", {{"memory", "256Mi"}}}}},
      {"securityContext", containerSecurity()},
      {"env", envs},
      {"volumeMounts", mounts},
  };
  Object pod = {
      {"serviceAccountName", kRuntimeName},
      {"automountServiceAccountToken", false},
      {"enableServiceLinks", false},
      {"securityContext", podSecurity(10002)},
      {"containers", Object::array({container})},
      {"volumes", volumes},
  };
  return deployment(kRuntimeName, "agent-runtime", 1, std::move(pod));
}

// The root filesystem is read-only, so the work, temporary, home and toolchain directories are
// separate volumes. Their limits add up to 512 + 256 + 64 + 4096 = 4928 Mi, which stays below the
// container's ephemeral storage limit of 6 Gi (6144 Mi).
Object sandboxDeployment(const Options& o) {
  Object container = {
      {"name", "sandbox"},
      {"image", o.SandboxImage},
      {"imagePullPolicy", o.PullPolicy},
      {"env",
       Object::array({env("JELBO_AGENT_RUNTIME_URL", runtimeAddress()),
                      env("JELBO_SELFTEST_ADVISORY", o.SelfTestAdvisory ? "true" : "false")})},
      {"resources",
       {{"requests", {{"cpu", "500m"}, {"memory", "1Gi"}, {"ephemeral-storage", "512Mi"}}},
        {"limits", {{"memory", "2Gi"}, {"ephemeral-storage", "6Gi"}}}}},
      {"securityContext", containerSecurity()},
      {"volumeMounts", Object::array({
                           mount("sandbox", "/sandbox", false),
                           mount("tmp", "/tmp", false),
                           mount("home", "/home/sandbox", false),
                           mount("toolchains", "/opt/jelbo/toolchains", false),
                           mount("worker-token", "/var/run/jelbo/worker-token", true),
                       })},
  };
  Object pod = {
      {"serviceAccountName", kSandboxName},
      {"automountServiceAccountToken", false},
      {"enableServiceLinks", false},
      {"hostNetwork", false},
      {"hostPID", false},
      {"hostIPC", false},
      {"dnsPolicy", "ClusterFirst"},
      {"securityContext", podSecurity(10001)},
      {"containers", Object::array({container})},
      {"volumes", Object::array({
                      emptyDir("sandbox", "512Mi"),
                      emptyDir("tmp", "256Mi"),
                      emptyDir("home", "64Mi"),
                      emptyDir("toolchains", "4Gi"),
                      secretVolume("worker-token", kWorkerSecret),
                  })},
  };
  // Left out when empty, which gives the cluster's default runtime; a name the cluster does not
  // know makes it refuse the pods.
  if (!o.RuntimeClass.empty()) pod["runtimeClassName"] = o.RuntimeClass;
  return deployment(kSandboxName, "agent-sandbox", o.SandboxReplicas, std::move(pod));
}

// Both selectors sit in one peer, so a destination has to match the two at once: DNS pods in
// kube-system. As two separate peers either one would be enough, which would open the whole of
// kube-system.
Object dnsEgress() {
  return {
      {"to", Object::array({{{"namespaceSelector",
                              {{"matchLabels", {{"kubernetes.io/metadata.name", "kube-system"}}}}},
                             {"podSelector", {{"matchLabels", {{"k8s-app", "kube-dns"}}}}}}})},
      {"ports", Object::array({port("UDP", 53), port("TCP", 53)})}};
}

Object networkPolicy(std::string_view name, Object spec) {
  Object np = object("networking.k8s.io/v1", "NetworkPolicy", name);
  // Both directions are named on every policy, so a direction without rules is closed for the
  // selected pods rather than left open.
  spec["policyTypes"] = Object::array({"Ingress", "Egress"});
  np["spec"] = std::move(spec);
  return np;
}

kube::ObjectList networkPolicies(const Options& o) {
  kube::ObjectList out;
  // An empty selector matches every pod in the namespace, and with no rules nothing is allowed.
  // Policies add up, so the two that follow open only what they list.
  out.push_back(networkPolicy("jelbo-agent-default-deny", {{"podSelector", Object::object()}}));

  Object toRuntime = {{"to", Object::array({{{"podSelector", matchName("agent-runtime")}}})},
                      {"ports", Object::array({port("TCP", 8081)})}};
  // The empty ingress list means nothing may connect to a sandbox; outward it reaches only the
  // runtime and DNS.
  out.push_back(
      networkPolicy("jelbo-agent-sandbox", {{"podSelector", matchName("agent-sandbox")},
                                            {"ingress", Object::array()},
                                            {"egress", Object::array({toRuntime, dnsEgress()})}}));

  Object egress = Object::array();
  // HTTPS to any IPv4 address outside the private, link-local and shared ranges. A gateway on
  // another port or on a private address needs an entry in ExtraEgressCIDRs.
  egress.push_back(
      {{"to",
        Object::array({{{"ipBlock",
                         {{"cidr", "0.0.0.0/0"},
                          {"except", Object::array({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                                    "169.254.0.0/16", "100.64.0.0/10"})}}}}})},
       {"ports", Object::array({port("TCP", 443)})}});
  for (const std::string& cidr : o.ExtraEgressCIDRs)
    egress.push_back({{"to", Object::array({{{"ipBlock", {{"cidr", cidr}}}}})}});
  egress.push_back(dnsEgress());
  Object fromSandbox = {{"from", Object::array({{{"podSelector", matchName("agent-sandbox")}}})},
                        {"ports", Object::array({port("TCP", 8081)})}};
  out.push_back(networkPolicy("jelbo-agent-runtime", {{"podSelector", matchName("agent-runtime")},
                                                      {"ingress", Object::array({fromSandbox})},
                                                      {"egress", egress}}));
  return out;
}

}  // namespace

std::string runtimeAddress() {
  return "http://" + std::string(kRuntimeName) + "." + std::string(kNamespace) + ".svc:8081";
}

// Reports the first problem found and checks only for presence, not form. Having neither a model
// key nor a Secret name is allowed.
core::Status Options::validate() const {
  if (GatewayURL.empty())
    return core::fail(core::wrapw(ErrInvalidOptions, "%w: the gateway URL is required"));
  if (RuntimeToken.empty())
    return core::fail(core::wrapw(ErrInvalidOptions, "%w: the runtime token is required"));
  if (RuntimeImage.empty() || SandboxImage.empty())
    return core::fail(core::wrapw(ErrInvalidOptions, "%w: the images are required"));
  if (!ModelKey.empty() && !ModelSecretName.empty())
    return core::fail(core::wrapw(
        ErrInvalidOptions, "%w: give a model key or the name of a Secret that holds it, not both"));
  return {};
}

core::Result<std::string> NewWorkerToken() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string token;
  // About 62 of 64 random bytes are usable on average, so one round is normally enough; the loop
  // draws more when too many were dropped.
  while (token.size() < 40) {
    auto bytes = core::randomBytes(64);
    if (!bytes) return core::fail(core::wrap(bytes.error(), "make a token"));
    for (unsigned char b : *bytes) {
      // 248 is the largest multiple of 62 a byte holds: dropping larger bytes keeps every
      // character equally likely.
      if (b >= 248) continue;
      // Byte 0 gives A, 61 gives 9, and 62 starts again at A.
      token += kAlphabet[b % 62];
      if (token.size() == 40) break;
    }
  }
  return token;
}

core::Result<kube::ObjectList> Render(Options& o) {
  // Runs before anything is filled in, so options that are refused come back unchanged.
  TRY(o.validate());
  // Written back into the caller's options, so rendering the same options again gives the same
  // token instead of a new one.
  if (o.WorkerToken.empty()) o.WorkerToken = TRY(NewWorkerToken());
  if (o.PullPolicy.empty()) o.PullPolicy = "IfNotPresent";
  if (o.SandboxReplicas <= 0) o.SandboxReplicas = 1;
  // A key given directly goes into kModelSecret, created below. Otherwise this is the caller's
  // existing Secret, which is mounted but not rendered, or empty for none.
  std::string modelSecret = !o.ModelKey.empty() ? std::string(kModelSecret) : o.ModelSecretName;

  kube::ObjectList out;
  out.push_back(object("v1", "Namespace", kNamespace));
  out.push_back(secret("jelbo-agent-runtime-token", "token", o.RuntimeToken));
  out.push_back(secret(kWorkerSecret, "token", o.WorkerToken));
  if (!o.ModelKey.empty()) out.push_back(secret(kModelSecret, "key", o.ModelKey));
  if (!o.GatewayCA.empty()) {
    Object cm = object("v1", "ConfigMap", "jelbo-gateway-ca");
    cm["data"] = {{"ca.crt", o.GatewayCA}};
    out.push_back(std::move(cm));
  }
  out.push_back(serviceAccount(kRuntimeName));
  out.push_back(serviceAccount(kSandboxName));
  {
    Object svc = object("v1", "Service", kRuntimeName);
    svc["spec"] = {
        {"selector", {{"app.kubernetes.io/name", "agent-runtime"}}},
        // The protocol is one of the keys server-side apply merges Service ports by, and the
        // server fills in no default for it there: a port without one is refused.
        {"ports",
         Object::array(
             {{{"name", "proxy"}, {"protocol", "TCP"}, {"port", 8081}, {"targetPort", 8081}}})}};
    out.push_back(std::move(svc));
  }
  out.push_back(runtimeDeployment(o, modelSecret));
  out.push_back(sandboxDeployment(o));
  if (!o.NoNetworkPolicy)
    for (Object& np : networkPolicies(o)) out.push_back(std::move(np));
  return out;
}

core::Result<std::string> YAML(const kube::ObjectList& objects) {
  return kube::toYAMLDocuments(objects);
}

// The required fields only have to be non-empty to pass validate. ModelKey is set so that Render
// includes the model Secret, and WorkerToken so that it draws no random one.
Options disableOptions() {
  Options o;
  o.GatewayURL = "x";
  o.RuntimeToken = "x";
  o.RuntimeImage = "x";
  o.SandboxImage = "x";
  o.ModelKey = "x";
  o.WorkerToken = "x";
  return o;
}

}  // namespace jelbo::agentsinstall
