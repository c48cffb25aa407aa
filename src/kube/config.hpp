// Kubeconfig files and the client configuration resolved from them: the loading rules
// (KUBECONFIG's list of files merged in order, else ~/.kube/config, or one explicit file), the
// context override, and the in-cluster configuration of a pod as the fallback.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.hpp"
#include "core/error.hpp"

namespace jelbo::kube {

// No kubeconfig gave a usable context and the process does not run inside a pod.
inline const core::Sentinel ErrEmptyConfig{
    "no configuration has been provided: set KUBECONFIG, pass --kubeconfig, or create "
    "~/.kube/config"};

struct ExecEnvVar {
  std::string name;
  std::string value;
};

// A credential plugin: a program that prints an ExecCredential.
struct ExecConfig {
  std::string command;  // a bare name is looked up on PATH; a relative path is relative to the file
  std::vector<std::string> args;
  std::vector<ExecEnvVar> env;
  std::string apiVersion;  // client.authentication.k8s.io/v1 or v1beta1
  std::string installHint;
  bool provideClusterInfo = false;
  std::string interactiveMode;  // Never, IfAvailable, Always (empty: IfAvailable)
};

struct ClusterEntry {
  std::string server;
  std::string certificateAuthority;      // file path, made absolute
  std::string certificateAuthorityData;  // PEM bytes (decoded from base64)
  bool insecureSkipTLSVerify = false;
  std::string tlsServerName;
  std::string proxyURL;
};

struct AuthInfoEntry {
  std::string clientCertificate;  // file paths, made absolute
  std::string clientKey;
  std::string clientCertificateData;  // PEM bytes
  std::string clientKeyData;
  std::string token;
  std::string tokenFile;
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
  std::string authProvider;  // name of a legacy auth provider, which is not supported
};

struct ContextEntry {
  std::string cluster;
  std::string user;
  std::string namespace_;
};

// One kubeconfig, or several merged.
struct Config {
  std::string currentContext;
  std::map<std::string, ClusterEntry> clusters;
  std::map<std::string, AuthInfoEntry> users;
  std::map<std::string, ContextEntry> contexts;
  bool empty() const { return clusters.empty() && users.empty() && contexts.empty(); }
};

// Everything needed to reach one API server. File references are kept as paths here and read
// when a client is made from it.
struct RestConfig {
  std::string host;  // scheme, host, port and an optional path prefix, without a trailing "/"
  std::string caFile;
  std::string caData;
  bool insecureSkipTLSVerify = false;
  std::string tlsServerName;
  std::string certFile;
  std::string certData;
  std::string keyFile;
  std::string keyData;
  std::string bearerToken;
  std::string bearerTokenFile;  // read again by the client, which prefers it over bearerToken
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
  std::string proxyURL;
  bool inCluster = false;
  std::string contextName;
};

// The same shape as the environment lookups elsewhere: a value, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// This process's environment.
std::optional<std::string> processEnv(const std::string& name);

struct LoadOptions {
  // One kubeconfig file read alone; empty means the loading rules. A value equal to KUBECONFIG
  // that lists several files is taken as that list (a command's default is the raw variable).
  std::string explicitPath;
  std::string context;  // overrides the current context when non-empty
  EnvLookup getenv = processEnv;
  std::string home;  // the user's home; empty means $HOME
  // Where the pod's service-account files and the root of the file system are; tests point it
  // at a temporary directory.
  std::string inClusterRoot = "/";
};

// Parses one kubeconfig text; relative paths are resolved against `baseDir`.
core::Result<Config> parseConfig(std::string_view text, const std::string& baseDir);

// Loads and merges the files the options name: for each name the first file that sets it wins,
// and the current context comes from the first file that sets one.
core::Result<Config> loadConfig(const LoadOptions& opts);

// The client configuration of the selected context, or the in-cluster configuration when no
// kubeconfig gave one and the process runs in a pod. Errors are not prefixed.
core::Result<RestConfig> loadRestConfig(const LoadOptions& opts);

// The in-cluster configuration under `root`, or ErrEmptyConfig when the process is not in a pod.
core::Result<RestConfig> inClusterConfig(const EnvLookup& getenv, const std::string& root);

using core::decodeBase64;
using core::encodeBase64;

}  // namespace jelbo::kube
