// Throwaway certificates for TLS tests: a CA made in memory and the server and client
// certificates it signs. Keys are ECDSA P-256; certificates are valid from an hour ago for a day.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace jelbo::testing {

struct CertKey {
  std::string certPem;
  std::string keyPem;
};

class TestCA {
 public:
  explicit TestCA(const std::string& commonName = "jelbo test CA");
  ~TestCA();
  TestCA(TestCA&&) noexcept;
  TestCA& operator=(TestCA&&) noexcept;

  const std::string& certPem() const;

  // A leaf certificate for `commonName`; the names become DNS or IP subject alternative names
  // (an entry that parses as an IPv4 address is an IP name).
  CertKey issueServer(const std::string& commonName, const std::vector<std::string>& names) const;
  CertKey issueClient(const std::string& commonName) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace jelbo::testing
