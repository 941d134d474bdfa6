/*
 * Encoding is checked for one, two and six bytes, and decoding must accept only the exact padded
 * form.
 */
#include <veltra_support/base64.hpp>

#include <gtest/gtest.h>

namespace {

TEST(Base64, RoundTripsAndRefusesLooseForms) {
  EXPECT_EQ(veltra_support::base64_encode(""), "");
  EXPECT_EQ(veltra_support::base64_encode("f"), "Zg==");
  EXPECT_EQ(veltra_support::base64_encode("fo"), "Zm8=");
  EXPECT_EQ(veltra_support::base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(veltra_support::base64_decode("Zm8="), std::optional<std::string>("fo"));
  EXPECT_EQ(veltra_support::base64_decode("Zg=="), std::optional<std::string>("f"));
  // Unused bits must be zero: in Zh==, h is 33 (100001), so its low four bits are not.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm8=Zm8=", "Zm9v\nYmFy", "Zm9v YmFy", "Z===", "Zm-v"}) {
    EXPECT_FALSE(veltra_support::base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
