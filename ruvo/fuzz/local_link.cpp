// Fuzzes the texts other apps and pages control on the local tools link and the service
// routes: the endpoint file reader, the tool request check (on any JSON the input holds) and the
// route, id and origin checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include <veltra_ruvo/client.hpp>
#include <veltra_ruvo/local/link.hpp>
#include <veltra_ruvo/local/validate.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto endpoint = veltra_ruvo::local::parse_endpoint(text);
  if (endpoint && veltra_ruvo::local::parse_endpoint(veltra_ruvo::local::endpoint_text(*endpoint))->key != endpoint->key) {
    __builtin_trap();
  }
  const nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
  if (!request.is_discarded()) (void)veltra_ruvo::local::validate(request);
  const std::size_t space = text.find(' ');
  if (space != std::string_view::npos) {
    const auto method = text.substr(0, space);
    const auto path = text.substr(space + 1);
    if (veltra_ruvo::web_allowed(method, path) && !veltra_ruvo::allowed(method, path)) __builtin_trap();
  }
  (void)veltra_ruvo::loopback(text);
  (void)veltra_ruvo::uuid(text);
  return 0;
}
