// The hand-over packet's envelope and origin records.
#include <gtest/gtest.h>

#include <korvala_core/takeover/records.hpp>
#include <veltra_support/base64.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using veltra_support::record::read_text;

// Each call builds an equal, fresh value, so the round trip can compare its result with a second
// call.
korvala_core::takeover::Snapshot sample_snapshot() {
  korvala_core::takeover::Snapshot snapshot;
  snapshot.scene = std::string(64, 'a');
  snapshot.lock = {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c9", "securing",
                   false, std::nullopt, 5, -26.0};
  snapshot.song = "Intro";
  snapshot.songs = {"Intro"};
  return snapshot;
}

TEST(Takeover, EnvelopePacksUnpacksAndRefusesDamage) {
  using korvala_core::takeover::Envelope;
  auto envelope = Envelope::pack(sample_snapshot());
  ASSERT_OK(envelope);
  const auto gzip = veltra_support::base64_decode(envelope->data);
  ASSERT_TRUE(gzip.has_value());
  // A fixed gzip header: magic, deflate, no flags, a zero modification time, then 04 and ff. The
  // explicit length 10 is needed because the literal holds zero bytes.
  EXPECT_EQ(gzip->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10));
  auto snapshot = Envelope::unpack(*envelope);
  ASSERT_OK(snapshot);
  EXPECT_EQ(*snapshot, sample_snapshot());

  Envelope upper = *envelope;
  // The digest is compared case-sensitively. The cast matters because toupper is undefined for
  // negative char values.
  for (char& c : upper.digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FAILS_WITH(Envelope::unpack(upper), "Herstelkopie onvolledig of gewijzigd");
  Envelope broken = *envelope;
  broken.data.insert(4, "\n");
  EXPECT_FAILS_WITH(Envelope::unpack(broken), "Herstelkopie ongeldig");
  Envelope truncated = *envelope;
  // Cuts 6 bytes of gzip's 8-byte trailer (checksum and length), so the compressed data itself
  // stays whole.
  truncated.data = veltra_support::base64_encode(gzip->substr(0, gzip->size() - 6));
  EXPECT_FAILS_WITH(Envelope::unpack(truncated), "Herstelkopie beschadigd");
  Envelope short_digest = *envelope;
  short_digest.digest.pop_back();
  EXPECT_FAILS_WITH(Envelope::unpack(short_digest), "Herstelkopie te groot of ongeldig");
  Envelope trailing = *envelope;
  // The digest is unchanged and still matches, so it does not cover the encoded text; bytes after
  // the gzip stream are ignored.
  trailing.data = veltra_support::base64_encode(*gzip + "garbage!");
  EXPECT_OK(Envelope::unpack(trailing));
}

TEST(Takeover, OriginChecksAndStrictRecords) {
  using korvala_core::takeover::Origin;
  EXPECT_OK(Origin::validate({"172.31.255.255", 17765, std::nullopt}));
  EXPECT_OK(Origin::validate({"169.254.0.1", 1, "67e5504410b1426f9247bb680e5fe0c8"}));
  // Each entry breaks one rule: three non-private addresses, port 0, then a malformed identifier.
  for (const Origin& bad : {Origin{"172.32.0.1", 1, {}}, Origin{"100.64.0.1", 1, {}}, Origin{"8.8.8.8", 1, {}},
                            Origin{"10.0.0.1", 0, {}}, Origin{"10.0.0.1", 1, "nope"}}) {
    EXPECT_FAILS_WITH(Origin::validate(bad), "Oorspronkelijke beheerverbinding ongeldig");
  }
  EXPECT_OK(read_text<Origin>(R"(["10.0.0.1", 1, null])"));
  // The array form needs its third element, even when that is null.
  EXPECT_FALSE(read_text<Origin>(R"(["10.0.0.1", 1])").ok());
  EXPECT_FALSE(read_text<Origin>(R"({"host": "10.0.0.1", "port": 1, "extra": 0})").ok());
  EXPECT_FALSE(read_text<Origin>(R"({"host": "010.0.0.1", "port": 1})").ok());
}

}  // namespace
