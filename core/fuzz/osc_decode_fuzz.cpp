// Feeds arbitrary datagrams to the OSC decoder; any crash or out-of-bounds read is a bug.
#include <korvala_core/osc/message.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  auto decoded = korvala_core::osc::decode(datagram);
  if (decoded.ok()) {
    for (const auto& message : *decoded) {
      for (const auto& arg : message.args) {
        (void)arg.text();
        (void)arg.number();
      }
      // What decodes must encode and decode again to the same message.
      auto again = korvala_core::osc::decode(korvala_core::osc::encode(message.address, message.args));
      if (!again.ok() || again->size() != 1 || (*again)[0] != message) __builtin_trap();
    }
  }
  return 0;
}
