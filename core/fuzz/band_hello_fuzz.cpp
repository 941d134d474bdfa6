// Arbitrary leading-side answers (the hello and the reply frames) against the member side of one
// exchange, over a loopback connection: any crash or hang is a bug, and nothing whose seal was
// not made with the member's code may pass as a reply.
#include <korvala_core/peer/exchange.hpp>

#include <cstddef>
#include <cstdint>
#include <thread>

#include <veltra_network/tcp.hpp>

namespace {
const std::string kCode = "0123456789abcdef0123456789abcdef";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto listener = veltra_network::TcpListener::bind_loopback(0);
  if (!listener) return 0;
  const auto port = *listener->local_port();
  std::thread leader([&] {
    auto accepted = listener->accept(std::chrono::milliseconds(2000));
    if (!accepted || !*accepted) return;
    auto& stream = **accepted;
    (void)korvala_core::peer::timeouts(stream);
    (void)stream.write_all(data, size, stream.write_deadline());
    stream.shutdown();
  });
  auto reply = korvala_core::peer::authenticated_reply(0x7F000001u, port, kCode,
                                                       nlohmann::json{{"member", "Velko"}});
  leader.join();
  if (reply) __builtin_trap();  // a reply passes only under a seal made with the member's code
  return 0;
}
