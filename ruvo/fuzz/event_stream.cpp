// Fuzzes what the assistant service controls in a streamed turn: the event stream, fed in
// pieces whose sizes the input picks, and the error reply it may send instead. Input: one byte
// of piece size, then the stream bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <veltra_ruvo/client.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t events = 0;
  veltra_ruvo::EventReader reader([&](const std::string& name, const nlohmann::json&) {
    if (name.empty()) __builtin_trap();
    return ++events < 64;
  });
  for (std::size_t at = 0; at < stream.size(); at += piece) reader.feed(stream.substr(at, piece));
  reader.finish();
  (void)veltra_ruvo::failure(401, stream);
  return 0;
}
