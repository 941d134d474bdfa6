// Feeds arbitrary bytes to the band link's frame reader as a peer would send them; any crash,
// hang or out-of-bounds read is a bug. A value it reads must be written back as one frame.
#include <korvala_core/peer/wire.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

namespace {

using korvala_core::peer::Stream;

// Two connected ends with the band link's settings.
std::optional<std::pair<Stream, Stream>> connected_pair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
  std::pair<Stream, Stream> pair{Stream(veltra_support::UniqueFd(ends[0])), Stream(veltra_support::UniqueFd(ends[1]))};
  (void)korvala_core::peer::timeouts(pair.first);
  (void)korvala_core::peer::timeouts(pair.second);
  return pair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = connected_pair();
  if (!first) return 0;
  Stream& reader = first->first;
  Stream& writer = first->second;
  std::thread feed([&] {
    (void)writer.write_all(data, size, writer.write_deadline());
    writer.shutdown();
  });
  auto value = korvala_core::peer::receive(reader);
  feed.join();
  if (!value) return 0;
  auto second = connected_pair();
  if (!second) return 0;
  Stream& in = second->first;
  Stream& out = second->second;
  std::thread send([&] { (void)korvala_core::peer::send(out, *value); });
  auto read = korvala_core::peer::receive(in);
  send.join();
  if (!read || *read != *value) __builtin_trap();
  return 0;
}
