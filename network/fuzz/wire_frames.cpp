// Fuzzes everything a peer controls on the wire after the handshake: frame lengths, frame
// bodies (sealed or raw), chunk flags and the JSON text they assemble; also the endpoint file
// reader and the query reader. Input: records of [kind][length: 2 bytes][bytes]; kind 0 seals
// the bytes as the next transport message, any other kind writes them raw.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <veltra_network/companion.hpp>
#include <veltra_network/noise.hpp>
#include <veltra_network/wire.hpp>

namespace {

using namespace veltra_network;

const std::vector<std::uint8_t> kKey(32, 0x33);
constexpr std::string_view kPrologue = "VELTRA fuzz 1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)companion::parse_endpoint(std::string_view(reinterpret_cast<const char*>(data), size));

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  TcpStream peer_stream{veltra_support::UniqueFd(fds[0])};
  TcpStream wire_stream{veltra_support::UniqueFd(fds[1])};
  peer_stream.set_timeouts(std::chrono::milliseconds(200), std::chrono::milliseconds(200));

  // The handshake messages are small enough to wait in the socket buffers, so one thread can
  // play both sides.
  const std::vector<std::uint8_t> prologue(kPrologue.begin(), kPrologue.end());
  auto peer = noise::Handshake::start(noise::kProtocolName, noise::Role::kInitiator, prologue, kKey,
                                      noise::Key{1, 2, 3});
  if (!peer) return 0;
  auto m1 = peer->write_message({});
  if (!m1 || !wire::frame_write(peer_stream, *m1)) return 0;
  wire::WireOptions options;
  options.fixed_ephemeral = noise::Key{4, 5, 6};
  auto channel = wire::Wire::connect_domain(std::move(wire_stream), kKey, wire::Side::kResponder, kPrologue, options);
  if (!channel) return 0;
  auto m2 = wire::frame_read(peer_stream);
  if (!m2 || !peer->read_message(*m2)) return 0;
  auto transport = peer->into_transport();
  if (!transport) return 0;
  if (!channel->set_io_timeout(std::chrono::milliseconds(50))) return 0;

  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t kind = data[at];
    const std::size_t length = std::min<std::size_t>((data[at + 1] << 8) | data[at + 2], size - at - 3);
    const std::vector<std::uint8_t> bytes(data + at + 3, data + at + 3 + length);
    at += 3 + length;
    if (kind == 0) {
      auto sealed = transport->encrypt(bytes);
      if (!sealed || !wire::frame_write(peer_stream, *sealed)) break;
    } else if (peer_stream.write_all(bytes.data(), bytes.size(), peer_stream.write_deadline()) != IoStatus::kOk) {
      break;
    }
  }
  ::shutdown(peer_stream.fd(), SHUT_WR);
  for (int i = 0; i < 64; ++i) {
    auto value = channel->read();
    if (!value) break;
    (void)companion::Query::from_json(*value);
  }
  return 0;
}
