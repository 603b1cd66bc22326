#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace taloma::test {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};

// A CA and a server certificate for "localhost", "proxied.taloma.test" (a name only the test
// proxies resolve) and 127.0.0.1, signed by it, generated in
// memory and written as PEM files to a temporary folder.
struct Pki {
  std::unique_ptr<EVP_PKEY, PkeyFree> ca_key;
  std::unique_ptr<X509, X509Free> ca_cert;
  std::unique_ptr<EVP_PKEY, PkeyFree> server_key;
  std::unique_ptr<X509, X509Free> server_cert;
  std::string dir;
  std::string ca_pem_path;
  std::string server_cert_pem_path;
  std::string server_key_pem_path;

  Pki() = default;
  Pki(Pki&&) = default;
  Pki& operator=(Pki&&) = default;
  ~Pki();
};

// A fresh CA and server certificate (throws std::runtime_error when OpenSSL fails).
Pki generate_pki(const std::string& common_name = "Taloma Test CA");

// The one test PKI of this test run, generated on first use.
const Pki& test_pki();

// Points the process Environment's TLS trust at the test CA (keeps its other fields).
void trust_test_ca();

}  // namespace taloma::test
