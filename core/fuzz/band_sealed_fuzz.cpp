// Arbitrary member messages against the leading side: the bytes are the frames a member app
// sends after the hello; `serve_as` must refuse whatever does not carry a valid seal without
// running its handler, and `open` must never accept a value it did not seal.
#include <korvala_core/peer/digest.hpp>
#include <korvala_core/peer/exchange.hpp>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <thread>

namespace {
const std::string kCode = "0123456789abcdef0123456789abcdef";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As a sealed value: only a seal made with the code opens.
  if (auto parsed = korvala_core::peer::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size))) {
    (void)korvala_core::peer::open(kCode, *parsed);
    (void)korvala_core::peer::require_display_protocol(*parsed);
  }

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  korvala_core::peer::Stream served{veltra_support::UniqueFd(pair[0])};
  korvala_core::peer::Stream member{veltra_support::UniqueFd(pair[1])};
  (void)korvala_core::peer::timeouts(member);
  std::thread feed([&] {
    (void)member.write_all(data, size, member.write_deadline());
    member.shutdown();
  });
  bool handled = false;
  const korvala_core::peer::Handler handler = [&](nlohmann::json) -> veltra_support::Result<nlohmann::json> {
    handled = true;
    return nlohmann::json(nullptr);
  };
  (void)korvala_core::peer::serve_as(served, {{"Velko", kCode}}, std::nullopt, handler);
  feed.join();
  // The nonce of this connection is fresh and random: no fixed input can carry a seal over it.
  if (handled) __builtin_trap();
  return 0;
}
