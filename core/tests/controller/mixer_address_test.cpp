/*
 * Checks how mixer addresses are read and classified, with one table for each step. The first test
 * pins which texts parse_strict_ipv4 accepts and the number it makes of them; the second passes
 * parsed addresses on to is_local_mixer_address, so its table may hold only texts that the parser
 * accepts.
 */
#include <korvala_core/mixer_address.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvala_core {
namespace {

TEST(MixerAddress, StrictDottedDecimalOnly) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {"192.168.1.20", 0xC0A80114u},
      {"0.0.0.0", 0u},
      {"10.0.0.1", 0x0A000001u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"010.0.0.1", std::nullopt},   // leading zero
      {"10.0.0.01", std::nullopt},
      {"10.0.00.1", std::nullopt},
      {" 192.168.1.20", std::nullopt},
      {"192.168.1.20 ", std::nullopt},
      {"192.168.1.20\n", std::nullopt},
      {"mixer.local", std::nullopt},
      {"192.168.1", std::nullopt},    // inet_aton would take these shortened forms
      {"3232235796", std::nullopt},
      {"0x0A.0.0.1", std::nullopt},
      {"192.168.1.256", std::nullopt},
      {"192.168.1.1000", std::nullopt},
      {"192.168.1.20.", std::nullopt},
      {"192..1.20", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"１.2.3.4", std::nullopt},      // full-width digit
  };
  for (const auto& c : cases) {
    const auto parsed = parse_strict_ipv4(c.text);
    // Stops the test on a mismatch, so that below a parsed address always has an expected value to
    // dereference.
    ASSERT_EQ(parsed.has_value(), c.value.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->value, *c.value) << c.text;
    }
  }
}

TEST(MixerAddress, PrivateAndLinkLocalRanges) {
  // The entries sit on both sides of the range edges: 172.16 and 172.31 count as local, 172.15 and
  // 172.32 do not. Loopback is not local here either.
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.0", true},        {"10.255.255.255", true},  {"11.0.0.1", false},
      {"172.16.0.1", true},      {"172.31.255.255", true},  {"172.15.255.255", false}, {"172.32.0.0", false},
      {"192.168.0.1", true},     {"192.169.0.1", false},    {"169.254.1.1", true},     {"169.253.1.1", false},
      {"127.0.0.1", false},      {"8.8.8.8", false},        {"0.0.0.0", false},        {"255.255.255.255", false},
  };
  for (const auto& [text, local] : cases) {
    const auto parsed = parse_strict_ipv4(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(is_local_mixer_address(*parsed), local) << text;
  }
}

}  // namespace
}  // namespace korvala_core
