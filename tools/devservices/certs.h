// The services' own certificate authority and server certificate, made once per data
// directory. Like the test certificates, the server certificate names every host explicitly
// (libcurl refuses a *.localhost wildcard) plus 127.0.0.1; the CA key is dropped after signing.
#pragma once

#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace devservices {

struct CertPaths {
  std::string ca;    // ca.pem: what clients trust
  std::string cert;  // server.pem
  std::string key;   // server-key.pem, mode 0600
};

// Reuses the files in `dir` when they exist and were made for exactly `hosts`; otherwise makes
// a fresh CA and server certificate.
[[nodiscard]] errors::Result<CertPaths> EnsureCertificates(const std::string& dir,
                                                           const std::vector<std::string>& hosts);

}  // namespace devservices
