#pragma once
// A self-signed certificate made at test time, for local TLS fakes of outside services.

#include <string>
#include <vector>

namespace velmora::testing {

/// A certificate for the given DNS names that is its own authority, with its private key (PEM).
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

/// Makes a P-256 certificate valid for a day, naming `dns_names` and 127.0.0.1.
TestCertificate make_test_certificate(const std::vector<std::string>& dns_names);

}  // namespace velmora::testing
