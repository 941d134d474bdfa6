/*
 * Converts OSC messages to and from bytes, and X32 level positions to and from decibels. Decoding
 * enters at decode_depth, which hands a datagram to decode_bundle or decode_message; a bundle
 * sends each element back through decode_depth, one level deeper. The readers share a position
 * cursor that stays on four-byte boundaries. The level functions at the end round positions onto
 * the mixer's grids, so that values can be compared by grid step instead of by raw decibels.
 */
#include <korvala_core/osc/message.hpp>

#include <veltra_support/text.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>

namespace korvala_core::osc {
namespace {

constexpr int kMaxBundleDepth = 8;
// The explicit length keeps the closing NUL in the view, which decode_depth compares as the eighth
// byte.
constexpr std::string_view kBundleHead{"#bundle\0", 8};

void put_u32(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// Reads big-endian without a bounds check, so callers first make sure that four bytes remain at
// position.
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t position) {
  return (std::uint32_t{bytes[position]} << 24) | (std::uint32_t{bytes[position + 1]} << 16) |
         (std::uint32_t{bytes[position + 2]} << 8) | std::uint32_t{bytes[position + 3]};
}

// Pads by the length of the whole buffer, which works because encode starts each message in an
// empty one.
void pad_to_four(Bytes& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

Result<std::vector<Message>> decode_message(std::span<const std::uint8_t> datagram) {
  const std::size_t n = datagram.size();
  std::size_t position = 0;
  VELTRA_ASSIGN(std::string address, read_string(datagram, position));
  if (address.empty() || address.front() != '/') return fail("OSC-adres ongeldig");
  VELTRA_ASSIGN(std::string tags, read_string(datagram, position));
  if (tags.empty() || tags.front() != ',') return fail("OSC-typen ontbreken");

  Message message{std::move(address), {}};
  for (std::size_t t = 1; t < tags.size(); ++t) {
    const char tag = tags[t];
    if (tag == 'b') {
      // Every step checks the bounds before it moves position, so position never passes n and this
      // unsigned subtraction cannot wrap.
      if (n - position < 4) return fail("OSC-bloblengte ontbreekt");
      const std::uint32_t length = get_u32(datagram, position);
      position += 4;
      // The length is compared with what remains, not added to position first, so a huge length
      // cannot overflow the check.
      if (length > n - position) return fail("OSC-blob is onvolledig");
      const auto* begin = datagram.data() + position;
      Bytes blob(begin, begin + length);
      position += length;
      // A blob ending at byte 25 moves the cursor to 28; one ending at 24 leaves it there.
      const std::size_t padded = (position + 3) / 4 * 4;
      if (padded > n) return fail("OSC-blobpadding ontbreekt");
      position = padded;
      message.args.push_back(Arg::Blob(std::move(blob)));
    } else if (tag == 's') {
      VELTRA_ASSIGN(std::string text, read_string(datagram, position));
      message.args.push_back(Arg::Text(std::move(text)));
    } else {
      if (n - position < 4) return fail("OSC-waarde ontbreekt");
      const std::uint32_t raw = get_u32(datagram, position);
      position += 4;
      if (tag == 'f') {
        message.args.push_back(Arg::Float(std::bit_cast<float>(raw)));
      } else if (tag == 'i') {
        message.args.push_back(Arg::Int(std::bit_cast<std::int32_t>(raw)));
      } else {
        return fail("Niet-ondersteund OSC-type");
      }
    }
  }
  // A lone message is returned as a list of one, the same shape that a bundle gives.
  std::vector<Message> messages;
  messages.push_back(std::move(message));
  return messages;
}

Result<std::vector<Message>> decode_bundle(std::span<const std::uint8_t> datagram, int depth) {
  const std::size_t n = datagram.size();
  // The smallest bundle is the 8-byte head plus the 8-byte time tag; with nothing after them the
  // result is an empty list.
  if (n < 16) return fail("Onvolledige OSC-bundle");
  std::vector<Message> messages;
  std::size_t position = 16;  // bytes 8..15 are the time tag, which the mixer link ignores
  while (position < n) {
    if (n - position < 4) return fail("Bundlelengte ontbreekt");
    const std::uint32_t size = get_u32(datagram, position);
    position += 4;
    if (size > n - position) return fail("Ongeldige bundlelengte");
    // One element that fails to decode fails the whole bundle, and the messages gathered before it
    // are dropped.
    VELTRA_ASSIGN(auto inner, decode_depth(datagram.subspan(position, size), depth + 1));
    for (auto& message : inner) messages.push_back(std::move(message));
    position += size;
  }
  return messages;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.message; }

char Arg::tag() const {
  // Indexed by the alternative that value_ holds, so these letters must stay in the order of its
  // alternatives.
  static constexpr char kTags[] = {'i', 'f', 's', 'b'};
  return kTags[value_.index()];
}

std::string Arg::text() const {
  switch (kind()) {
    case Kind::kInt:
      return std::to_string(as_int());
    case Kind::kFloat: {
      const float value = as_float();
      if (std::isnan(value)) return "NaN";
      if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
      // Fixed notation writes out every zero: the largest float takes 39 digits and the tiniest
      // under 60 characters, so the buffer is never too short and done.ec needs no check.
      char buffer[128];
      const auto done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
      return std::string(buffer, done.ptr);
    }
    case Kind::kText:
      return as_text();
    case Kind::kBlob:
      return {};
  }
  return {};
}

Result<double> Arg::number() const {
  if (kind() == Kind::kInt) return static_cast<double>(as_int());
  if (kind() == Kind::kFloat && std::isfinite(as_float())) return static_cast<double>(as_float());
  return fail("Ongeldige numerieke OSC-waarde");
}

bool operator==(const Arg& a, const Arg& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Arg::Kind::kFloat) {
    // Comparing bits makes a NaN equal to an identical NaN and keeps 0.0 apart from -0.0, unlike a
    // float comparison.
    return std::bit_cast<std::uint32_t>(a.as_float()) == std::bit_cast<std::uint32_t>(b.as_float());
  }
  return a.value_ == b.value_;
}

void string(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
  // The terminator goes in before the padding, so text whose length is already a multiple of four
  // grows by four zero bytes: "/abc" takes 8 bytes.
  out.push_back(0);
  pad_to_four(out);
}

Result<std::string> read_string(std::span<const std::uint8_t> datagram, std::size_t& position) {
  const std::size_t n = datagram.size();
  if (position > n) return fail("Onvolledig OSC-bericht");
  const auto* begin = datagram.data() + position;
  const auto* end = datagram.data() + n;
  const auto* nul = std::find(begin, end, std::uint8_t{0});
  if (nul == end) return fail("OSC-string ontbreekt");
  std::string text(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(nul - begin));
  if (!veltra_support::valid_utf8(text)) return fail("OSC bevat ongeldige tekst");
  const auto nul_index = static_cast<std::size_t>(nul - datagram.data());
  // Skips to the first multiple of four after the terminator: a NUL at index 4 to 7 gives 8. On
  // success position is therefore at most n.
  position = nul_index / 4 * 4 + 4;
  if (position > n) return fail("OSC-padding ontbreekt");
  return text;
}

Bytes encode(std::string_view address, const std::vector<Arg>& args) {
  Bytes out;
  string(out, address);
  std::string tags(",");
  for (const auto& arg : args) tags.push_back(arg.tag());
  string(out, tags);
  for (const auto& arg : args) {
    switch (arg.kind()) {
      case Arg::Kind::kInt:
        put_u32(out, std::bit_cast<std::uint32_t>(arg.as_int()));
        break;
      case Arg::Kind::kFloat:
        put_u32(out, std::bit_cast<std::uint32_t>(arg.as_float()));
        break;
      case Arg::Kind::kText:
        string(out, arg.as_text());
        break;
      case Arg::Kind::kBlob:
        // The stored length leaves out the padding; decode_message works the padding out again
        // from the position.
        put_u32(out, static_cast<std::uint32_t>(arg.as_blob().size()));
        out.insert(out.end(), arg.as_blob().begin(), arg.as_blob().end());
        pad_to_four(out);
        break;
    }
  }
  return out;
}

Result<std::vector<Message>> decode_depth(std::span<const std::uint8_t> datagram, int depth) {
  if (depth > kMaxBundleDepth) return fail("OSC-bundle te diep");
  if (datagram.size() >= 8 && std::memcmp(datagram.data(), kBundleHead.data(), 8) == 0) {
    return decode_bundle(datagram, depth);
  }
  return decode_message(datagram);
}

Result<double> level_to_db(double x) {
  // Written as a negation so that NaN, for which both comparisons are false, is refused too.
  if (!(x >= 0.0 && x <= 1.0)) return fail("X32-niveau buiten bereik");
  if (x == 0.0) return -90.0;
  // The four lines meet at their borders: 0.5 gives -10 dB, 0.25 gives -30 and 0.0625 gives -60 on
  // either side. Position 0.75 is 0 dB.
  if (x >= 0.5) return 40.0 * x - 30.0;
  if (x >= 0.25) return 80.0 * x - 50.0;
  if (x >= 0.0625) return 160.0 * x - 70.0;
  return 480.0 * x - 90.0;
}

double db_to_level(double level_db) {
  if (std::isnan(level_db)) return 0.0;  // an unreadable level is written as silence
  // The inverse of level_to_db, with out-of-range levels held at the ends: +20 dB becomes 10 and
  // gives position 1.0, while -45 dB gives 25 / 160 = 0.15625.
  const double d = std::clamp(level_db, -90.0, 10.0);
  if (d <= -90.0) return 0.0;
  if (d < -60.0) return (d + 90.0) / 480.0;
  if (d < -30.0) return (d + 70.0) / 160.0;
  if (d < -10.0) return (d + 50.0) / 80.0;
  return (d + 30.0) / 40.0;
}

double quantise_send(double position) { return std::floor(position * 160.0 + 0.5) / 160.0; }
double quantise_master(double position) { return std::floor(position * 1023.0 + 0.5) / 1023.0; }
double send_position(double level_db) { return quantise_send(db_to_level(level_db)); }
double master_position(double level_db) { return quantise_master(db_to_level(level_db)); }

bool send_matches(const Send& a, const Send& b) {
  const double level_a = send_position(a.level_db);
  const double level_b = send_position(b.level_db);
  // Levels are first put on the 1/160 grid, whose step of 0.00625 is well above 0.0015, so only
  // the same step matches. Pans may differ by about 1 on their scale of -100 to 100.
  return std::fabs(level_a - level_b) < 0.0015 && std::fabs(a.pan - b.pan) / 200.0 <= 0.005001 && a.on == b.on;
}

double stepped_send_db(double level_db, double step_db) {
  const double target = clamp_level_db(level_db + step_db);
  const auto grid = [](double db) { return std::lround(send_position(db) * 160.0); };
  const long from = grid(level_db);
  // A change too small to leave the current grid step would have no effect on the mixer, so it is
  // widened to one whole step. From 0 dB (step 120), +0.1 dB still rounds to 120, so step 121 is
  // used, which is 0.25 dB.
  if (step_db == 0.0 || grid(target) != from) return target;
  // At either end the clamp keeps the step where it is, so a push beyond 160 stays at 10 dB.
  const long next = std::clamp(from + (step_db > 0.0 ? 1L : -1L), 0L, 160L);
  const auto next_db = level_to_db(static_cast<double>(next) / 160.0);
  return next_db.ok() ? clamp_level_db(*next_db) : target;
}

}  // namespace korvala_core::osc
