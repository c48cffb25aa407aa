/*
 * Finds the CA certificates to verify TLS peers against, looking at the environment first and, for
 * the bundle, then at fixed system locations in order. Only existence and file kind are checked;
 * no certificate is read.
 */
#include "net/trust.hpp"

#include <filesystem>
#include <system_error>

#include "core/fspath.hpp"
#include "core/strings.hpp"
#include "sys/paths.hpp"

namespace jelbo::net {

namespace {

bool isFile(const std::string& path) {
  // The error_code overload makes a missing or unreadable path yield false instead of throwing.
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(core::fsPath(path), ec);
}

bool isDir(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(core::fsPath(path), ec);
}

}  // namespace

std::string findCaBundle(const core::Env& env) {
  std::string fromEnv = core::getenvOr(env, "SSL_CERT_FILE");
  if (isFile(fromEnv)) return fromEnv;
  // Debian and Ubuntu, Fedora and RHEL, openSUSE, the extracted RHEL form, Alpine and macOS.
  for (const char* path :
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "/etc/ssl/cert.pem"}) {
    if (isFile(path)) return path;
  }
  return {};
}

std::vector<std::string> findCaDirs(const core::Env& env) {
  std::vector<std::string> dirs;
  // isDir drops empty entries as well as missing directories.
  for (const std::string& dir :
       core::split(core::getenvOr(env, "SSL_CERT_DIR"), sys::kPathListSeparator))
    if (isDir(dir)) dirs.push_back(dir);
  return dirs;
}

}  // namespace jelbo::net
