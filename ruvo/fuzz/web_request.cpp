// Fuzzes what a paired browser controls in a relayed assistant request: the body check of every
// request kind and the reduction of an error object to what a browser may see. Input: one byte
// that picks the kind, then the body's JSON text.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>

#include <veltra_ruvo/web/relay.hpp>

namespace {

// Every kind the relay knows, and one it does not.
constexpr std::string_view kKinds[] = {
    "ruvo/status",       "ruvo/view",           "ruvo/open",         "ruvo/forget",
    "ruvo/evening",      "ruvo/turn",           "ruvo/help-prepare", "ruvo/agenda-prepare",
    "ruvo/help-execute", "ruvo/agenda-execute", "ruvo/memory",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace web = veltra_ruvo::web;
  if (size == 0) return 0;
  const std::string_view kind = kKinds[data[0] % std::size(kKinds)];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded()) return 0;
  // An admitted body is always one the relay can pass on as text.
  if (web::validate(kind, body).ok() && body.dump().empty()) __builtin_trap();
  const nlohmann::json shown = web::safe_error(body);
  if (!shown.is_object() || !shown.contains("error") || !shown["error"].is_string()) __builtin_trap();
  // Nothing but the error text and the listed members reaches a browser.
  nlohmann::json names = nlohmann::json::object();
  for (const auto& item : shown.items()) names[item.key()] = true;
  names.erase("error");
  if (!web::keys(names, {"reason", "retry", "outdated", "expired", "not_configured", "status"})) __builtin_trap();
  (void)web::expired(body);
  return 0;
}
