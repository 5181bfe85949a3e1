// Certificates made at test time: a small certificate authority that issues server
// certificates for given names, all as PEM text.
#pragma once

#include <string>
#include <vector>

namespace ovd::testing {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestCA {
 public:
  // A new self-signed authority with its own key.
  explicit TestCA(const std::string& name);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate signed by this authority; names are "DNS:host" or "IP:address".
  TestCertificate issue(const std::string& common_name, const std::vector<std::string>& names) const;

 private:
  void* key_ = nullptr;   // EVP_PKEY
  void* cert_ = nullptr;  // X509
  std::string cert_pem_;
};

}  // namespace ovd::testing
