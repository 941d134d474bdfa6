// Feeds arbitrary bytes to the readers of the local web server's requests: the first byte picks
// the admission body, the discovery query or the LAN profile body. No crash or hang; what a
// reader accepts reads back the same from its own compact form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <veltra_browser_bridge/server/local.hpp>
#include <veltra_support/record.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace local = veltra_browser_bridge::server::local;
  namespace record = veltra_support::record;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto ticket = local::read_admission(rest);
      if (!ticket.ok()) break;
      const nlohmann::json body = {{"ticket", record::to_value(record::write_value(*ticket))}};
      const auto again = local::read_admission(body.dump());
      if (!again.ok() || !(*again == *ticket)) __builtin_trap();
      break;
    }
    case 1: {
      const auto nonce = local::read_discovery_query(rest);
      if (nonce.ok() && nonce->size() > rest.size()) __builtin_trap();
      break;
    }
    default: {
      const auto snapshot = local::read_profile_lan_body(rest);
      if (!snapshot.ok()) break;
      const auto again = local::read_profile_lan_body(nlohmann::json{{"snapshot", *snapshot}}.dump());
      if (!again.ok() || *again != *snapshot) __builtin_trap();
      break;
    }
  }
  return 0;
}
