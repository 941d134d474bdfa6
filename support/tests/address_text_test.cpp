/*
 * Tables of accepted and refused spellings pin down how strictly UUID and IPv4 text is read. The
 * range checks then work on the parsed 32-bit number, not on the text.
 */
#include <veltra_support/address_text.hpp>

#include <gtest/gtest.h>

namespace {

TEST(AddressText, UuidFormsAStandardParserAccepts) {
  for (const char* good : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_TRUE(veltra_support::is_uuid_text(good)) << good;
  }
  // In order: empty, one digit short, an underscore for a hyphen, g as a digit, an unclosed brace,
  // and the urn prefix combined with braces.
  for (const char* bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1-426f-9247-bb680e5fe0c8",
                          "67e55044-10b1-426f-9247-bb680e5fe0cg", "{67e55044-10b1-426f-9247-bb680e5fe0c8",
                          "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}"}) {
    EXPECT_FALSE(veltra_support::is_uuid_text(bad)) << bad;
  }
}

TEST(AddressText, DottedIpv4AndPrivateRanges) {
  // The first octet lands in the highest byte: 192 is C0, 168 is A8, 50 is 32 and 2 is 02.
  EXPECT_EQ(veltra_support::parse_ipv4("192.168.50.2"), std::optional<std::uint32_t>(0xC0A83202));
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.4 ", "a.b.c.d", "1..2.3"}) {
    EXPECT_FALSE(veltra_support::parse_ipv4(bad).has_value()) << bad;
  }
  const auto private_ip = [](const char* text) {
    // The result is dereferenced unchecked, so pass only text that parses.
    return veltra_support::is_private_or_loopback_ipv4(*veltra_support::parse_ipv4(text));
  };
  EXPECT_TRUE(private_ip("172.16.0.1"));
  EXPECT_TRUE(private_ip("172.31.255.255"));
  EXPECT_TRUE(private_ip("169.254.0.1"));
  EXPECT_TRUE(private_ip("127.0.0.1"));
  // 172.15 and 172.32 sit just outside the private block 172.16 to 172.31.
  EXPECT_FALSE(private_ip("172.15.0.1"));
  EXPECT_FALSE(private_ip("172.32.0.1"));
  EXPECT_FALSE(private_ip("100.64.0.1"));
  EXPECT_FALSE(private_ip("8.8.8.8"));
}

}  // namespace
