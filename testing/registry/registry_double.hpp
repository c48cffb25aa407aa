// A container registry on 127.0.0.1 speaking the distribution API from its wire format:
// manifests and blobs by tag and digest, uploads (monolithic, chunked, cross-repository mounts),
// and the referrers listing (which can be switched off to look like a registry without it).
// Authentication: none, basic, or bearer tokens from its own token endpoint. Faults on demand:
// blobs served with other bytes, blobs redirected to a storage server on another host name.
// Every request is recorded.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace jelbo::testing {

class RegistryDouble {
 public:
  enum class Auth { None, Basic, Bearer };
  struct Config {
    Auth auth = Auth::None;
    std::string user = "reg-user";
    std::string password = "reg-secret";
    // Bearer: tokens for pulling are handed out without a login too.
    bool anonymousPull = false;
    bool referrersApi = true;
    bool mounts = true;
  };
  struct Request {
    std::string method;
    std::string path;
    std::string query;
    std::string authorization;
    std::string contentRange;
    std::size_t bodySize = 0;
  };

  explicit RegistryDouble(Config config);
  RegistryDouble() : RegistryDouble(Config{}) {}
  ~RegistryDouble();
  RegistryDouble(const RegistryDouble&) = delete;
  RegistryDouble& operator=(const RegistryDouble&) = delete;

  // "127.0.0.1:<port>", the registry part of references.
  std::string host() const;

  // Stores content directly; both return the "sha256:<hex>" digest.
  std::string addBlob(const std::string& repo, const std::string& bytes);
  std::string addManifest(const std::string& repo, const std::string& tag,
                          const std::string& mediaType, const std::string& bytes);
  bool hasBlob(const std::string& repo, const std::string& digest) const;
  // The stored manifest bytes under a tag or digest.
  std::optional<std::string> manifest(const std::string& repo, const std::string& ref) const;

  // Serves `bytes` for this blob (in every repository) instead of what is stored.
  void corruptBlob(const std::string& digest, const std::string& bytes);
  // Answers blob downloads with a redirect to a storage server reached as "localhost".
  void redirectBlobs(bool on);
  // Refuses uploads that are not chunked (a PUT carrying the bytes).
  void requireChunks(bool on);
  // The next `times` requests whose method is `method` answer `status` with an error body.
  void failNext(const std::string& method, int status, int times = 1);

  std::vector<Request> requests() const;
  // Requests the storage server received (after a redirect).
  std::vector<Request> storageRequests() const;
  // The scope parameters of every token request.
  std::vector<std::string> tokenScopes() const;
  void clearRequests();

  static std::string sha256(const std::string& bytes);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<httplib::Server> server_, storage_;
  std::thread thread_, storageThread_;
  int port_ = 0, storagePort_ = 0;
};

}  // namespace jelbo::testing
