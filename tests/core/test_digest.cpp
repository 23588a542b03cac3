// Digests through the crypto library opened at run time: the published test
// vectors of each kind, and the constant-time comparison.
#include <gtest/gtest.h>

#include <string>

#include "core/digest.hpp"

namespace orvellan::core {
namespace {

TEST(Digest, EachKindGivesItsPublishedValue) {
  struct Case {
    DigestKind kind;
    std::string data;
    std::string hex;
  };
  const Case cases[] = {
      {DigestKind::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {DigestKind::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestKind::SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {DigestKind::SHA256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digest_hex(c.kind, c.data), c.hex) << c.data;
    EXPECT_EQ(digest_bytes(c.kind, c.data).size() * 2, c.hex.size()) << c.data;
  }
  EXPECT_TRUE(open_crypto_library());
}

TEST(Digest, ConstantTimeComparisonSeesEveryByte) {
  const std::string a = digest_bytes(DigestKind::SHA256, "token");
  std::string b = a;
  EXPECT_TRUE(equal_in_constant_time(a.data(), b.data(), a.size()));
  b.back() ^= 1;
  EXPECT_FALSE(equal_in_constant_time(a.data(), b.data(), a.size()));
}

}  // namespace
}  // namespace orvellan::core
