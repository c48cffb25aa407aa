// The platform API client: one request method and the typed operations built on it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "net/http.hpp"

namespace jelbo::api {

// Where the platform serves its downloads: the Linux builds below "/cli", the agent manifest
// below "/agents".
inline constexpr const char* kDownloadBase = "https://downloads.jelbo.dev";

inline const core::Sentinel ErrAPI{"jelbo API error"};
inline const core::Sentinel ErrAPIURLNotSet{"the API URL is not set (--api or JELBO_API_URL)"};

// The platform refused: every answer with status 400 or more. Errors carrying it match ErrAPI.
struct APIError {
  int Status = 0;
  std::string Code;
  std::string Message;

  std::string text() const;
  core::Error toError() const;
};

class Client {
 public:
  std::string BaseURL;                    // ends in "/api/v1"; empty means not configured
  std::string Token;                      // empty: no Authorization header
  std::shared_ptr<net::HttpClient> HTTP;  // absent: a fresh client, 30-second limit per request

  // Sends one request. `input` (when given) goes as JSON; `output` (when given) is filled from
  // the JSON answer. `path` starts with "/" and carries any encoded query.
  core::Status do_(const core::Context& ctx, std::string_view method, std::string_view path,
                   const core::Json* input, core::Json* output) const;

  // Typed form: decodes the answer into T.
  template <class T>
  core::Result<T> get(const core::Context& ctx, std::string_view path) const {
    core::Json out;
    TRY(do_(ctx, "GET", path, nullptr, &out));
    return decode<T>(out);
  }
  template <class T>
  static core::Result<T> decode(const core::Json& j) {
    try {
      return j.get<T>();
    } catch (const std::exception& e) {
      return core::fail(core::wrap(core::Error(core::jsonErrorText(e)), "decode response"));
    }
  }

  // The WebSocket address of a stream path handed out by the server.
  core::Result<std::string> StreamURL(std::string_view path) const;
  // Authorization for the stream dial, or nothing without a token.
  net::Headers Header() const;

  core::Result<std::string> GetHealth(const core::Context& ctx) const;
  core::Result<PermissionCheck> CheckPermission(const core::Context& ctx,
                                                const std::string& permission,
                                                const std::optional<ScopeRef>& scope) const;
  core::Result<Me> GetMe(const core::Context& ctx) const;
  core::Result<std::vector<ClusterDetail>> ListClusters(const core::Context& ctx) const;
  core::Result<ClusterDetail> GetCluster(const core::Context& ctx, const std::string& id) const;
  core::Result<Cluster> CreateCluster(const core::Context& ctx, const ClusterInput& in) const;
  core::Result<JoinToken> CreateJoinToken(const core::Context& ctx,
                                          const std::string& clusterID) const;
  core::Status RevokeCredentials(const core::Context& ctx, const std::string& clusterID) const;
  core::Status RevokeToken(const core::Context& ctx, const std::string& tokenID) const;
  core::Result<AgentRuntimeToken> CreateAgentRuntimeToken(const core::Context& ctx,
                                                          const std::string& clusterID) const;
  core::Result<std::vector<AgentRuntime>> ListAgentRuntimes(const core::Context& ctx,
                                                            const std::string& clusterID) const;
  core::Status RevokeAgentRuntimes(const core::Context& ctx, const std::string& clusterID) const;
  core::Result<ClusterSettings> GetClusterSettings(const core::Context& ctx,
                                                   const std::string& clusterID) const;
  core::Status UpdateClusterSettings(const core::Context& ctx, const std::string& clusterID,
                                     const ClusterSettings& settings) const;
  // The first item whose id, or failing that whose name, equals `nameOrID`; nothing if none.
  core::Result<std::optional<Deployment>> FindDeployment(const core::Context& ctx,
                                                         const std::string& nameOrID) const;
  core::Result<std::vector<DeploymentRef>> ListDeployments(const core::Context& ctx) const;
  core::Result<std::vector<Pod>> ListPods(const core::Context& ctx,
                                          const std::string& deploymentID) const;
  core::Result<ExecTicket> CreateExecSession(const core::Context& ctx,
                                             const std::string& deploymentID,
                                             const std::string& clusterID, const std::string& pod,
                                             const ExecInput& input) const;
  core::Result<ImportScan> GetImportScan(const core::Context& ctx,
                                         const std::string& clusterID) const;
  core::Result<ImportScan> RequestImportScan(const core::Context& ctx,
                                             const std::string& clusterID) const;
  core::Result<std::vector<ImportCandidate>> ListImportCandidates(const core::Context& ctx,
                                                                  const std::string& clusterID,
                                                                  const std::string& tool) const;
  core::Result<std::vector<ImportLink>> SetImportLink(const core::Context& ctx,
                                                      const std::string& clusterID,
                                                      const std::string& destination,
                                                      const std::string& spokeClusterID) const;
  core::Result<std::vector<ImportLink>> DeleteImportLink(const core::Context& ctx,
                                                         const std::string& clusterID,
                                                         const std::string& destination) const;
  core::Result<TestRun> GetTestRun(const core::Context& ctx, const std::string& runID) const;
  core::Result<std::vector<TestRun>> ListTestRuns(const core::Context& ctx, int limit) const;
  core::Result<std::vector<TestPreset>> ListTestPresets(const core::Context& ctx) const;
  core::Status PutTestPreset(const core::Context& ctx, const std::string& key,
                             const core::Json& definition, bool dryRun) const;
  core::Status DeleteTestPreset(const core::Context& ctx, const std::string& key) const;
  core::Result<TestWorkerGroup> CreateTestWorkerGroup(const core::Context& ctx,
                                                      const std::string& name,
                                                      const std::string& description) const;
  core::Result<TestWorkerWithToken> CreateTestWorker(const core::Context& ctx,
                                                     const std::string& groupID,
                                                     const std::string& name,
                                                     const std::string& description, int slots,
                                                     const Labels& labels) const;
  core::Result<TestWorkerWithToken> RotateTestWorkerToken(const core::Context& ctx,
                                                          const std::string& workerID) const;
  core::Result<TestWorker> UpdateTestWorker(const core::Context& ctx, const std::string& workerID,
                                            const core::Json& changes) const;
  core::Status DeleteTestWorker(const core::Context& ctx, const std::string& workerID) const;
  core::Result<TestWorkerList> ListTestWorkers(const core::Context& ctx) const;
  core::Result<TestRunsStarted> StartTestRuns(const core::Context& ctx,
                                              const TestRunInput& input) const;
  core::Result<std::vector<TestSuiteRef>> GetTestWorkspace(const core::Context& ctx) const;

 private:
  // Fetches every page of a paged list at `path` (which has no query), with `query` the fixed
  // part of each page's query.
  template <class T>
  core::Result<std::vector<T>> listAll(
      const core::Context& ctx, const std::string& path,
      const std::vector<std::pair<std::string, std::string>>& query) const;
  template <class T>
  core::Result<std::vector<T>> items(const core::Context& ctx, const std::string& path) const;
};

}  // namespace jelbo::api
