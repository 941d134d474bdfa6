// The canonical JSON text: the float layout and the escapes that checksummed files rest on.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <veltra_support/canonical_json.hpp>

namespace veltra_support {
namespace {

TEST(CanonicalJson, FloatsInShortestRoundTripLayout) {
  // The switch to exponents is pinned on both sides: 0.00001 and 1e15 stay positional, 1e-6 and
  // 1e16 do not. Whole numbers in positional form keep .0, so they read back as floats, and the
  // exponent has no plus sign. NaN and the infinities have no JSON number, hence null.
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},
      {19.25, "19.25"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {-18.0, "-18.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-26.3, "-26.3"},
      {123456.789, "123456.789"},
      {1.5e-7, "1.5e-7"},
      {-2.5e20, "-2.5e20"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(canonical_float(value), text) << value;
}

TEST(CanonicalJson, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(canonical_string(std::string("a\x01z", 3)), R"("a\u0001z")");
  EXPECT_EQ(canonical_string("\b \t \n \f \r"), R"("\b \t \n \f \r")");
  // Only bytes below 0x20 need escaping, so 0x1f becomes an escape with lower-case hex while 0x7f
  // passes through raw.
  EXPECT_EQ(canonical_string(std::string("\x1f\x7f", 2)), "\"\\u001f\x7f\"");
  EXPECT_EQ(canonical_string("\"\\"), R"("\"\\")");
  EXPECT_EQ(canonical_string("a/b é ✓"), "\"a/b é ✓\"");
  // 0xff can't occur in UTF-8; it is replaced by the three bytes of U+FFFD instead of failing the
  // call.
  EXPECT_EQ(canonical_string(std::string("x\xff", 2)), "\"x\xEF\xBF\xBD\"");
}

TEST(CanonicalJson, CompactInTheValuesOwnOrder) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["z"] = 1;
  value["a"] = nlohmann::ordered_json::array({-1, 2.0, true, nullptr, "t"});
  // The largest unsigned 64-bit value, which a signed integer or a double could not hold exactly.
  value["m"] = std::uint64_t{18446744073709551615u};
  value["e"] = nlohmann::ordered_json::object();
  EXPECT_EQ(canonical_json(value), R"({"z":1,"a":[-1,2.0,true,null,"t"],"m":18446744073709551615,"e":{}})");
  // nlohmann::json sorts its keys, so its own order puts a before b.
  EXPECT_EQ(canonical_json(nlohmann::json{{"b", 1}, {"a", 0.5}}), R"({"a":0.5,"b":1})");
}

}  // namespace
}  // namespace veltra_support
