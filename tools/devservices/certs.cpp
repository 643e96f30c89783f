/*
 * Makes a private CA and a server certificate signed by it, and stores them as PEM files that
 * later calls reuse. EnsureCertificates first compares the stored host list with the wanted one
 * and returns early on a match. Otherwise it creates both keys, builds the CA and then the server
 * certificate through NewCert, and writes the results through temporary files. OpenSSL objects are
 * held in owning pointers, so the early error returns free them.
 */
#include "certs.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "util.h"

namespace devservices {
namespace {

namespace fs = std::filesystem;

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

errors::Error SslError(std::string_view what) { return errors::New(std::string(what) + " failed"); }

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("prime256v1")); }

// The context supplies what some values refer to: "hash" is computed from the certificate's own
// public key, and "keyid" is copied from the issuer's key identifier. X509_add_ext stores a copy,
// so the extension is freed here either way.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer makes a self-signed certificate. The order matters: the public key and names must
// be set before the extensions that derive from them, and signing comes last because the signature
// covers everything else. Returns null when an extension or the signing fails.
CertPtr NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
                const std::vector<std::pair<int, std::string>>& exts) {
  CertPtr cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit cleared the serial fits in 63 bits and encodes without an extra leading zero
  // byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // A day back covers clocks that the clock-check tests move.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  // 3650 days, about ten years, counted from now like the start.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  for (const auto& [nid, value] : exts)
    if (!AddExt(cert.get(), iss, nid, value.c_str())) return nullptr;
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Writes beside the target and renames, so a reader finds either the old file or the complete new
// one. The mode is set on the open file before any content goes in, so the key is not written
// under wider default permissions.
errors::Result<void> WritePem(const std::string& path, unsigned mode, auto write) {
  std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return errors::Fail(errors::New("cannot create " + tmp));
  ::fchmod(fileno(f), mode);
  bool ok = write(f);
  // fclose flushes the buffer and can be the first to report a full disk. It stands on the left so
  // that it runs even when the write failed.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return errors::Fail(errors::New("cannot write " + tmp));
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return errors::Fail(errors::New("cannot rename " + tmp));
  return {};
}

// Order counts: the same hosts listed differently give another text and so new certificates.
std::string HostList(const std::vector<std::string>& hosts) {
  std::string s;
  for (const auto& h : hosts) s += h + "\n";
  return s;
}

}  // namespace

errors::Result<CertPaths> EnsureCertificates(const std::string& dir, const std::vector<std::string>& hosts) {
  CertPaths p{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  std::string hostsFile = dir + "/hosts.txt";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errors::Fail(errors::New("cannot create " + dir + ": " + ec.message()));
  // A host list that is missing or unreadable counts as a mismatch and leads to new files.
  if (fs::exists(p.ca) && fs::exists(p.cert) && fs::exists(p.key)) {
    auto listed = ReadFile(hostsFile);
    if (listed && *listed == HostList(hosts)) return p;
  }

  KeyPtr caKey = NewKey();
  KeyPtr serverKey = NewKey();
  if (!caKey || !serverKey) return errors::Fail(SslError("key generation"));
  // The CA comes first because the server certificate copies its subject key identifier. Its key
  // lives only in this function and is not written out.
  CertPtr ca = NewCert(caKey.get(), "Orlith Dev Services CA", nullptr, nullptr,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
  if (!ca) return errors::Fail(SslError("CA certificate"));
  std::string san;
  for (const auto& h : hosts) san += "DNS:" + h + ",";
  san += "IP:127.0.0.1";
  CertPtr server = NewCert(serverKey.get(), "localhost", ca.get(), caKey.get(),
                           {{NID_basic_constraints, "critical,CA:FALSE"},
                            {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            {NID_ext_key_usage, "serverAuth"},
                            {NID_authority_key_identifier, "keyid:always"},
                            {NID_subject_alt_name, san}});
  if (!server) return errors::Fail(SslError("server certificate"));

  auto r = WritePem(p.key, 0600, [&](std::FILE* f) {
    return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  if (!r) return errors::Fail(errors::Wrap("unable to write server key", r.error()));
  r = WritePem(p.cert, 0644, [&](std::FILE* f) { return PEM_write_X509(f, server.get()) == 1; });
  if (!r) return errors::Fail(errors::Wrap("unable to write server certificate", r.error()));
  r = WritePem(p.ca, 0644, [&](std::FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
  if (!r) return errors::Fail(errors::Wrap("unable to write CA certificate", r.error()));
  // Written last: if a run for changed hosts stops earlier, the old list remains, so the next call
  // for those hosts starts over.
  r = WriteFileAtomic(hostsFile, HostList(hosts));
  if (!r) return errors::Fail(errors::Wrap("unable to write host list", r.error()));
  return p;
}

}  // namespace devservices
