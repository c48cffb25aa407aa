// jelbo-kube-double: the Kubernetes API double as a program, for the demo and for tests that
// drive the built executables. It listens on 127.0.0.1, writes a kubeconfig that reaches it with
// a client certificate, and serves until SIGINT or SIGTERM.
//
//   jelbo-kube-double --kubeconfig FILE [--log]
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "kube/kube_double.hpp"

namespace {

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

int usage(std::string_view why) {
  std::fprintf(stderr,
               "jelbo-kube-double: %.*s\nusage: jelbo-kube-double --kubeconfig FILE [--log]\n",
               static_cast<int>(why.size()), why.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  bool log = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--kubeconfig" && i + 1 < argc) {
      path = argv[++i];
    } else if (arg == "--log") {
      log = true;
    } else if (arg == "--help" || arg == "-h") {
      usage("a stand-in for a Kubernetes API server");
      return 0;
    } else {
      return usage("unknown argument " + std::string(arg));
    }
  }
  if (path.empty()) return usage("--kubeconfig is required");

  // Signals are taken by sigwait below; the server thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  jelbo::testing::KubeApiDouble api;
  auto cert = api.clientCert();
  std::string config =
      "apiVersion: v1\nkind: Config\ncurrent-context: double\n"
      "clusters:\n- name: double\n  cluster:\n    server: " +
      api.url() + "\n    certificate-authority-data: " + base64(api.caPem()) +
      "\n"
      "contexts:\n- name: double\n  context:\n    cluster: double\n    user: admin\n"
      "users:\n- name: admin\n  user:\n    client-certificate-data: " +
      base64(cert.certPem) + "\n    client-key-data: " + base64(cert.keyPem) + "\n";
  // The file holds a private key: written private, then moved into place whole.
  std::string tmp = path + ".tmp";
  {
    ::umask(077);
    std::ofstream out(tmp, std::ios::trunc);
    out << config;
    if (!out.flush()) return usage("cannot write " + tmp);
  }
  ::chmod(tmp.c_str(), 0600);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return usage("cannot write " + path);
  std::fprintf(stderr, "kube-double: serving %s; kubeconfig in %s\n", api.url().c_str(),
               path.c_str());

  int sig = 0;
  sigwait(&stopSignals, &sig);
  if (log)
    for (const auto& r : api.requests())
      std::fprintf(stderr, "kube-double: %s %s -> %d\n", r.method.c_str(), r.path.c_str(),
                   r.status);
  std::fprintf(stderr, "kube-double: stopping on signal %d with %zu objects\n", sig,
               api.objectCount());
  return 0;
}
