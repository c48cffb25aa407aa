// Credential plugins: run the kubeconfig's exec command, read the ExecCredential it prints, and
// keep the credential until it expires.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "kube/config.hpp"

namespace jelbo::sys {
class ProcessRunner;
}

namespace jelbo::kube {

struct ExecCredential {
  std::string token;
  std::string clientCertificateData;  // PEM
  std::string clientKeyData;          // PEM
  std::optional<std::chrono::system_clock::time_point> expirationTimestamp;
};

// Parses an RFC 3339 time such as 2024-05-01T10:00:00Z or 2024-05-01T12:00:00.5+02:00.
core::Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

// The text the plugin receives in KUBERNETES_EXEC_INFO.
std::string execInfo(const ExecConfig& exec, const RestConfig& cluster);

// Parses the plugin's standard output for the API version it was asked for.
core::Result<ExecCredential> parseExecCredential(std::string_view out,
                                                 const std::string& apiVersion);

class ExecProvider {
 public:
  ExecProvider(RestConfig cluster, std::shared_ptr<sys::ProcessRunner> runner,
               std::function<std::chrono::system_clock::time_point()> now);
  // The cached credential while it has not expired, else a fresh one from the plugin.
  core::Result<ExecCredential> get(const core::Context& ctx);
  // Forgets the cached credential (the server refused it).
  void invalidate();

 private:
  core::Result<ExecCredential> run(const core::Context& ctx);

  RestConfig cluster_;
  ExecConfig exec_;
  std::shared_ptr<sys::ProcessRunner> runner_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::mutex mu_;
  std::optional<ExecCredential> cached_;
};

}  // namespace jelbo::kube
