// The system store's root certificates: Windows keeps them in a store of its own, which the HTTP
// client trusts when no bundle file is named; elsewhere they are files.
#include <gtest/gtest.h>

#include "sys/truststore.hpp"

namespace jelbo::sys {
namespace {

#ifdef _WIN32
TEST(TrustStore, RootsComeFromTheSystemStoreAsCertificates) {
  auto roots = systemRootCertificates();
  // Every Windows keeps some roots; wine shows its host's.
  ASSERT_FALSE(roots.empty());
  for (const std::string& der : roots) {
    // A DER certificate is one SEQUENCE with a long-form length.
    ASSERT_GE(der.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);
    EXPECT_EQ(static_cast<unsigned char>(der[1]) & 0x80, 0x80);
  }
}
#else
TEST(TrustStore, ElsewhereTheRootsAreFilesTheClientFinds) {
  EXPECT_TRUE(systemRootCertificates().empty());
}
#endif

}  // namespace
}  // namespace jelbo::sys
