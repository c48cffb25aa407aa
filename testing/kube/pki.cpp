/*
 * Issues short-lived P-256 certificates for tests from a self-signed CA held in memory. The TestCA
 * constructor makes the CA's key and certificate once and caches the PEM text. Each issue call
 * then creates a fresh leaf key, names the CA as issuer, adds extensions and signs as the last
 * step. Steps that go through check() throw std::runtime_error when they fail.
 */
#include "kube/pki.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace jelbo::testing {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

PKey newKey() {
  PKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "generate a key");
  return key;
}

// Writes the key unencrypted: no cipher or passphrase is given.
std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write a key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer belongs to the BIO, so the bytes are copied out before it is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string certPemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(bio, cert) == 1, "write a certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Builds one extension from OpenSSL's text syntax. The context supplies both certificates because
// the key identifier extensions are computed from them: "hash" from the subject's key, "keyid"
// from the issuer.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "make an extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Prepares the parts that CA and leaf share; the caller still has to set the issuer, add
// extensions and sign.
Cert newCert(const std::string& cn, EVP_PKEY* key) {
  Cert cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit so that the random 128-bit serial stays positive as an ASN.1 integer.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, which tolerates small clock differences, until 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCA::Impl {
  PKey key{nullptr, EVP_PKEY_free};
  Cert cert{nullptr, X509_free};
  std::string pem;

  CertKey issue(const std::string& cn, const std::vector<std::string>& names, bool server) const {
    PKey leafKey = newKey();
    Cert leaf = newCert(cn, leafKey.get());
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(cert.get()));
    addExt(leaf.get(), cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExt(leaf.get(), cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(leaf.get(), cert.get(), NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
    // Requires the CA certificate to carry a subject key identifier, which the constructor adds.
    addExt(leaf.get(), cert.get(), NID_authority_key_identifier, "keyid:always");
    if (!names.empty()) {
      std::string san;
      for (const std::string& n : names) {
        in_addr addr{};
        if (!san.empty()) san += ',';
        san += (inet_pton(AF_INET, n.c_str(), &addr) == 1 ? "IP:" : "DNS:") + n;
      }
      addExt(leaf.get(), cert.get(), NID_subject_alt_name, san);
    }
    // The signature covers the issuer and all extensions, so nothing may be changed after this.
    check(X509_sign(leaf.get(), key.get(), EVP_sha256()) > 0, "sign a certificate");
    return {certPemOf(leaf.get()), keyPem(leafKey.get())};
  }
};

TestCA::TestCA(const std::string& commonName) : impl_(std::make_unique<Impl>()) {
  impl_->key = newKey();
  impl_->cert = newCert(commonName, impl_->key.get());
  // Issuer equals subject, which makes this a self-signed root.
  X509_set_issuer_name(impl_->cert.get(), X509_get_subject_name(impl_->cert.get()));
  addExt(impl_->cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(impl_->cert.get(), impl_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Hashes the public key, which newCert has already set.
  addExt(impl_->cert.get(), impl_->cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(impl_->cert.get(), impl_->key.get(), EVP_sha256()) > 0, "sign the CA");
  impl_->pem = certPemOf(impl_->cert.get());
}

// Defaulted here, where Impl is complete, because destroying it needs the full type.
TestCA::~TestCA() = default;
TestCA::TestCA(TestCA&&) noexcept = default;
TestCA& TestCA::operator=(TestCA&&) noexcept = default;

const std::string& TestCA::certPem() const {
  return impl_->pem;
}

CertKey TestCA::issueServer(const std::string& commonName,
                            const std::vector<std::string>& names) const {
  return impl_->issue(commonName, names, true);
}

// Passes no names, so the certificate has no subject alternative names and is identified by its
// common name.
CertKey TestCA::issueClient(const std::string& commonName) const {
  return impl_->issue(commonName, {}, false);
}

}  // namespace jelbo::testing
