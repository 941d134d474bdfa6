// The one-shot digests against published vectors: FIPS 180-2's "abc" for SHA-256 and RFC 4231's
// test case 2 for HMAC-SHA256.
#include <gtest/gtest.h>

#include <veltra_support/random.hpp>

namespace {

using veltra_support::hex_lower;

TEST(Digest, Sha256OfTheFipsVector) {
  EXPECT_EQ(hex_lower(veltra_support::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, HmacSha256OfRfc4231CaseTwo) {
  EXPECT_EQ(hex_lower(veltra_support::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
