/*
 * Checks the OSC byte codec and the mixer value conversions against fixed bytes and hand-worked
 * numbers, with no network or simulator. Literal datagrams pass through bytes_of, and nest builds
 * bundles around encoded messages, so the decoder sees both handwritten input and the encoder's
 * own output. Refusals are compared by their exact Dutch text, which makes those texts part of the
 * tested behaviour. The last tests cover the fader law: dB to position and back, rounding to the
 * mixer's steps, and the comparison that decides whether two sends count as equal.
 */
#include <korvala_core/osc/message.hpp>

#include <gtest/gtest.h>
#include <veltra_support/testing/matchers.hpp>

#include <cmath>
#include <limits>
#include <string>

namespace korvala_core::osc {
namespace {

// The length comes from the view, so embedded NULs survive. Callers with NULs in their literal
// must pass its length; otherwise the view ends at the first NUL.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Wraps `inner` in `levels` bundles, each with one element.
Bytes nest(Bytes inner, int levels) {
  for (int i = 0; i < levels; ++i) {
    // The 16-byte head is "#bundle" with its NUL, then an eight-byte time tag of value 1, which
    // OSC defines as "immediately".
    Bytes bundle = bytes_of(std::string_view("#bundle\0\0\0\0\0\0\0\0\1", 16));
    const auto size = static_cast<std::uint32_t>(inner.size());
    // The element size is big-endian and counts only the element, not these four bytes. Each level
    // therefore adds 20 bytes: 16 of head and 4 of size.
    bundle.push_back(static_cast<std::uint8_t>(size >> 24));
    bundle.push_back(static_cast<std::uint8_t>(size >> 16));
    bundle.push_back(static_cast<std::uint8_t>(size >> 8));
    bundle.push_back(static_cast<std::uint8_t>(size));
    bundle.insert(bundle.end(), inner.begin(), inner.end());
    inner = std::move(bundle);
  }
  return inner;
}

TEST(OscEncode, QueryIsExactBytes) {
  // Five address characters are padded to eight bytes. The type string is written even without
  // arguments, as a comma and three NULs.
  EXPECT_EQ(encode("/info", {}), (Bytes{0x2F, 0x69, 0x6E, 0x66, 0x6F, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00}));
}

TEST(OscEncode, PadsStringsAndBlobsToFourBytes) {
  struct Case {
    std::string address;
    std::vector<Arg> args;
    std::string_view expected;
  };
  // A string needs at least one NUL, so the four characters of "/abc" take eight bytes while "/ab"
  // fits in four. A blob has no terminator: five bytes get three of padding, the length field
  // still says 5, and an empty blob is just a zero length.
  const Case cases[] = {
      {"/ab", {}, std::string_view("/ab\0,\0\0\0", 8)},
      {"/abc", {}, std::string_view("/abc\0\0\0\0,\0\0\0", 12)},
      {"/a", {Arg::Blob({})}, std::string_view("/a\0\0,b\0\0\0\0\0\0", 12)},
      {"/a", {Arg::Blob({1, 2, 3, 4, 5})}, std::string_view("/a\0\0,b\0\0\0\0\0\5\1\2\3\4\5\0\0\0", 20)},
      {"/a", {Arg::Int(-2), Arg::Float(1.0f)}, std::string_view("/a\0\0,if\0\xff\xff\xff\xfe\x3f\x80\0\0", 16)},
      {"/node", {Arg::Text("config/routing/IN")},
       std::string_view("/node\0\0\0,s\0\0config/routing/IN\0\0\0", 32)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.address, c.args), bytes_of(c.expected)) << c.address;
  }
  Bytes out;
  string(out, std::string_view("a\0b", 3));  // an embedded NUL is written unchanged
  EXPECT_EQ(out, bytes_of(std::string_view("a\0b\0", 4)));
}

TEST(OscDecode, RoundTripsEveryArgumentType) {
  // The odd sizes sit between other arguments on purpose: "Zang" takes eight bytes, the three-byte
  // blob needs one of padding and the empty text is four NULs. A decoder that skipped the wrong
  // amount would misread what follows.
  const std::vector<Arg> args{Arg::Int(-7), Arg::Float(0.25f), Arg::Text("Zang"), Arg::Blob({9, 8, 7}),
                              Arg::Text("")};
  auto decoded = decode(encode("/ch/17/config/name", args));
  ASSERT_OK(decoded);
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ((*decoded)[0], (Message{"/ch/17/config/name", args}));

  auto bare = decode(bytes_of(std::string_view("/x\0\0,\0\0\0", 8)));
  ASSERT_OK(bare);
  EXPECT_TRUE((*bare)[0].args.empty());
  // Bytes after the last argument are ignored.
  auto trailing = decode(bytes_of(std::string_view("/x\0\0,\0\0\0garbage", 15)));
  EXPECT_OK(trailing);
}

TEST(OscDecode, RefusesMalformedMessagesWithTheirText) {
  struct Case {
    std::string_view datagram;
    const char* text;
  };
  // Neighbouring rows fix the order of the checks. With ",x" and nothing behind it the value is
  // reported missing; only with four bytes present is the type itself refused. A bundle element of
  // size 9 with 8 bytes left is an invalid length, while size 0 fits and then fails as an empty
  // message does.
  const Case cases[] = {
      {std::string_view("", 0), "OSC-string ontbreekt"},
      {std::string_view("/info", 5), "OSC-string ontbreekt"},
      {std::string_view("/info\0\0\0", 8), "OSC-string ontbreekt"},
      {std::string_view("/info\0\0", 7), "OSC-padding ontbreekt"},
      {std::string_view("info\0\0\0\0,\0\0\0", 12), "OSC-adres ongeldig"},
      {std::string_view("\0\0\0\0,\0\0\0", 8), "OSC-adres ongeldig"},
      {std::string_view("/a\0\0\0\0\0\0", 8), "OSC-typen ontbreken"},
      {std::string_view("/a\0\0if\0\0", 8), "OSC-typen ontbreken"},
      {std::string_view("/a\0\0,b\0\0\0\0", 10), "OSC-bloblengte ontbreekt"},
      {std::string_view("/a\0\0,b\0\0\0\0\0\5\1\2\3", 15), "OSC-blob is onvolledig"},
      {std::string_view("/a\0\0,b\0\0\0\0\0\5\1\2\3\4\5\0", 18), "OSC-blobpadding ontbreekt"},
      {std::string_view("/a\0\0,b\0\0\xff\xff\xff\xff", 12), "OSC-blob is onvolledig"},
      {std::string_view("/a\0\0,i\0\0\0\0", 10), "OSC-waarde ontbreekt"},
      {std::string_view("/a\0\0,x\0\0", 8), "OSC-waarde ontbreekt"},
      {std::string_view("/a\0\0,x\0\0\0\0\0\0", 12), "Niet-ondersteund OSC-type"},
      {std::string_view("/a\0\0,s\0\0", 8), "OSC-string ontbreekt"},
      {std::string_view("/\xc3\x28\0\0,\0\0\0", 8), "OSC bevat ongeldige tekst"},
      {std::string_view("#bundle\0\0\0\0\0", 12), "Onvolledige OSC-bundle"},
      {std::string_view("#bundle\0\0\0\0\0\0\0\0\0\0\0", 18), "Bundlelengte ontbreekt"},
      {std::string_view("#bundle\0\0\0\0\0\0\0\0\0\0\0\0\x09/a\0\0,\0\0\0", 28), "Ongeldige bundlelengte"},
      {std::string_view("#bundle\0\0\0\0\0\0\0\0\0\xff\xff\xff\xff", 20), "Ongeldige bundlelengte"},
      {std::string_view("#bundle\0\0\0\0\0\0\0\0\0\0\0\0\0", 20), "OSC-string ontbreekt"},
  };
  for (const auto& c : cases) {
    // A copy of exactly the datagram's size, so ASan catches any read past its end.
    SCOPED_TRACE(testing::PrintToString(c.datagram));
    const Bytes datagram = bytes_of(c.datagram);
    EXPECT_FAILS_WITH(decode(datagram), c.text);
  }
}

TEST(OscDecode, ReadStringReportsAPositionBeyondTheEnd) {
  const Bytes datagram = bytes_of(std::string_view("/a\0\0", 4));
  // One past the four-byte datagram, which gets a different error from a string that merely lacks
  // its end.
  std::size_t position = 5;
  EXPECT_FAILS_WITH(read_string(datagram, position), "Onvolledig OSC-bericht");
  position = 0;
  auto text = read_string(datagram, position);
  ASSERT_OK(text);
  EXPECT_EQ(*text, "/a");
  // The position moves past the padding as well as the text, so it stands at the next field.
  EXPECT_EQ(position, 4u);
}

TEST(OscDecode, BundlesNestEightDeepButNotNine) {
  const Bytes message = encode("/status", {Arg::Text("active")});
  auto eight = decode(nest(message, 8));
  ASSERT_OK(eight);
  ASSERT_EQ(eight->size(), 1u);
  EXPECT_EQ((*eight)[0].address, "/status");
  EXPECT_FAILS_WITH(decode(nest(message, 9)), "OSC-bundle te diep");

  // A head without elements is valid and gives an empty list, not an error.
  auto empty = decode(bytes_of(std::string_view("#bundle\0\0\0\0\0\0\0\0\1", 16)));
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(OscDecode, BundleElementsKeepTheirOrderAndAnyFailureRejectsAll) {
  const Bytes first = encode("/a", {Arg::Int(1)});
  const Bytes second = encode("/b", {});
  Bytes bundle = nest(first, 1);
  const Bytes second_wrapped = nest(second, 1);
  // Skipping the 16-byte head leaves the size and the message, which together form one element
  // that can be appended to the first bundle.
  bundle.insert(bundle.end(), second_wrapped.begin() + 16, second_wrapped.end());
  auto decoded = decode(bundle);
  ASSERT_OK(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].address, "/a");
  EXPECT_EQ((*decoded)[1].address, "/b");

  Bytes broken = bundle;
  broken.push_back(0);  // a trailing element size that does not fit
  EXPECT_FAILS_WITH(decode(broken), "Bundlelengte ontbreekt");
}

TEST(OscDecode, EveryTruncationOfAValidDatagramFailsCleanly) {
  // The message is 104 bytes: 16 address, 8 types, 72 blob, 4 text, 4 float. Two bundles make 144.
  // A cut at 36 ends right after the inner head, yet still fails, because the outer element
  // announces 124 bytes.
  const Bytes full = nest(encode("/kv/1/1/level", {Arg::Blob(Bytes(68, 1)), Arg::Text("abc"), Arg::Float(0.5f)}), 2);
  ASSERT_OK(decode(full));
  for (std::size_t size = 0; size < full.size(); ++size) {
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
    auto decoded = decode(cut);
    // Only the bare 16-byte bundle head is a complete datagram (an empty bundle).
    EXPECT_TRUE(!decoded.ok() || (size == 16 && decoded->empty())) << size;
  }
}

TEST(OscArg, TextOfEveryKind) {
  struct Case {
    Arg arg;
    const char* text;
  };
  // Floats print in the shortest form that identifies them, so 0.1f is "0.1", and 1e10 is written
  // out without an exponent. Negative zero keeps its sign, and a blob has no text.
  const Case cases[] = {
      {Arg::Int(-42), "-42"},
      {Arg::Int(0), "0"},
      {Arg::Float(0.1f), "0.1"},
      {Arg::Float(-0.0f), "-0"},
      {Arg::Float(1.0f), "1"},
      {Arg::Float(0.5f), "0.5"},
      {Arg::Float(1e10f), "10000000000"},
      {Arg::Float(std::numeric_limits<float>::quiet_NaN()), "NaN"},
      {Arg::Float(std::numeric_limits<float>::infinity()), "inf"},
      {Arg::Float(-std::numeric_limits<float>::infinity()), "-inf"},
      {Arg::Text("X32RACK"), "X32RACK"},
      {Arg::Blob({1, 2}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.arg.text(), c.text);
}

TEST(OscArg, NumberAcceptsOnlyIntsAndFiniteFloats) {
  EXPECT_EQ(*Arg::Int(-3).number(), -3.0);
  EXPECT_EQ(*Arg::Float(0.75f).number(), 0.75);
  // Text is not parsed, so even "1" is refused as a number.
  for (const Arg& arg : {Arg::Float(std::numeric_limits<float>::quiet_NaN()),
                         Arg::Float(std::numeric_limits<float>::infinity()), Arg::Text("1"), Arg::Blob({})}) {
    EXPECT_FAILS_WITH(arg.number(), "Ongeldige numerieke OSC-waarde");
  }
}

TEST(FaderLaw, PositionToDbTable) {
  struct Case {
    double position;
    double db;
  };
  // Position 0.375 is halfway between 0.25 and 0.5 and gives -20, halfway between -30 and -10: the
  // law is straight in dB between its corner points.
  for (const Case c : {Case{1, 10}, {0.75, 0}, {0.5, -10}, {0.25, -30}, {0.0625, -60}, {0, -90}, {0.375, -20}}) {
    auto db = level_to_db(c.position);
    ASSERT_OK(db);
    EXPECT_DOUBLE_EQ(*db, c.db) << c.position;
    EXPECT_NEAR(db_to_level(c.db), c.position, 1e-12) << c.db;
  }
  // NaN needs its own row because it compares false with both limits, so a check for "below 0 or
  // above 1" would let it through.
  for (double bad : {1.0000001, -0.0001, std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    EXPECT_FAILS_WITH(level_to_db(bad), "X32-niveau buiten bereik");
  }
  // Towards a position, values outside the range are clamped instead of refused.
  EXPECT_EQ(db_to_level(12), 1.0);
  EXPECT_EQ(db_to_level(-120), 0.0);
  EXPECT_EQ(db_to_level(-90), 0.0);
}

TEST(FaderLaw, QuantisersAndPan) {
  // -20.02 dB lies at 0.37475, which is 59.96 steps of 160 and rounds to 60.
  EXPECT_DOUBLE_EQ(send_position(-20.02), 60.0 / 160.0);
  // 0.0031 is 0.496 of a step and falls to 0; 0.0032 is 0.512 and rises to 1.
  EXPECT_DOUBLE_EQ(quantise_send(0.0031), 0.0);
  EXPECT_DOUBLE_EQ(quantise_send(0.0032), 1.0 / 160.0);
  EXPECT_DOUBLE_EQ(master_position(15), 1.0);
  EXPECT_DOUBLE_EQ(master_position(-95), 0.0);
  // -10 dB is position 0.5, or 511.5 steps of 1023, and the half rounds up.
  EXPECT_DOUBLE_EQ(master_position(-10), 512.0 / 1023.0);
  EXPECT_DOUBLE_EQ(pan_to_position(-100), 0.0);
  // Pan runs from -100 to 100 over positions 0 to 1, so 40 becomes 140 / 200.
  EXPECT_DOUBLE_EQ(pan_to_position(40), 0.7);
  EXPECT_DOUBLE_EQ(position_to_pan(0.25), -50.0);
  EXPECT_EQ(on_arg(true), Arg::Int(1));
  EXPECT_TRUE(on_from_number(1.0));
  // A value just under 1 is off; it is not rounded to the nearest state first.
  EXPECT_FALSE(on_from_number(0.999));
}

TEST(FaderLaw, SendMatches) {
  EXPECT_TRUE(send_matches({-20, 0, true}, {-20.02, 0, true}));
  // A pan difference of 1 still matches and 1.1 does not, which leaves room for a mixer that keeps
  // pan in steps of 2.
  EXPECT_TRUE(send_matches({-20, 10, true}, {-20, 11, true}));
  EXPECT_FALSE(send_matches({-20, 10, true}, {-20, 11.1, true}));
  EXPECT_FALSE(send_matches({-20, 10, true}, {-20, 10, false}));
  // -19.5 dB rounds to step 61 and -20 dB to step 60, so these are different levels.
  EXPECT_FALSE(send_matches({-20, 0, true}, {-19.5, 0, true}));
  EXPECT_TRUE(send_matches({-95, 0, false}, {-90, 0, false}));  // both clamp to silence
}

}  // namespace
}  // namespace korvala_core::osc
