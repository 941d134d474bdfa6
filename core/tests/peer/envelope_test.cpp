// The recovery envelope's size caps on the receiving side.
#include <gtest/gtest.h>

#include <zlib.h>

#include <korvala_core/takeover/records.hpp>
#include <veltra_support/base64.hpp>
#include <veltra_support/testing/matchers.hpp>

namespace {

using korvala_core::takeover::Envelope;

// One gzip member of `size` zero bytes (a few kilobytes at the best compression).
std::string gzip_zeros(std::size_t size) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[65536];
  std::size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t chunk = std::min(left, zeros.size());
    left -= chunk;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(chunk);
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&stream);
  return out;
}

TEST(RecoveryEnvelope, InflatingPastTheCapStopsThere) {
  const std::string digest(64, '0');
  const auto over = gzip_zeros(16777217);
  EXPECT_FAILS_WITH(Envelope::unpack(Envelope{digest, veltra_support::base64_encode(over)}),
                    "Uitgepakte herstelkopie te groot");
  // A damaged trailer does not matter: reading stops before it.
  auto damaged = over;
  damaged[damaged.size() - 3] ^= 0x55;
  EXPECT_FAILS_WITH(Envelope::unpack(Envelope{digest, veltra_support::base64_encode(damaged)}),
                    "Uitgepakte herstelkopie te groot");
  // Exactly at the cap the text is read whole and then judged by its digest.
  EXPECT_FAILS_WITH(Envelope::unpack(Envelope{digest, veltra_support::base64_encode(gzip_zeros(16777216))}),
                    "Herstelkopie onvolledig of gewijzigd");
}

TEST(RecoveryEnvelope, DataLengthCaps) {
  const std::string digest(64, '0');
  EXPECT_FAILS_WITH(Envelope::unpack(Envelope{digest, std::string(1398105, 'A')}), "Herstelkopie ongeldig");
  EXPECT_FAILS_WITH(Envelope::unpack(Envelope{digest, std::string(1398106, 'A')}), "Herstelkopie te groot of ongeldig");
  EXPECT_FAILS_WITH(Envelope::unpack(Envelope{std::string(65, '0'), "AAAA"}), "Herstelkopie te groot of ongeldig");
}

}  // namespace
