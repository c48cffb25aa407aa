/*
 * Checks how Apply and Delete walk a rendered object list against a fake client that logs calls,
 * stores objects and fails on request. Apply goes from the front and stops at the first failure;
 * Delete goes from the back and accepts objects that are already gone. Expectations for both
 * directions come from one list, kApplyOrder, so that list has to match what Render returns for
 * the options in objects().
 */
#include <gtest/gtest.h>

#include "install/install.hpp"
#include "kube/fake_client.hpp"

namespace jelbo::install {
namespace {

using testing::FakeKubeClient;

// NoCutover drops the cutover ClusterRole and its binding, which leaves the nine objects that
// kApplyOrder names.
kube::ObjectList objects() {
  Options o;
  o.GatewayURL = "https://gw";
  o.Image = "img";
  o.NoCutover = true;
  return *Render(o);
}

// Each entry is verb, resource and namespace/name. Cluster-scoped objects have an empty namespace,
// so their address starts with the slash.
const std::vector<std::string> kApplyOrder = {
    "APPLY namespaces /jelbo-system",
    "APPLY serviceaccounts jelbo-system/jelbo-operator",
    "APPLY clusterroles /jelbo-operator",
    "APPLY clusterroles /jelbo-preview-deployer",
    "APPLY clusterrolebindings /jelbo-operator",
    "APPLY roles jelbo-system/jelbo-operator",
    "APPLY rolebindings jelbo-system/jelbo-operator",
    "APPLY secrets jelbo-system/jelbo-operator-join",
    "APPLY deployments jelbo-system/jelbo-operator",
};

TEST(InstallApply, WalksForwardWithTheFieldManagerAndForce) {
  FakeKubeClient client;
  ASSERT_TRUE(Apply({}, client, objects()));
  EXPECT_EQ(client.calls, kApplyOrder);
  EXPECT_EQ(client.lastApplyOptions.fieldManager, "jelbo-cli");
  EXPECT_TRUE(client.lastApplyOptions.force);
  // The body is the whole object as JSON.
  EXPECT_EQ(client.objects.at({"deployments", "jelbo-system", "jelbo-operator"}), objects().back());
}

TEST(InstallApply, StopsAtTheFirstFailureAndKeepsWhatCameBefore) {
  FakeKubeClient client;
  client.failures.emplace("APPLY clusterrolebindings /jelbo-operator",
                          core::Error("clusterrolebindings is forbidden"));
  auto st = Apply({}, client, objects());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "apply ClusterRoleBinding/jelbo-operator: clusterrolebindings is forbidden");
  // The refused call is logged as well: four successes plus the failing binding make five calls
  // but four stored objects.
  EXPECT_EQ(client.calls, std::vector<std::string>(kApplyOrder.begin(), kApplyOrder.begin() + 5));
  EXPECT_EQ(client.objects.size(), 4u);

  // A rerun applies the whole list again.
  client.failures.clear();
  client.calls.clear();
  ASSERT_TRUE(Apply({}, client, objects()));
  EXPECT_EQ(client.calls, kApplyOrder);
}

TEST(InstallApply, UnknownKindsAndUnencodableObjectsSendNothing) {
  FakeKubeClient client;
  kube::ObjectList list = {{{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", "p"}}}}};
  auto st = Apply({}, client, list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "not a kind the install manages: Pod");
  EXPECT_TRUE(core::is(st.error(), ErrUnknownKind));
  EXPECT_FALSE(Delete({}, client, list));
  EXPECT_TRUE(client.calls.empty());

  // Secret is a known kind, so this object passes the kind check and fails at encoding: the byte
  // 0xff cannot occur in UTF-8.
  list = {{{"apiVersion", "v1"},
           {"kind", "Secret"},
           {"metadata", {{"name", "s"}}},
           {"stringData", {{"k", "\xff"}}}}};
  st = Apply({}, client, list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "encode Secret/s: invalid UTF-8 in a string");
  EXPECT_TRUE(client.calls.empty());
}

TEST(InstallDelete, WalksBackwardAndToleratesAbsentObjects) {
  FakeKubeClient client;
  ASSERT_TRUE(Apply({}, client, objects()));
  client.objects.erase({"secrets", "jelbo-system", "jelbo-operator-join"});
  client.calls.clear();
  ASSERT_TRUE(Delete({}, client, objects()));
  // "APPLY" has five characters, so substr(5) keeps the space and address, and "APPLY roles x"
  // becomes "DELETE roles x".
  std::vector<std::string> want;
  for (auto it = kApplyOrder.rbegin(); it != kApplyOrder.rend(); ++it)
    want.push_back("DELETE" + it->substr(5));
  EXPECT_EQ(client.calls, want);
  EXPECT_TRUE(client.objects.empty());

  // Everything absent: still a success.
  ASSERT_TRUE(Delete({}, client, objects()));

  client.failures.emplace("DELETE roles jelbo-system/jelbo-operator",
                          core::Error("roles is forbidden"));
  client.calls.clear();
  auto st = Delete({}, client, objects());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "delete Role/jelbo-operator: roles is forbidden");
  // Backward, the walk reaches deployments, secrets, rolebindings and then the failing roles,
  // hence four calls.
  EXPECT_EQ(client.calls.size(), 4u);
}

}  // namespace
}  // namespace jelbo::install
