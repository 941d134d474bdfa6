/*
 * Carries JSON messages over a TCP stream, encrypted with the keys of a Noise handshake.
 * connect_domain() runs the handshake and hands the stream, the cipher state and a deadline to a
 * Wire. send() cuts the JSON text into chunks, puts a flag byte before each, encrypts them and
 * writes each as a frame with a two-byte length; read() does the reverse until the flag marks the
 * last chunk. Both sides must handle the frames in the same order, since the cipher state moves on
 * with each one. Nearly every failure closes the stream, because a half-finished message cannot be
 * resumed.
 */
#include <veltra_network/wire.hpp>

#include <string>

#include <veltra_support/record.hpp>

namespace veltra_network::wire {
namespace {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

constexpr const char* kInterrupted = "Netwerkverbinding onderbroken";
constexpr const char* kAuthFailed = "Bandcode klopt niet of verbinding beschadigd";

}  // namespace

Result<std::vector<std::uint8_t>> frame_read(TcpStream& stream) {
  // One budget for the whole frame: a peer that sends a byte now and then gains nothing.
  const auto deadline = stream.read_deadline();
  std::uint8_t header[2];
  if (stream.read_exact(header, sizeof header, deadline) != IoStatus::kOk) return fail(kInterrupted);
  // High byte first: the header 0x01 0x2C means 256 + 44 = 300 bytes. Two bytes cannot announce
  // more than 65,535, which also bounds the buffer allocated below.
  const std::size_t length = (static_cast<std::size_t>(header[0]) << 8) | header[1];
  if (length == 0) return fail("Leeg netwerkframe");
  std::vector<std::uint8_t> body(length);
  if (stream.read_exact(body.data(), length, deadline) != IoStatus::kOk) return fail("Netwerkframe onderbroken");
  return body;
}

Status frame_write(TcpStream& stream, std::span<const std::uint8_t> body) {
  // The limit must stay within 65,535; a larger size would lose its upper bits in the two-byte
  // header.
  if (body.size() > kMaxFrameBytes) return fail("Netwerkframe te groot");
  // An empty frame is refused by every reader; writing one would only break the channel later.
  if (body.empty()) return fail("Leeg netwerkframe");
  std::vector<std::uint8_t> frame(2 + body.size());
  frame[0] = static_cast<std::uint8_t>(body.size() >> 8);
  frame[1] = static_cast<std::uint8_t>(body.size() & 0xff);
  std::copy(body.begin(), body.end(), frame.begin() + 2);
  if (stream.write_all(frame.data(), frame.size(), stream.write_deadline()) != IoStatus::kOk) {
    return fail(kInterrupted);
  }
  return {};
}

// `domain` enters the handshake as the Noise prologue. Both sides must pass the same text and key;
// with different domains the handshake fails even if the keys match.
Result<Wire> Wire::connect_domain(TcpStream stream, std::span<const std::uint8_t> key, Side side,
                                  std::string_view domain, WireOptions options) {
  // `stream` is a local: returning early closes it.
  if (!stream.set_blocking()) return fail("Netwerkmodus kon niet worden ingesteld");
  // These timeouts also stay in force after the handshake, until set_io_timeout() replaces them.
  if (!stream.set_timeouts(kHandshakeTimeout, kHandshakeTimeout)) return fail("Netwerktimeout mislukt");

  const auto* prologue = reinterpret_cast<const std::uint8_t*>(domain.data());
  const noise::Role role = side == Side::kInitiator ? noise::Role::kInitiator : noise::Role::kResponder;
  auto started = noise::Handshake::start(noise::kProtocolName, role, std::span(prologue, domain.size()), key,
                                         options.fixed_ephemeral);
  if (!started) {
    switch (started.error()) {
      case noise::Error::kProtocolName: return fail("Protocol ontbreekt");
      case noise::Error::kKeyLength: return fail("Bandcode ongeldig");
      default: return fail("Beveiliging kon niet starten");
    }
  }
  noise::Handshake handshake = std::move(started).value();

  auto write_own = [&]() -> Status {
    auto message = handshake.write_message({});
    if (!message || message->size() > kHandshakeBufferBytes) return fail("Koppelen mislukt");
    return frame_write(stream, *message);
  };
  auto read_peer = [&]() -> Status {
    VELTRA_ASSIGN(auto frame, frame_read(stream));
    if (frame.size() > kHandshakeBufferBytes) return fail(kAuthFailed);
    if (!handshake.read_message(frame)) return fail(kAuthFailed);
    return {};
  };
  // The initiator speaks first. If both sides began by reading, each would wait for the other
  // until its timeout.
  if (side == Side::kInitiator) {
    VELTRA_TRY(write_own());
    VELTRA_TRY(read_peer());
  } else {
    VELTRA_TRY(read_peer());
    VELTRA_TRY(write_own());
  }
  auto transport = handshake.into_transport();
  if (!transport) return fail("Beveiliging niet gereed");

  auto clock = options.clock ? options.clock : veltra_support::system_clock();
  // The lifetime starts once the handshake is done and is fixed as a point on the steady clock, so
  // changes to the system time do not move it.
  const auto deadline =
      clock->steady_now() + std::chrono::duration_cast<veltra_support::Clock::SteadyPoint::duration>(options.lifetime);
  return Wire(std::move(stream), std::move(transport).value(), std::move(clock), deadline);
}

// For failures after which the two sides may no longer agree on the position in the stream or the
// cipher state. Later calls then stop at their stream_.valid() test.
veltra_support::Failure<std::string> Wire::fail_closed(std::string text) {
  stream_.close();
  return fail(std::move(text));
}

Status Wire::set_io_timeout(std::chrono::milliseconds timeout) {
  if (!stream_.valid() || !stream_.set_timeouts(timeout, timeout)) return fail_closed("Tunnel kon niet starten");
  return {};
}

// Leaves closing to its callers. It runs between frames, so a frame already under way is limited
// by the stream's own deadline instead.
Status Wire::check() const {
  if (clock_->steady_now() > deadline_) return fail("Synchronisatie duurde te lang");
  return {};
}

Result<nlohmann::json> Wire::read() {
  std::string text;
  for (;;) {
    if (auto on_time = check(); !on_time) return fail_closed(on_time.error());
    if (!stream_.valid()) return fail(kInterrupted);
    auto frame = frame_read(stream_);
    if (!frame) return fail_closed(frame.error());
    auto plain = transport_.decrypt(*frame);
    if (!plain) return fail_closed("Netwerkbericht niet authentiek");
    const auto& bytes = *plain;
    // The first byte is the flag: 0 for more to come, 1 for the last chunk. A chunk needs at least
    // one byte of text, so empty chunks cannot keep the loop going without progress. The total is
    // tested before the text grows.
    if (bytes.size() < 2 || bytes[0] > 1 || text.size() + (bytes.size() - 1) > kMaxMessageBytes) {
      return fail_closed("Netwerkbericht te groot of ongeldig");
    }
    text.append(reinterpret_cast<const char*>(bytes.data()) + 1, bytes.size() - 1);
    if (bytes[0] == 1) break;
  }
  // The strict reader also refuses repeated keys and nesting deep enough to exhaust a stack.
  veltra_support::record::ParseOptions parse_options;
  parse_options.max_depth = kMaxJsonDepth;
  auto node = veltra_support::record::parse(text, parse_options);
  if (!node) return fail_closed("Netwerkgegevens niet herkend");
  nlohmann::json value;
  if (!veltra_support::record::read_into(*node, value)) return fail_closed("Netwerkgegevens niet herkend");
  return value;
}

Status Wire::send(const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    return fail_closed("Netwerkgegevens ongeldig");
  }
  // Nothing has been sent at this point, so the channel stays open and can still carry a smaller
  // message.
  if (text.size() > kMaxMessageBytes) return fail("Netwerkbericht te groot");
  std::size_t offset = 0;
  do {
    if (auto on_time = check(); !on_time) return fail_closed(on_time.error());
    if (!stream_.valid()) return fail(kInterrupted);
    // With a text of two full chunks and 5 bytes, the sizes are full, full and 5, with flags 0, 0
    // and 1. A text of exactly two chunks gets its 1 on the second; no empty chunk follows.
    const std::size_t size = std::min(kChunkBytes, text.size() - offset);
    const bool last = offset + size == text.size();
    std::vector<std::uint8_t> plain(1 + size);
    plain[0] = last ? 1 : 0;
    std::copy_n(text.data() + offset, size, reinterpret_cast<char*>(plain.data()) + 1);
    auto sealed = transport_.encrypt(plain);
    if (!sealed) return fail_closed("Versleutelen mislukt");
    // The cipher state has already moved on for this chunk, so a failed write cannot be retried
    // and closes the channel.
    if (auto written = frame_write(stream_, *sealed); !written) return fail_closed(written.error());
    offset += size;
  } while (offset < text.size());
  return {};
}

}  // namespace veltra_network::wire
