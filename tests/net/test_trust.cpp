/*
 * Checks how CA certificates are located from an environment map: findCaBundle yields one file
 * path, findCaDirs a list of directories. The test builds a temporary directory with one file in
 * it, then points the variables at good, missing and wrong-typed paths.
 */
#include "net/trust.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace jelbo::net {
namespace {

TEST(Trust, FindsTheBundleTheEnvironmentNamesElseTheSystemOne) {
  auto dir = std::filesystem::temp_directory_path() / ("net-trust-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The content is no certificate: the lookup goes by the path alone.
  std::ofstream(dir / "ca.pem") << "x";

  EXPECT_EQ(findCaBundle(core::mapEnv({{"SSL_CERT_FILE", (dir / "ca.pem").string()}})),
            (dir / "ca.pem").string());
  if (!std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt")) {
    // GTEST_SKIP returns from the test, so the directory must go first.
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no Debian CA bundle here";
  }
  // A missing or directory SSL_CERT_FILE falls back to the distribution's bundle.
  EXPECT_EQ(findCaBundle(core::mapEnv({{"SSL_CERT_FILE", (dir / "missing.pem").string()}})),
            "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(findCaBundle(core::mapEnv({{"SSL_CERT_FILE", dir.string()}})),
            "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(findCaBundle(core::mapEnv({})), "/etc/ssl/certs/ca-certificates.crt");

  // Of the three colon-separated entries only the existing directory stays.
  EXPECT_EQ(findCaDirs(core::mapEnv(
                {{"SSL_CERT_DIR", dir.string() + ":/nonexistent:" + (dir / "ca.pem").string()}})),
            std::vector<std::string>{dir.string()});
  EXPECT_TRUE(findCaDirs(core::mapEnv({})).empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace jelbo::net
