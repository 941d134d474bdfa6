// Reading and checking song datagrams. Only the canonical OSC form of one message passes: the
// decoded message is encoded again and must give the same bytes.
#include <korvala_core/bandhelper/input.hpp>

#include <algorithm>
#include <limits>
#include <string_view>

#include <korvala_core/osc/message.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::bandhelper {
namespace {

constexpr std::string_view kPlainAddress = "/korvala/song";
constexpr std::string_view kExtendedAddress = "/veltra/song";
constexpr std::string_view kBundle = "#bundle";
constexpr std::size_t kMaxTitleChars = 80;

// Stops at the largest value instead of wrapping back to zero.
void count(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

bool loopback(const osc::Sender& from) { return from.ipv4 && (from.endpoint.ip.value >> 24) == 127; }

bool all_text(const std::vector<osc::Arg>& args) {
  return std::all_of(args.begin(), args.end(), [](const osc::Arg& arg) { return arg.kind() == osc::Arg::Kind::kText; });
}

}  // namespace

Reading check_datagram(std::span<const std::uint8_t> datagram, const osc::Sender& from) {
  // A datagram that fills the whole read buffer may have been cut off, so reaching the buffer size
  // already counts as too large.
  if (datagram.size() >= kSongBufferBytes) return std::string("Lokaal nummerbericht te groot");
  const std::string not_local = "Alleen een lokaal, enkel nummerbericht wordt geaccepteerd";
  if (!loopback(from)) return not_local;
  // The size test comes first so that the comparison cannot read past a datagram shorter than the
  // marker.
  if (datagram.size() >= kBundle.size() &&
      std::equal(kBundle.begin(), kBundle.end(), datagram.begin())) {
    return not_local;
  }
  auto decoded = osc::decode(datagram);
  if (!decoded.ok()) return std::string("Ongeldig OSC-nummerbericht");
  if (decoded->size() != 1) return std::string("Gebruik het nummerbericht /korvala/song");
  const osc::Message& message = decoded->front();
  const bool extended = message.address == kExtendedAddress;
  if (!extended && message.address != kPlainAddress) return std::string("Gebruik het nummerbericht /korvala/song");

  Display display;
  const auto& args = message.args;
  if (args.size() == 1 && all_text(args)) {
    // a title alone: the empty display
  } else if (extended && args.size() == 2 && all_text(args)) {
    auto read = veltra_support::record::read_text<Display>(args[1].as_text());
    if (!read.ok()) return std::string("Ongeldige nummerweergave");
    display = std::move(read).value();
    if (auto valid = Display::validate(display); !valid.ok()) return std::string(valid.error());
  } else {
    return std::string("Een nummerbericht moet precies één teksttitel bevatten");
  }

  // Bytes that the decoder let pass but the encoder would not write, such as a tail after the last
  // argument, make the two sequences differ.
  const osc::Bytes again = osc::encode(message.address, args);
  if (!std::equal(again.begin(), again.end(), datagram.begin(), datagram.end())) {
    return std::string("OSC-nummerbericht bevat extra of ongeldige gegevens");
  }

  // Both accepted argument forms have a first argument, so args[0] exists here. The limits apply
  // to the trimmed title: blanks around it do not count towards the 80, and a title of blanks
  // alone ends at 0 characters and is refused.
  std::string title = veltra_support::trim(args[0].as_text());
  const auto chars = veltra_support::char_count(title);
  if (!chars || *chars < 1 || *chars > kMaxTitleChars || veltra_support::has_control(title)) {
    return std::string("Nummertitel moet 1 tot 80 geldige tekens bevatten");
  }
  return Accepted{std::move(title), extended, std::move(display), from.endpoint};
}

std::vector<Reading> Input::messages() {
  std::vector<Reading> results;
  if (!socket) return results;
  std::vector<std::uint8_t> buffer(kSongBufferBytes);
  // The fixed number of reads keeps a steady stream of datagrams from holding the caller in this
  // loop.
  for (std::size_t read = 0; read < kSongReadsPerPass; ++read) {
    auto got = socket->receive_waiting(buffer);
    // A read error ends the pass but keeps the readings gathered before it.
    if (!got.ok()) {
      results.emplace_back(std::string("Nummerbericht kon niet worden gelezen"));
      break;
    }
    if (!*got) break;
    // Counted before the check, so refused datagrams are included.
    count(received);
    // The buffer is reused for the next read, so only the first size bytes belong to this
    // datagram.
    const std::span<const std::uint8_t> datagram(buffer.data(), (*got)->size);
    results.push_back(check_datagram(datagram, (*got)->from));
  }
  return results;
}

}  // namespace korvala_core::bandhelper
