// A certificate authority made for one test run and a server certificate it signs for the
// names given, so the wss tests can point SSL_CERT_FILE at the CA and serve TLS on 127.0.0.1.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace tolvo::app::remote::testing {

// All three are PEM text. The authority's private key is left out, so nothing more can be signed
// by this authority once MakeTestCert returns.
struct TestCert {
  std::string caPem;    // the authority's certificate
  std::string certPem;  // the server's certificate
  std::string keyPem;   // the server's private key
};

namespace detail {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Each call makes a fresh P-256 key owned by the returned pointer, so the authority and the server
// have different keys.
inline Key NewKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free); }

// Builds the extension from OpenSSL's config-style text. Must run before X509_sign, because the
// signature covers the extensions.
inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext stores its own copy, at the end of the list for -1, so the one built here still
  // has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate with no issuer. The caller sets the issuer, adds the extensions
// and signs last.
inline Cert NewCert(EVP_PKEY* key, const char* cn, long serial) {
  Cert c(X509_new(), &X509_free);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Starting an hour back tolerates a small clock difference; the certificate then lasts 24 hours
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return c;
}

inline std::string CertPem(X509* c) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), c);
  char* data = nullptr;
  // data points into the BIO's own buffer and is not null-terminated, so the bytes are copied by
  // length before bio frees them.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

inline std::string KeyPem(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // No cipher and no passphrase: the key is written unencrypted, so a server can load it without a
  // prompt.
  PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace detail

// subjectAltName is OpenSSL's list form: "DNS:localhost,IP:127.0.0.1".
inline TestCert MakeTestCert(const std::string& subjectAltName) {
  using namespace detail;
  Key caKey = NewKey();
  Cert ca = NewCert(caKey.get(), "Tolvo Test CA", 1);
  // Issuer and subject are the same name, which makes this a self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(ca.get(), caKey.get(), EVP_sha256());

  Key key = NewKey();
  Cert leaf = NewCert(key.get(), "signaling", 2);
  // The issuer must equal the authority's subject, and the signature below uses caKey, not the
  // server's key; a verifier needs both to build the chain.
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  AddExt(leaf.get(), ca.get(), NID_subject_alt_name, subjectAltName.c_str());
  AddExt(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  X509_sign(leaf.get(), caKey.get(), EVP_sha256());
  return TestCert{CertPem(ca.get()), CertPem(leaf.get()), KeyPem(key.get())};
}

}  // namespace tolvo::app::remote::testing
