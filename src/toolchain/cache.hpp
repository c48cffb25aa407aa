// A download cache of agent software named by the signed manifest: every file checked against
// its size and digest before it gets its final name.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agentmanifest/manifest.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "net/http.hpp"

namespace jelbo::toolchain {

// What Open reports for a name outside the cache, and (wrapped) for a file that is not there.
inline const core::Sentinel ErrNotExist{"file does not exist"};

class Cache {
 public:
  std::string Dir;
  std::shared_ptr<net::HttpClient> HTTP;
  std::string Mirror;
  const core::Logger* Log = nullptr;

  core::Status Fetch(const core::Context& ctx, const std::string& agent, const std::string& version,
                     const agentmanifest::Package& pkg);
  // An open cached file (read-only); "file does not exist" for names outside the cache.
  core::Result<std::unique_ptr<std::FILE, int (*)(std::FILE*)>> Open(std::string_view agent,
                                                                     std::string_view version,
                                                                     std::string_view sha256) const;

 private:
  core::Status download(const core::Context& ctx, net::HttpClient& http,
                        const agentmanifest::Artifact& a, const std::string& final) const;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace jelbo::toolchain
