#ifdef _WIN32

#include "sys/truststore.hpp"
#include "sys/win.hpp"
// After windows.h.
#include <wincrypt.h>

namespace jelbo::sys {

std::vector<std::string> systemRootCertificates() {
  std::vector<std::string> certs;
  // The user's root store also shows the machine's roots.
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return certs;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (cert->dwCertEncodingType != X509_ASN_ENCODING) continue;
    certs.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  ::CertCloseStore(store, 0);
  return certs;
}

}  // namespace jelbo::sys

#endif  // _WIN32
