// Shared pieces of the network tests: loopback stream pairs, a raw Noise peer that can send
// what a well-behaved Wire never would, and test data paths.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <veltra_network/noise.hpp>
#include <veltra_network/tcp.hpp>
#include <veltra_network/wire.hpp>

namespace veltra_network::testing {

inline std::filesystem::path test_data(const std::string& name) {
  if (const char* root = std::getenv("VELTRA_SOURCE_DIR"); root != nullptr && *root != '\0') {
    auto path = std::filesystem::path(root) / "network" / "tests" / "data" / name;
    if (std::filesystem::exists(path)) return path;
  }
  return std::filesystem::path(__FILE__).parent_path() / "data" / name;
}

// A connected pair of loopback TCP streams: first is the connecting side.
inline std::pair<TcpStream, TcpStream> stream_pair() {
  auto listener = TcpListener::bind_loopback(0);
  EXPECT_TRUE(listener.ok());
  const auto port = listener->local_port();
  EXPECT_TRUE(port.has_value());
  auto client = TcpStream::connect_loopback(*port, std::chrono::milliseconds(1000));
  EXPECT_TRUE(client.ok());
  auto server = listener->accept(std::chrono::milliseconds(2000));
  EXPECT_TRUE(server.ok() && server->has_value());
  return {std::move(client).value(), std::move(**server)};
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The other end of a Wire, speaking the handshake and transport by hand.
class RawPeer {
 public:
  explicit RawPeer(TcpStream stream) : stream_(std::move(stream)) {
    stream_.set_timeouts(std::chrono::milliseconds(5000), std::chrono::milliseconds(5000));
  }

  veltra_support::Status handshake(noise::Role role, std::span<const std::uint8_t> key, std::string_view domain) {
    auto prologue = bytes_of(domain);
    auto state = noise::Handshake::start(noise::kProtocolName, role, prologue, key);
    if (!state) return veltra_support::fail("start");
    auto& hs = *state;
    if (role == noise::Role::kInitiator) {
      auto m1 = hs.write_message({});
      VELTRA_TRY(wire::frame_write(stream_, *m1));
      VELTRA_ASSIGN(auto m2, wire::frame_read(stream_));
      if (!hs.read_message(m2)) return veltra_support::fail("read m2");
    } else {
      VELTRA_ASSIGN(auto m1, wire::frame_read(stream_));
      if (!hs.read_message(m1)) return veltra_support::fail("read m1");
      auto m2 = hs.write_message({});
      VELTRA_TRY(wire::frame_write(stream_, *m2));
    }
    auto transport = hs.into_transport();
    if (!transport) return veltra_support::fail("split");
    transport_.emplace(std::move(transport).value());
    return {};
  }

  // Encrypts one plaintext (flag byte included) and returns the frame body.
  std::vector<std::uint8_t> seal(const std::vector<std::uint8_t>& plaintext) { return *transport_->encrypt(plaintext); }

  veltra_support::Status send_body(const std::vector<std::uint8_t>& body) { return wire::frame_write(stream_, body); }
  veltra_support::Status send_plain(const std::vector<std::uint8_t>& plaintext) { return send_body(seal(plaintext)); }

  // Sends raw bytes (a frame header and whatever follows) without any framing.
  bool send_raw(const std::vector<std::uint8_t>& bytes) {
    return stream_.write_all(bytes.data(), bytes.size(), stream_.write_deadline()) == IoStatus::kOk;
  }

  veltra_support::Result<std::vector<std::uint8_t>> receive_plain() {
    VELTRA_ASSIGN(auto body, wire::frame_read(stream_));
    auto plain = transport_->decrypt(body);
    if (!plain) return veltra_support::fail("decrypt");
    return std::move(plain).value();
  }

  // True when the other side has closed the connection (end of stream within the timeout).
  bool sees_close() {
    std::uint8_t byte = 0;
    return stream_.read_exact(&byte, 1, stream_.read_deadline()) == IoStatus::kClosed;
  }

  TcpStream& stream() { return stream_; }

 private:
  TcpStream stream_;
  std::optional<noise::Transport> transport_;
};

inline const std::vector<std::uint8_t> kTestKey(32, 0x5a);
inline constexpr std::string_view kTestDomain = "VELTRA same-device companion activation 1";

}  // namespace veltra_network::testing
