// A stand-in for a Kubernetes API server, served over HTTPS on 127.0.0.1 for tests.
//
// It authenticates by client certificate (signed by its own CA, with the expected common name)
// or by bearer token, keeps objects in memory by group, version, resource, namespace and name,
// and answers GET, DELETE and server-side apply (PATCH application/apply-patch+yaml) the way the
// real server does for the resources it knows, with Status objects for failures. It is written
// from the REST conventions with plain JSON values, independently of the client under test.
// Every method may be called from any thread while it runs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kube/pki.hpp"

namespace jelbo::testing {

// One request as it reached the double.
struct KubeRequest {
  std::string method;
  std::string path;   // as sent, still percent-encoded, without the query
  std::string query;  // raw, without "?"
  std::string contentType;
  std::string authorization;  // the Authorization header as sent, or empty
  std::string clientCN;       // common name of the verified client certificate, or empty
  std::string serverName;     // the TLS server name the client asked for, or empty
  std::string body;
  int status = 0;
};

// A scripted failure for requests whose method matches (empty: any) and whose path starts with
// `pathPrefix`.
struct KubeFault {
  std::string method;
  std::string pathPrefix;
  int status = 0;  // 0: no refusal, only the delay
  std::string reason = "Forbidden";
  std::string message = "refused by the test";
  std::chrono::milliseconds delay{0};
  int count = -1;  // how many requests it applies to; -1: all
  int after = 0;   // how many matching requests it lets through first
};

class KubeApiDouble {
 public:
  struct Config {
    std::string token = "kube-test-token";  // accepted bearer token
    std::string clientCN = "jelbo-admin";   // accepted client certificate common name
    // Names in the server certificate; the default suits https://127.0.0.1.
    std::vector<std::string> serverNames = {"127.0.0.1", "localhost"};
  };

  KubeApiDouble();
  explicit KubeApiDouble(Config cfg);
  ~KubeApiDouble();
  KubeApiDouble(const KubeApiDouble&) = delete;
  KubeApiDouble& operator=(const KubeApiDouble&) = delete;

  std::string url() const;  // https://127.0.0.1:<port>
  int port() const;
  const std::string& caPem() const;
  const TestCA& ca() const;
  // A client certificate the double accepts.
  CertKey clientCert() const;
  const std::string& token() const;
  void addToken(std::string token);

  // Stored objects. `group` is empty for the core group.
  std::optional<nlohmann::json> object(std::string_view group, std::string_view resource,
                                       std::string_view ns, std::string_view name) const;
  // Puts an object as if another client had made it (its namespace need not exist).
  void seed(std::string_view group, std::string_view resource, nlohmann::json obj);
  std::size_t objectCount() const;
  // "resource/namespace/name" of every stored object, sorted.
  std::vector<std::string> objectKeys() const;

  void addFault(KubeFault f);
  void clearFaults();

  std::vector<KubeRequest> requests() const;
  void clearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace jelbo::testing
