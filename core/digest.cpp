/*
 * Computes MD5, SHA-1 and SHA-256 digests and constant-time comparisons through functions looked
 * up by name in the OpenSSL crypto library at run time. loaded() does the lookup once, in a
 * function-local static, and every later call reuses that result, including a failed one. crypto()
 * turns a failed load into a RuntimeError with the load's error text, so digests and comparisons
 * throw rather than call a missing function. open_crypto_library() does the same load early and
 * runs one empty digest, so later digests skip the library's first-use set-up.
 */
#include "core/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <string.h>

#include "core/errors.hpp"
#include "core/shared_library.hpp"

namespace orvellan::core {
namespace {

// The functions used, typed from the library's own declarations.
struct CryptoApi {
  decltype(&EVP_Digest) digest;
  decltype(&EVP_md5) md5;
  decltype(&EVP_sha1) sha1;
  decltype(&EVP_sha256) sha256;
  decltype(&CRYPTO_memcmp) memcmp;
};

const LibraryApi<CryptoApi>& loaded() {
  static const LibraryApi<CryptoApi> result = open_library_api<CryptoApi>(
      "libcrypto.so." ORV_STRINGIFY(OPENSSL_VERSION_MAJOR),
      [](SharedLibrary& library, CryptoApi& a) {
        return library.find(a.digest, "EVP_Digest") && library.find(a.md5, "EVP_md5") &&
               library.find(a.sha1, "EVP_sha1") && library.find(a.sha256, "EVP_sha256") &&
               library.find(a.memcmp, "CRYPTO_memcmp");
      });
  return result;
}

const CryptoApi& crypto() {
  const LibraryApi<CryptoApi>& l = loaded();
  if (!l.api) throw RuntimeError("the crypto library is not available: " + l.error);
  return *l.api;
}

}  // namespace

std::string digest_bytes(DigestKind kind, std::string_view data) {
  const CryptoApi& c = crypto();
  // Any kind other than MD5 or SHA1 falls through to SHA-256.
  const EVP_MD* md = kind == DigestKind::MD5    ? c.md5()
                     : kind == DigestKind::SHA1 ? c.sha1()
                                                : c.sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (md == nullptr || c.digest(data.data(), data.size(), out, &size, md, nullptr) != 1)
    throw RuntimeError("the digest is not available");
  std::string bytes(reinterpret_cast<const char*>(out), size);
  // The stack buffer is wiped once its bytes are copied out.
  cleanse(out, sizeof out);
  return bytes;
}

std::string digest_hex(DigestKind kind, std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string bytes = digest_bytes(kind, data);
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // Each byte gives two digits, high nibble first: 0xa7 gives "a7".
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  cleanse(bytes.data(), bytes.size());
  return hex;
}

bool equal_in_constant_time(const void* a, const void* b, std::size_t size) {
  return crypto().memcmp(a, b, size) == 0;
}

void cleanse(void* data, std::size_t size) { ::explicit_bzero(data, size); }

bool open_crypto_library() {
  const LibraryApi<CryptoApi>& l = loaded();
  if (!l.api) return false;
  // The library sets itself up on its first digest; done here, it costs
  // nothing later.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const EVP_MD* md = l.api->sha1();
  // The digest's result is ignored, since only the set-up it triggers is wanted.
  if (md != nullptr) l.api->digest("", 0, out, &size, md, nullptr);
  return true;
}

}  // namespace orvellan::core
