/*
 * Packs a snapshot into a digest with base64 text, unpacks it again, and reads, writes and checks
 * origin records. Packing goes from JSON text through gzip to base64, and unpacking runs the same
 * steps backwards. Sizes are checked along the way, and the digest is compared before the text is
 * parsed. No state is kept between calls.
 */
#include <korvala_core/takeover/records.hpp>

#include <zlib.h>

#include <veltra_support/address_text.hpp>
#include <veltra_support/base64.hpp>
#include <veltra_support/random.hpp>

namespace korvala_core::takeover {
namespace {

constexpr std::size_t kMaxText = 16777216;           // 16 MiB of JSON text
constexpr std::size_t kMaxCompressed = 1048576;      // 1 MiB of gzip
// 1 MiB is 1048576 bytes, which makes 349526 groups of three, the last one padded; at four
// characters each that is 1398104.
constexpr std::size_t kMaxBase64 = 1398105;          // one more than the base64 of 1 MiB

// The origin record as declared; the host check sits in the codec below.
struct OriginFields {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> device;
};
constexpr auto record_fields(detail::Tag<OriginFields>) {
  using detail::Absent;
  using detail::field;
  // Only the device has a default for when it is absent; an origin without one reads as an empty
  // optional.
  return std::tuple{field("host", &OriginFields::host), field("port", &OriginFields::port),
                    field("device", &OriginFields::device, Absent::kDefault)};
}
constexpr detail::RecordOptions record_options(detail::Tag<OriginFields>) { return kStrictRecord; }

veltra_support::Result<std::string> gzip_fast(std::string_view text) {
  z_stream stream{};
  // Level 1 favours speed over size. In the window bits, 15 is the largest window and the added 16
  // selects the gzip wrapper instead of the zlib one.
  if (deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return veltra_support::fail("Herstelkopie kon niet worden ingepakt");
  }
  gz_header header{};
  // 255 stands for an unknown system in the gzip header. With the other header fields zero, no
  // time, file name or platform ends up in the bytes.
  header.os = 255;
  deflateSetHeader(&stream, &header);
  // Asked after the header is set, so the bound includes it. The output then fits in one deflate
  // call with Z_FINISH, and any result other than Z_STREAM_END is a failure.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  // The cast loses nothing, because pack refuses text over 16 MiB before calling this.
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const auto written = stream.total_out;
  // Freed before the result is examined, so the failing path releases the stream as well.
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return veltra_support::fail("Herstelkopie kon niet worden ingepakt");
  out.resize(written);
  return out;
}

// The first gzip member's output, at most `limit` bytes; none when it is damaged. `over` is set
// when the output reaches past the limit (reading stops there, before the trailer).
std::optional<std::string> gunzip_first(std::string_view bytes, std::size_t limit, bool& over) {
  over = false;
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  char buffer[65536];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    const int result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    // Checked after each block of at most 64 KiB, so the text grows at most one block past the
    // limit before reading stops. Output of exactly the limit is still accepted.
    if (out.size() > limit) {
      over = true;
      inflateEnd(&stream);
      return std::nullopt;
    }
    // zlib reports the end only after the checksum and length in the gzip trailer match. Bytes
    // after this first member are not read.
    if (result == Z_STREAM_END) break;
    // Input used up with room left in the buffer means that the data was cut short. With a full
    // buffer there may still be output waiting, so the loop goes round again.
    if (result != Z_OK || (stream.avail_in == 0 && stream.avail_out != 0)) {
      inflateEnd(&stream);
      return std::nullopt;
    }
  }
  inflateEnd(&stream);
  return out;
}

}  // namespace

// SHA-256 gives 32 bytes and so 64 hex digits, the length that unpack demands before it does any
// work.
std::string byte_digest(std::string_view bytes) {
  return veltra_support::hex_lower(veltra_support::sha256(bytes));
}

// The digest is taken over the uncompressed text, so it depends on the content and not on how gzip
// packed it.
veltra_support::Result<Envelope> Envelope::pack(const Snapshot& snapshot) {
  // Compact text with the keys of every object in ascending byte order.
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8; the catch turns that into an ordinary error.
    text = veltra_support::record::write_value(snapshot).dump();
  } catch (const nlohmann::json::exception& ex) {
    return veltra_support::fail(std::string(ex.what()));
  }
  // The same limits hold in unpack, so size is no reason for unpack to refuse an envelope made
  // here.
  if (text.size() > kMaxText) return veltra_support::fail("Herstelkopie te groot");
  VELTRA_ASSIGN(std::string compressed, gzip_fast(text));
  if (compressed.size() > kMaxCompressed) return veltra_support::fail("Herstelkopie te groot voor de bandkoppeling");
  return Envelope{byte_digest(text), veltra_support::base64_encode(compressed)};
}

// Each step guards the next: the lengths before decoding, the output limit during decompression,
// the digest before parsing, and the record check last.
veltra_support::Result<Snapshot> Envelope::unpack(const Envelope& envelope) {
  if (envelope.data.size() > kMaxBase64 || envelope.digest.size() != 64) {
    return veltra_support::fail("Herstelkopie te groot of ongeldig");
  }
  const auto compressed = veltra_support::base64_decode(envelope.data);
  if (!compressed) return veltra_support::fail("Herstelkopie ongeldig");
  bool over = false;
  const auto text = gunzip_first(*compressed, kMaxText, over);
  // Must come before the next check: both cases return no text, and only this flag tells "too
  // large" from "damaged".
  if (over) return veltra_support::fail("Uitgepakte herstelkopie te groot");
  if (!text) return veltra_support::fail("Herstelkopie beschadigd");
  if (byte_digest(*text) != envelope.digest) return veltra_support::fail("Herstelkopie onvolledig of gewijzigd");
  // The packed text is read as a parsed value: a repeated key keeps its last occurrence.
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception&) {
    return veltra_support::fail("Herstelkopie ongeldig");
  }
  auto snapshot = veltra_support::record::read_value<Snapshot>(value);
  if (!snapshot) return veltra_support::fail("Herstelkopie ongeldig");
  return std::move(snapshot).value();
}

// Stricter than the codec below, which checks only the address syntax: the address must also be
// private or loopback, the port not 0, and a device id, if given, a UUID. import_packet calls this
// for an origin it has just read.
veltra_support::Status Origin::validate(const Origin& origin) {
  const auto address = veltra_support::parse_ipv4(origin.host);
  if (!address || !veltra_support::is_private_or_loopback_ipv4(*address) || origin.port == 0 ||
      (origin.device && !veltra_support::is_uuid_text(*origin.device))) {
    return veltra_support::fail("Oorspronkelijke beheerverbinding ongeldig");
  }
  return {};
}

}  // namespace korvala_core::takeover

namespace veltra_support::record {

// Reads through OriginFields, so the field list stands in one place for reading and writing. The
// syntax error carries the position of the node; out is set only when the host parses.
Status Codec<korvala_core::takeover::Origin>::read(const Node& node, korvala_core::takeover::Origin& out) {
  VELTRA_ASSIGN(auto fields, veltra_support::record::read<korvala_core::takeover::OriginFields>(node));
  if (!veltra_support::parse_ipv4(fields.host)) return fail(at("invalid IPv4 address syntax", node.position));
  out = {std::move(fields.host), fields.port, std::move(fields.device)};
  return {};
}

nlohmann::ordered_json Codec<korvala_core::takeover::Origin>::write(const korvala_core::takeover::Origin& origin) {
  return write_json(korvala_core::takeover::OriginFields{origin.host, origin.port, origin.device});
}

}  // namespace veltra_support::record
