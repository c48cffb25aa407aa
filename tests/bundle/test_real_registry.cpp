// A bundle made from a real registry, read by another OCI tool, and loaded back into the registry.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "bundle/release_fixture.hpp"
#include "engine/engines_env.hpp"

namespace jelbo::bundle {
namespace {

std::string sh(const std::string& cmd, int* code = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  if (code) *code = WEXITSTATUS(st);
  return out;
}

TEST(RealRegistry, CreateReadAndPush) {
  std::string host = jelbo::testing::enginesEnv()["JELBO_TEST_REGISTRY"];
  if (host.empty()) GTEST_SKIP() << "no test registry on this machine";
  RegistryOptions opts;
  opts.plainHttp = true;
  opts.env = [](const std::string&) { return std::optional<std::string>(); };
  auto reg = openRegistry(opts);
  if (!reg) GTEST_SKIP() << reg.error().text();

  std::string ns = host + "/bundle-test-" + std::to_string(std::random_device()());
  int code = 0;
  std::string out =
      sh("skopeo copy --all --src-tls-verify=false --dest-tls-verify=false docker://" + host +
             "/jelbo/busybox:test docker://" + ns + "/src/jelbo-server:1.4.0",
         &code);
  if (code != 0) GTEST_SKIP() << "cannot seed the registry: " << out;

  auto comps = ReleaseComponents(ns + "/src", "1.4.0", "");
  ASSERT_TRUE(comps);
  comps->resize(1);
  testing::BundleDir dir;
  std::string path = dir.file("b.tar");
  std::ostringstream progress;
  auto p = plainProgress(progress);
  auto m = testing::createFile(path, "1.4.0", *comps, **reg, p.get());
  ASSERT_TRUE(m) << m.error().text();
  std::string digest = m->components[0].digest;

  // The archive is an OCI layout that another tool reads by the component's name.
  out = sh("skopeo inspect --raw oci-archive:" + path + ":jelbo/jelbo-server:1.4.0", &code);
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(sha256Hex(out), digest);

  auto a = Archive::Open(path);
  ASSERT_TRUE(a) << a.error().text();
  auto pushed = Push(core::Context(), **a, ns + "/private/", **reg, p.get());
  ASSERT_TRUE(pushed) << pushed.error().text();
  out = sh("skopeo inspect --raw --tls-verify=false docker://" + ns +
               "/private/jelbo/jelbo-server:1.4.0",
           &code);
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(sha256Hex(out), digest);
  // Every platform's image came along.
  out = sh("skopeo copy --all --src-tls-verify=false docker://" + ns +
               "/private/jelbo/jelbo-server:1.4.0 oci:" + dir.file("layout") + ":x",
           &code);
  EXPECT_EQ(code, 0) << out;
}

}  // namespace
}  // namespace jelbo::bundle
