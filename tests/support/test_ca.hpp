// The tests' one certificate authority, made at test time with the OpenSSL
// API (no key or certificate in the tree, so nothing there expires or
// leaks): its certificate, and server keys with certificates for a host
// name, in memory or written as PEM files. Every serial number is random,
// so two authorities of one name never issue look-alike certificates.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvellan::testing {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

inline Pkey new_key() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

inline void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate valid from an hour ago for a day: an authority's
// (self-signed without issuer), or a server's for the alt names.
inline Cert new_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                     EVP_PKEY* issuer_key, const std::string& alt_names) {
  const bool is_ca = alt_names.empty();
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  std::uint64_t serial = 0;
  check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "serial");
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), (serial >> 2) | 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

inline void write_pem(const std::string& path, X509* first, X509* second = nullptr) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open");
  bool ok = PEM_write_X509(f, first) == 1;
  if (second) ok = ok && PEM_write_X509(f, second) == 1;
  ok = std::fclose(f) == 0 && ok;
  check(ok, "write");
}

inline void write_key(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open");
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  ok = std::fclose(f) == 0 && ok;
  check(ok, "write key");
}

// A server's key and its certificate.
struct ServerIdentity {
  Pkey key;
  Cert cert;
};

// An authority with its certificate at `ca_pem`, able to issue server
// identities.
class TestCA {
 public:
  explicit TestCA(const std::string& name = "orvellan test authority")
      : key_(new_key()), cert_(new_cert(key_.get(), name, nullptr, nullptr, "")) {}

  X509* certificate() const { return cert_.get(); }
  void write_authority(const std::string& ca_pem) const { write_pem(ca_pem, cert_.get()); }

  // A server certificate for `host`, valid for the alt names (default
  // "DNS:" + host).
  ServerIdentity issue(const std::string& host, const std::string& alt_names = "") const {
    Pkey key = new_key();
    Cert leaf = new_cert(key.get(), host, cert_.get(), key_.get(),
                         alt_names.empty() ? "DNS:" + host : alt_names);
    return {std::move(key), std::move(leaf)};
  }

  // The same as files: `dir`/privkey.pem and `dir`/fullchain.pem (leaf,
  // then authority).
  void issue_server(const std::string& dir, const std::string& host) const {
    const ServerIdentity id = issue(host);
    write_key(dir + "/privkey.pem", id.key.get());
    write_pem(dir + "/fullchain.pem", id.cert.get(), cert_.get());
  }

 private:
  Pkey key_;
  Cert cert_;
};

}  // namespace orvellan::testing
