/*
 * Creates a throwaway certificate authority and a server certificate signed by it, and writes both
 * certificates and the server's key as PEM files in a new temporary folder. Each Pki owns its
 * keys, certificates and folder, and deletes the folder when destroyed. One shared instance is
 * built on first request and lasts until the process exits; trusting the test CA means pointing
 * the process environment at that instance's CA file. OpenSSL failures that are checked surface as
 * exceptions.
 */
#include "support/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/environment.hpp"

namespace taloma::test {
namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test PKI: ") + what); }

std::unique_ptr<EVP_PKEY, PkeyFree> make_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) fail("EVP_EC_gen");
  return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

// The context tells OpenSSL which certificates to derive key identifiers from: "hash" uses the
// subject's public key, "keyid" the issuer's identifier. X509_add_ext stores a copy, so the
// extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail("X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed, and issuer_key must then be the certificate's
// own key. Otherwise issuer_key must belong to issuer, or verification against it fails.
std::unique_ptr<X509, X509Free> make_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer,
                                          EVP_PKEY* issuer_key, bool ca) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) fail("X509_new");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates small clock differences; the end lies seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  // Must come before the extensions, since the subject key identifier is a hash of this key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,DNS:proxied.taloma.test,IP:127.0.0.1");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Copies the issuer's subject key identifier, so the CA certificate must already carry one;
    // "always" makes its absence an error.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) fail("X509_sign");
  return cert;
}

void write_file(const std::string& path, const std::function<int(BIO*)>& writer) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (bio == nullptr) fail("BIO_new_file");
  const int ok = writer(bio);
  // Freed before the result is checked, so the file is closed even when fail() throws.
  BIO_free(bio);
  if (ok == 0) fail("PEM write");
}

std::string temp_base() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Read before main: by the time the first test asks for the run's PKI, TMPDIR may point into that
// test's temporary home, which goes with the test while the PKI must last the whole run.
const std::string kProcessTempBase = temp_base();

std::string make_temp_dir(const std::string& base) {
  // mkdtemp overwrites the six X characters in place, hence the writable, null-terminated copy.
  std::string pattern = base + "/taloma-pki-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) fail("mkdtemp");
  return std::string(buf.data());
}

}  // namespace

Pki::~Pki() {
  if (!dir.empty()) {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

namespace {

// The CA has to exist first, as the server certificate takes its issuer name, key identifier and
// signature from it. The folder is recorded in pki as soon as it is made, so a later write failure
// still removes it.
Pki generate_pki_in(const std::string& common_name, const std::string& base) {
  Pki pki;
  pki.ca_key = make_key();
  pki.ca_cert = make_cert(pki.ca_key.get(), common_name.c_str(), 1, nullptr, pki.ca_key.get(), true);
  pki.server_key = make_key();
  pki.server_cert = make_cert(pki.server_key.get(), "localhost", 2, pki.ca_cert.get(), pki.ca_key.get(), false);
  pki.dir = make_temp_dir(base);
  pki.ca_pem_path = pki.dir + "/ca.pem";
  pki.server_cert_pem_path = pki.dir + "/server.pem";
  pki.server_key_pem_path = pki.dir + "/server.key";
  write_file(pki.ca_pem_path, [&](BIO* b) { return PEM_write_bio_X509(b, pki.ca_cert.get()); });
  write_file(pki.server_cert_pem_path, [&](BIO* b) { return PEM_write_bio_X509(b, pki.server_cert.get()); });
  write_file(pki.server_key_pem_path, [&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, pki.server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return pki;
}

}  // namespace

Pki generate_pki(const std::string& common_name) { return generate_pki_in(common_name, temp_base()); }

const Pki& test_pki() {
  // Initialisation of a local static is thread-safe and happens once; if generation throws, the
  // next call tries again.
  static const Pki pki = generate_pki_in("Taloma Test CA", kProcessTempBase);
  return pki;
}

void trust_test_ca() {
  // Changes a copy and installs it whole, which carries the other fields over.
  auto env = std::make_shared<core::Environment>(core::environment());
  env->ca_bundle_path = test_pki().ca_pem_path;
  core::set_environment(std::move(env));
}

}  // namespace taloma::test
