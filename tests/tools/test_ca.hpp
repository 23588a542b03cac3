// A test certificate authority made at test time with the OpenSSL API
// (never committed, so nothing expires in the tree): the authority's
// certificate, and a server key with a chain for one host name, written as
// PEM files into a folder.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvellan::testing {

// Deleters that let unique_ptr release OpenSSL keys and certificates with OpenSSL's own free
// calls.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Turns any failed OpenSSL step into a runtime_error naming the step.
inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

inline Pkey new_key() {
  // EVP_EC_gen makes a fresh key on the P-256 curve and returns null on failure.
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context names issuer and subject so extensions can be built from them; no configuration
  // database is used.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension built here is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `common_name`, signed by issuer (self-signed without).
inline Cert new_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                     EVP_PKEY* issuer_key, bool is_ca, long serial) {
  Cert cert(X509_new());
  // Version value 2 means an X.509 v3 certificate, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour ago until one day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // Without an issuer the certificate names itself as issuer and is signed with its own key.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    // Server leaves carry the host name as a DNS subject alternative name and allow server
    // authentication only.
    add_extension(cert.get(), signer, NID_subject_alt_name, ("DNS:" + common_name).c_str());
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// Writes one certificate, or two in the order given, as PEM blocks in one file, replacing any
// earlier content.
inline void write_pem(const std::string& path, X509* first, X509* second = nullptr) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open");
  check(PEM_write_X509(f, first) == 1, "write");
  if (second) check(PEM_write_X509(f, second) == 1, "write");
  std::fclose(f);
}

inline void write_key(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open");
  check(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  std::fclose(f);
}

// An authority with its certificate at `ca_pem`, able to issue server
// files: `dir`/privkey.pem and `dir`/fullchain.pem (leaf, then authority).
class TestCA {
 public:
  // The authority is self-signed with serial 1.
  explicit TestCA(const std::string& name = "orvellan test authority")
      : key_(new_key()), cert_(new_cert(key_.get(), name, nullptr, nullptr, true, 1)) {}

  void write_authority(const std::string& ca_pem) const { write_pem(ca_pem, cert_.get()); }

  void issue_server(const std::string& dir, const std::string& host) {
    Pkey key = new_key();
    // Each leaf gets the next serial, from 2 upward, so no leaf shares the authority's number;
    // both files in dir are replaced on each call.
    Cert leaf = new_cert(key.get(), host, cert_.get(), key_.get(), false, ++serial_);
    write_key(dir + "/privkey.pem", key.get());
    write_pem(dir + "/fullchain.pem", leaf.get(), cert_.get());
  }

 private:
  Pkey key_;
  Cert cert_;
  // The last serial used; it starts at the authority's own.
  long serial_ = 1;
};

}  // namespace orvellan::testing
