// The app-to-app wire: one loopback TCP stream secured by the Noise handshake
// "Noise_NNpsk0_25519_ChaChaPoly_SHA256" (the caller's domain text as prologue, its 32-byte key
// at position 0), carrying JSON values as encrypted frames with a 2-byte big-endian length.
// A Wire serves one short exchange and lives at most 15 s after its handshake; it is used by
// one thread at a time and holds no lock. Every failure closes the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

#include <veltra_network/noise.hpp>
#include <veltra_network/tcp.hpp>

namespace veltra_network::wire {

inline constexpr std::size_t kMaxFrameBytes = 65535;
inline constexpr std::size_t kMaxMessageBytes = 7'340'032;  // 7 MiB of compact JSON text
inline constexpr std::size_t kChunkBytes = 60'000;
inline constexpr std::size_t kHandshakeBufferBytes = 1024;
inline constexpr std::chrono::seconds kLifetime{15};
inline constexpr std::chrono::milliseconds kHandshakeTimeout{2000};
// Nesting deeper than this, and repeated keys, are refused on reading.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Reads one frame and returns its body (1 to 65,535 bytes), within the stream's read timeout.
veltra_support::Result<std::vector<std::uint8_t>> frame_read(TcpStream& stream);
// Writes one frame holding `body` (1 to 65,535 bytes), within the stream's write timeout.
veltra_support::Status frame_write(TcpStream& stream, std::span<const std::uint8_t> body);

// Which side starts the handshake: the connecting side is the initiator.
enum class Side { kInitiator, kResponder };

struct WireOptions {
  // The deadline's clock; tests hand in a ManualClock. Socket timeouts always use real time.
  std::shared_ptr<veltra_support::Clock> clock;
  std::chrono::nanoseconds lifetime = kLifetime;
  // A fixed private ephemeral key, for known-answer tests only.
  std::optional<noise::Key> fixed_ephemeral;
};

class Wire {
 public:
  // Runs the handshake on `stream` (owned from now on) and returns a ready channel.
  static veltra_support::Result<Wire> connect_domain(TcpStream stream, std::span<const std::uint8_t> key, Side side,
                                                     std::string_view domain, WireOptions options = {});

  Wire(Wire&&) noexcept = default;
  Wire& operator=(Wire&&) noexcept = default;

  // Sets both the read and the write timeout of the stream.
  veltra_support::Status set_io_timeout(std::chrono::milliseconds timeout);
  // Fails once the deadline has passed (at the deadline itself it still passes).
  veltra_support::Status check() const;
  // Receives one message (any chunking whose chunks fit a frame).
  veltra_support::Result<nlohmann::json> read();
  // Sends one value as one message in chunks of 60,000 bytes.
  veltra_support::Status send(const nlohmann::json& value);

  const noise::Key& handshake_hash() const { return transport_.handshake_hash(); }
  bool closed() const { return !stream_.valid(); }

 private:
  Wire(TcpStream stream, noise::Transport transport, std::shared_ptr<veltra_support::Clock> clock,
       veltra_support::Clock::SteadyPoint deadline)
      : stream_(std::move(stream)), transport_(std::move(transport)), clock_(std::move(clock)), deadline_(deadline) {}

  veltra_support::Failure<std::string> fail_closed(std::string text);

  TcpStream stream_;
  noise::Transport transport_;
  std::shared_ptr<veltra_support::Clock> clock_;
  veltra_support::Clock::SteadyPoint deadline_;
};

}  // namespace veltra_network::wire
