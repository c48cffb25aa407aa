// Command tests that reach a cluster: the Kubernetes API double over HTTPS, kubeconfig files
// for it, and a stand-in for the client factory.
#pragma once

#include <sys/stat.h>

#include <fstream>

#include "cmd/kubehook.hpp"
#include "harness.hpp"
#include "kube/kube_double.hpp"

namespace jelbo::cmd::testing {

class KubeCommandTest : public CommandTest {
 protected:
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::string path = files.file(name);
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // A kubeconfig whose one context reaches the double as `user` (the YAML of the user's
  // fields, indented by four).
  std::string kubeconfig(const std::string& user, const std::string& name = "kubeconfig") {
    std::string ca = write("ca.pem", api.caPem());
    return write(name,
                 "apiVersion: v1\nkind: Config\ncurrent-context: test\n"
                 "clusters:\n- name: double\n  cluster:\n    server: " +
                     api.url() + "\n    certificate-authority: " + ca +
                     "\n"
                     "contexts:\n- name: test\n  context:\n    cluster: double\n    user: me\n"
                     "users:\n- name: me\n  user:\n" +
                     user);
  }

  // A kubeconfig that signs in with the double's client certificate.
  std::string certKubeconfig() {
    auto cert = api.clientCert();
    return kubeconfig("    client-certificate: " + write("client.pem", cert.certPem) +
                      "\n    client-key: " + write("client-key.pem", cert.keyPem) + "\n");
  }

  // Makes any attempt to build a Kubernetes client fail the test.
  void forbidKube() {
    kubeFactory = [](const std::string&,
                     const std::string&) -> core::Result<std::shared_ptr<kube::Client>> {
      ADD_FAILURE() << "a Kubernetes client was built";
      return core::fail(core::Error("no cluster in this test"));
    };
  }

  // A command refused on its flags or sign-in: exit 1, an error starting with `err`.
  struct Refusal {
    std::vector<std::string> args;
    bool token;  // signed in
    std::string err;
  };

  // Runs every refused command and checks that none of them sent a request anywhere.
  void expectRefusedBeforeAnyRequest(const std::vector<Refusal>& cases,
                                     const std::map<std::string, std::string>& env = {}) {
    forbidKube();
    for (const auto& c : cases) {
      auto e = env;
      if (c.token) e.merge(signedIn());
      auto o = run(c.args, e);
      EXPECT_EQ(o.code, 1) << c.args.back();
      EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
      EXPECT_EQ(o.out, "");
    }
    EXPECT_TRUE(platform.requests().empty());
    EXPECT_TRUE(api.requests().empty());
  }

  // Signed in, with KUBECONFIG pointing at `path`.
  std::map<std::string, std::string> withKube(const std::string& path) {
    auto env = signedIn();
    env["KUBECONFIG"] = path;
    return env;
  }

  jelbo::testing::KubeApiDouble api;
  jelbo::testing::TempDir files;
};

}  // namespace jelbo::cmd::testing
