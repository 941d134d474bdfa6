// Feeds arbitrary bytes to the session's frame and envelope readers: the first byte picks the
// frame kind, the rest is split at NUL bytes into frames of one session. No crash; a frame the
// ledger admits to run has an id, a short path and an object body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <veltra_browser_bridge/server/frames.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace server = veltra_browser_bridge::server;
  if (size == 0) return 0;
  const auto kind = static_cast<server::FrameKind>(data[0] % 5);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  server::RequestLedger ledger("0b7c3f9e-3a43-4d5e-9a0c-6f1e2d3c4b5a");
  while (true) {
    const auto cut = rest.find('\0');
    const auto frame = server::read_frame(kind, rest.substr(0, cut));
    if (frame.ok()) {
      if (kind != server::FrameKind::kText) __builtin_trap();
      const auto admitted = ledger.admit(*frame);
      if (!admitted.ok()) break;
      if (admitted->kind == server::Admission::Kind::kRun) {
        const auto& request = admitted->request;
        if (!server::parses_as_request_id(request.id) || request.path.size() >= server::kPathLimitBytes ||
            !request.body.is_object()) {
          __builtin_trap();
        }
        ledger.cache(request.id, server::reply_value(request.id, request.body));
      }
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return 0;
}
