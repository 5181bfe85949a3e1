/*
 * Builds throwaway P-256 certificates in memory with OpenSSL and returns them as PEM text. The
 * constructor makes a self-signed authority and keeps its key and certificate as untyped pointers
 * until the destructor frees them. issue borrows both to name and sign a leaf, writes the leaf out
 * as PEM and then frees the leaf's own objects. Both paths go through new_key, new_cert and
 * add_ext, and sign last, because the signature covers the names and extensions set before it.
 */
#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace ovd::testing {

namespace {

// Shared by authorities and leaves alike, so that two certificates of one process do not get the
// same serial, even when made on different threads.
std::atomic<long> g_serial{1};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  return key;
}

// The extensions are read from cert and issuer through ctx: "hash" for the subject key identifier
// is computed from the public key, which new_cert has set by then. X509_add_ext stores a copy, so
// ext is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(const std::string& cn, EVP_PKEY* key) {
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  // The version field counts from zero: 2 means version 3, the one that may carry extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), g_serial++);
  // Valid from one hour ago until one day ahead, so a slightly slow clock does not reject a new
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  // The bytes belong to the BIO and have no terminating zero, so they are copied by length before
  // BIO_free.
  std::string s(p, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

}  // namespace

TestCA::TestCA(const std::string& name) {
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(name, key);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");
  key_ = key;
  cert_ = cert;
  cert_pem_ = pem_of(cert);
}

TestCA::~TestCA() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

TestCertificate TestCA::issue(const std::string& common_name,
                              const std::vector<std::string>& names) const {
  auto* ca_cert = static_cast<X509*>(cert_);
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(common_name, key);
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
  add_ext(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca_cert, NID_key_usage, "critical,digitalSignature");
  add_ext(cert, ca_cert, NID_ext_key_usage, "serverAuth");
  std::string alt;
  for (const std::string& n : names) alt += (alt.empty() ? "" : ",") + n;
  if (!alt.empty()) add_ext(cert, ca_cert, NID_subject_alt_name, alt.c_str());
  check(X509_sign(cert, static_cast<EVP_PKEY*>(key_), EVP_sha256()) > 0, "sign");
  TestCertificate out{pem_of(cert), pem_of(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace ovd::testing
