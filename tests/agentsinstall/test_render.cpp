/*
 * Checks how a set of install options becomes an ordered list of Kubernetes objects, and how that
 * list becomes YAML. Tests start from a small valid option set, change the fields under test, call
 * Render and look objects up by kind and name. Render also writes defaults and a generated worker
 * token back into the options it is given, so a case that must start clean builds a new set.
 * Looked-up objects are references into the rendered list, which therefore has to outlive them.
 * The last test reads the YAML back and expects the same objects.
 */
#include <gtest/gtest.h>

#include "agentsinstall/agentsinstall.hpp"
#include "install/install.hpp"
#include "kube/yaml_read.hpp"

namespace jelbo::agentsinstall {
namespace {

using kube::Object;

// Validation clears each of these four fields in turn and expects an error, so this is the least
// that Render accepts. The other fields keep their defaults, which lets a test see what Render
// fills in.
Options base() {
  Options o;
  o.GatewayURL = "https://gw.example";
  o.RuntimeToken = "rt-token";
  o.RuntimeImage = "r.example/agent-runtime:1";
  o.SandboxImage = "r.example/agent-base:1";
  return o;
}

// Keeps the order of the list, so comparing two outlines checks order and duplicates as well as
// membership. An entry looks like "Namespace/jelbo-agents".
std::vector<std::string> outline(const kube::ObjectList& objs) {
  std::vector<std::string> out;
  for (const Object& o : objs) out.push_back(kube::kindOf(o) + "/" + kube::nameOf(o));
  return out;
}

// Returns the first match as a reference into objs, so the list must stay alive and must not be
// assigned again while the result is in use.
const Object& find(const kube::ObjectList& objs, std::string_view kind, std::string_view name) {
  for (const Object& o : objs)
    if (kube::kindOf(o) == kind && kube::nameOf(o) == name) return o;
  // Being static, this object can be returned by reference after the call ends. ADD_FAILURE
  // records the failure without stopping the test, so the caller carries on with this empty
  // object.
  static const Object none;
  ADD_FAILURE() << "no " << kind << "/" << name;
  return none;
}

// Goes down through the Deployment's pod template to the pod spec, the level that holds volumes
// and containers. The result points into objs, as it does with find.
const Object& runtimePod(const kube::ObjectList& objs) {
  return find(objs, "Deployment", "jelbo-agent-runtime")["spec"]["template"]["spec"];
}

// Reduces volumes or mounts to their names in list order, so a test can pin the order without
// repeating the other fields.
std::vector<std::string> names(const Object& list) {
  std::vector<std::string> out;
  for (const Object& item : list) out.push_back(item["name"]);
  return out;
}

// The comparison is exact, so both the set of objects and their order count. Optional objects sit
// between core and rest: a model key and a CA give 3 + 2 + 5 + 3 = 13 objects, and the defaults
// give 3 + 5 + 3 = 11. Naming an existing model Secret adds no object, because the pod only refers
// to it.
TEST(AgentsRender, ObjectsForEachOptionCombination) {
  struct Case {
    std::string name;
    std::function<void(Options&)> set;
    std::vector<std::string> want;
  };
  const std::vector<std::string> core = {
      "Namespace/jelbo-agents", "Secret/jelbo-agent-runtime-token", "Secret/jelbo-agent-worker"};
  const std::vector<std::string> rest = {
      "ServiceAccount/jelbo-agent-runtime", "ServiceAccount/jelbo-agent-sandbox",
      "Service/jelbo-agent-runtime", "Deployment/jelbo-agent-runtime",
      "Deployment/jelbo-agent-sandbox"};
  // NoNetworkPolicy removes these three as a group; otherwise they end the list.
  const std::vector<std::string> policies = {"NetworkPolicy/jelbo-agent-default-deny",
                                             "NetworkPolicy/jelbo-agent-sandbox",
                                             "NetworkPolicy/jelbo-agent-runtime"};
  auto cat = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"no key, no CA, no policies", [](Options& o) { o.NoNetworkPolicy = true; },
       cat({core, rest})},
      {"defaults", [](Options&) {}, cat({core, rest, policies})},
      {"model key and CA",
       [](Options& o) {
         o.ModelKey = "sk-1";
         o.GatewayCA = "CA";
       },
       cat({core, {"Secret/jelbo-agent-model", "ConfigMap/jelbo-gateway-ca"}, rest, policies})},
      {"named model Secret", [](Options& o) { o.ModelSecretName = "mine"; },
       cat({core, rest, policies})},
  };
  for (const auto& c : cases) {
    // A new option set for each case, since Render changes the one it gets and a case must not
    // inherit that.
    Options o = base();
    c.set(o);
    auto objs = Render(o);
    ASSERT_TRUE(objs) << c.name;
    EXPECT_EQ(outline(*objs), c.want) << c.name;
    for (const Object& obj : *objs) {
      const Object& labels = obj["metadata"]["labels"];
      EXPECT_EQ(labels["app.kubernetes.io/part-of"], "jelbo-agents");
      EXPECT_EQ(labels["app.kubernetes.io/managed-by"], "jelbo-cli");
      // A Namespace is cluster-scoped and so has no namespace of its own; the other objects must
      // name theirs explicitly.
      EXPECT_EQ(kube::namespaceOf(obj), kube::kindOf(obj) == "Namespace" ? "" : "jelbo-agents");
      // Every object is one the install steps can address.
      EXPECT_TRUE(install::addressOf(obj)) << kube::kindOf(obj);
    }
  }
}

// The model-key volume has the same name whether the key is given directly or through a named
// Secret; only the secretName behind it differs. With neither, the volume is left out.
TEST(AgentsRender, ModelKeyVolumesFollowWhereTheKeyIs) {
  Options o = base();
  o.ModelKey = "sk-1";
  auto objs = *Render(o);
  EXPECT_EQ(find(objs, "Secret", "jelbo-agent-model")["stringData"], (Object{{"key", "sk-1"}}));
  EXPECT_EQ(names(runtimePod(objs)["volumes"]),
            (std::vector<std::string>{"toolchains", "runtime-token", "worker-token", "model-key"}));
  EXPECT_EQ(runtimePod(objs)["volumes"][3]["secret"]["secretName"], "jelbo-agent-model");

  o = base();
  o.ModelSecretName = "my-secret";
  o.GatewayCA = "CA";
  objs = *Render(o);
  // Points into the list now held by objs, so it must not be used once objs is assigned again
  // below.
  const Object& pod = runtimePod(objs);
  EXPECT_EQ(names(pod["volumes"]),
            (std::vector<std::string>{"toolchains", "runtime-token", "worker-token", "model-key",
                                      "gateway-ca"}));
  EXPECT_EQ(pod["volumes"][3]["secret"]["secretName"], "my-secret");
  EXPECT_EQ(names(pod["containers"][0]["volumeMounts"]),
            (std::vector<std::string>{"runtime-token", "worker-token", "toolchains", "model-key",
                                      "gateway-ca"}));
  EXPECT_EQ(pod["volumes"][1]["secret"], Object::parse(R"({"secretName":"jelbo-agent-runtime-token",
                              "items":[{"key":"token","path":"token"}]})"));
  // Mount index 2 is toolchains, although toolchains comes first among the volumes. The readOnly
  // key has to be absent, so even a false value would fail here.
  EXPECT_FALSE(pod["containers"][0]["volumeMounts"][2].contains("readOnly"));

  Options fresh = base();
  objs = *Render(fresh);
  const Object& bare = runtimePod(objs);
  EXPECT_EQ(names(bare["volumes"]),
            (std::vector<std::string>{"toolchains", "runtime-token", "worker-token"}));
  // The directory variable is set even when no model-key volume is mounted.
  EXPECT_EQ(bare["containers"][0]["env"][2],
            (Object{{"name", "JELBO_MODEL_KEY_DIR"}, {"value", "/var/run/jelbo/model-keys"}}));
}

// The first five variables are present with default options, and an empty host list still yields a
// variable with an empty value. Optional ones are appended after them, so the indexes of the first
// five do not move.
TEST(AgentsRender, RuntimeEnvironment) {
  Options o = base();
  // Plain auto copies the array. A reference would dangle, because the rendered list is a
  // temporary that ends with this statement.
  auto env = runtimePod(*Render(o))["containers"][0]["env"];
  EXPECT_EQ(env, Object::parse(R"([
    {"name":"JELBO_GATEWAY_URL","value":"https://gw.example"},
    {"name":"JELBO_AGENT_PROXY_URL","value":"http://jelbo-agent-runtime.jelbo-agents.svc:8081"},
    {"name":"JELBO_MODEL_KEY_DIR","value":"/var/run/jelbo/model-keys"},
    {"name":"JELBO_ALLOW_PRIVATE_HOSTS","value":""},
    {"name":"JELBO_AGENT_TOOLCHAIN_DIR","value":"/var/cache/jelbo/toolchains"}])"));

  o = base();
  o.AllowPrivateHost = {"a.internal", "b.internal"};
  o.MirrorURL = "https://mirror";
  o.ManifestURL = "https://manifest";
  o.GatewayCA = "CA";
  env = runtimePod(*Render(o))["containers"][0]["env"];
  // Five fixed variables plus mirror, manifest and CA make eight. This has to stop the test on a
  // mismatch, because the checks below index up to 7.
  ASSERT_EQ(env.size(), 8u);
  EXPECT_EQ(env[3]["value"], "a.internal,b.internal");
  EXPECT_EQ(env[5], (Object{{"name", "JELBO_AGENT_MIRROR"}, {"value", "https://mirror"}}));
  EXPECT_EQ(env[6], (Object{{"name", "JELBO_AGENT_MANIFEST_URL"}, {"value", "https://manifest"}}));
  EXPECT_EQ(env[7], (Object{{"name", "JELBO_GATEWAY_CA_FILE"},
                            {"value", "/var/run/jelbo/gateway-ca/ca.crt"}}));
}

TEST(AgentsRender, DefaultsAreFilledIntoTheOptions) {
  for (std::int64_t replicas : {0, -3, 4}) {
    Options o = base();
    o.SandboxReplicas = replicas;
    auto objs = *Render(o);
    // Zero and negative counts become 1, and a positive count is kept: 0 gives 1, -3 gives 1, 4
    // gives 4. The result must appear both in the options and in the Deployment.
    std::int64_t want = replicas > 0 ? replicas : 1;
    EXPECT_EQ(o.SandboxReplicas, want);
    EXPECT_EQ(find(objs, "Deployment", "jelbo-agent-sandbox")["spec"]["replicas"], want);
    EXPECT_EQ(o.PullPolicy, "IfNotPresent");
  }
  // Two equal option sets must end up with different worker tokens, which shows that the token is
  // generated for each render and is not a constant.
  Options a = base(), b = base();
  auto objsA = *Render(a);
  ASSERT_TRUE(Render(b));
  EXPECT_EQ(a.WorkerToken.size(), 40u);
  EXPECT_NE(a.WorkerToken, b.WorkerToken);
  // The cast is needed because std::isalnum is undefined for negative values, which a plain char
  // can hold.
  for (char c : a.WorkerToken) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  EXPECT_EQ(find(objsA, "Secret", "jelbo-agent-worker")["stringData"]["token"], a.WorkerToken);

  // Values that are already set must survive; only empty ones are filled in.
  Options kept = base();
  kept.WorkerToken = "keep-me";
  kept.PullPolicy = "Always";
  auto objs = *Render(kept);
  EXPECT_EQ(find(objs, "Secret", "jelbo-agent-worker")["stringData"]["token"], "keep-me");
  EXPECT_EQ(runtimePod(objs)["containers"][0]["imagePullPolicy"], "Always");
}

TEST(AgentsRender, SandboxPodAndNetworkPolicies) {
  Options o = base();
  o.RuntimeClass = "gvisor";
  o.SelfTestAdvisory = true;
  o.ExtraEgressCIDRs = {"10.1.0.0/16", "192.168.5.0/24"};
  auto objs = *Render(o);
  // Refers into objs, which is assigned again further down, so the checks on this pod have to come
  // before that.
  const Object& pod = find(objs, "Deployment", "jelbo-agent-sandbox")["spec"]["template"]["spec"];
  EXPECT_EQ(pod["runtimeClassName"], "gvisor");
  EXPECT_EQ(pod["hostNetwork"], false);
  EXPECT_EQ(pod["securityContext"]["runAsUser"], 10001);
  EXPECT_EQ(pod["containers"][0]["env"][1],
            (Object{{"name", "JELBO_SELFTEST_ADVISORY"}, {"value", "true"}}));
  EXPECT_EQ(pod["containers"][0]["volumeMounts"].back(),
            (Object{{"name", "worker-token"},
                    {"mountPath", "/var/run/jelbo/worker-token"},
                    {"readOnly", true}}));
  Options fresh = base();
  auto plain = *Render(fresh);
  EXPECT_FALSE(
      find(plain, "Deployment", "jelbo-agent-sandbox")["spec"]["template"]["spec"].contains(
          "runtimeClassName"));

  o = base();
  o.ExtraEgressCIDRs = {"10.1.0.0/16"};
  objs = *Render(o);
  // An empty podSelector selects every pod in the namespace. Listing both policy types without
  // rules denies all traffic, and the other two policies then open what is needed.
  EXPECT_EQ(find(objs, "NetworkPolicy", "jelbo-agent-default-deny")["spec"],
            Object::parse(R"({"podSelector":{},"policyTypes":["Ingress","Egress"]})"));
  const Object& sandbox = find(objs, "NetworkPolicy", "jelbo-agent-sandbox")["spec"];
  EXPECT_EQ(sandbox["ingress"], Object::array());
  EXPECT_EQ(sandbox["egress"][1], Object::parse(R"({
    "to":[{"namespaceSelector":{"matchLabels":{"kubernetes.io/metadata.name":"kube-system"}},
           "podSelector":{"matchLabels":{"k8s-app":"kube-dns"}}}],
    "ports":[{"protocol":"UDP","port":53},{"protocol":"TCP","port":53}]})"));
  const Object& runtime = find(objs, "NetworkPolicy", "jelbo-agent-runtime")["spec"];
  // Guards the indexing below. Rule 0 excludes the private ranges and rule 1 is the extra CIDR.
  ASSERT_EQ(runtime["egress"].size(), 3u);
  EXPECT_EQ(
      runtime["egress"][0]["to"][0]["ipBlock"]["except"],
      (Object{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10"}));
  EXPECT_EQ(runtime["egress"][1], Object::parse(R"({"to":[{"ipBlock":{"cidr":"10.1.0.0/16"}}]})"));
  EXPECT_EQ(
      runtime["ingress"][0]["from"][0]["podSelector"]["matchLabels"]["app.kubernetes.io/name"],
      "agent-sandbox");
}

// Each case breaks one rule of an otherwise valid set and expects the full message as well as the
// ErrInvalidOptions identity, so callers can rely on either.
TEST(AgentsRender, Validation) {
  struct Case {
    std::function<void(Options&)> set;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](Options& o) { o.GatewayURL.clear(); }, "the gateway URL is required"},
      {[](Options& o) { o.RuntimeToken.clear(); }, "the runtime token is required"},
      {[](Options& o) { o.SandboxImage.clear(); }, "the images are required"},
      {[](Options& o) { o.RuntimeImage.clear(); }, "the images are required"},
      {[](Options& o) {
         o.ModelKey = "k";
         o.ModelSecretName = "s";
       },
       "give a model key or the name of a Secret that holds it, not both"},
  };
  for (const auto& c : cases) {
    Options o = base();
    c.set(o);
    auto r = Render(o);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), "invalid agent install options: " + c.want);
    EXPECT_TRUE(core::is(r.error(), ErrInvalidOptions));
    EXPECT_TRUE(o.WorkerToken.empty());  // nothing is filled in before validation passes
  }
  // The placeholder set of `agents disable` is the full set.
  Options d = disableOptions();
  // One more than the 11 objects that default options give in the first test.
  EXPECT_EQ(Render(d)->size(), 12u);
}

// The inputs are chosen to break careless quoting: a multi-line certificate chain, a key with a
// colon, quotes and a hash, and a token made only of digits. Reading the text back must give equal
// objects in the same order.
TEST(AgentsRender, YamlKeepsEveryValueIntact) {
  Options o = base();
  o.GatewayCA =
      "-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\nBBB\n-----END CERTIFICATE-----\n";
  o.ModelKey = "key: with \"quotes\" # and a hash";
  o.PullPolicy = "Never";
  o.RuntimeToken = "123";
  auto objs = *Render(o);
  auto text = YAML(objs);
  ASSERT_TRUE(text);
  auto docs = testing::readYamlDocuments(*text);
  // Must stop the test on a mismatch, since the loop indexes both lists by the same counter.
  ASSERT_EQ(docs.size(), objs.size());
  for (size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(docs[i], objs[i]) << i;
  EXPECT_EQ(find(objs, "ConfigMap", "jelbo-gateway-ca")["data"]["ca.crt"], o.GatewayCA);
  EXPECT_NE(text->find("  ca.crt: |\n    -----BEGIN CERTIFICATE-----\n    AAA\n"),
            std::string::npos);
  // Without the quotes YAML would read 123 as a number, and a Secret's stringData takes only
  // strings. The same goes for "false" in the environment value checked next.
  EXPECT_NE(text->find("  token: \"123\"\n"), std::string::npos);
  EXPECT_NE(text->find("        - name: JELBO_SELFTEST_ADVISORY\n          value: \"false\"\n"),
            std::string::npos);
}

}  // namespace
}  // namespace jelbo::agentsinstall
