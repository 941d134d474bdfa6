// One band link exchange: the leading side's unsealed hello {coordinator, nonce}, the member's
// request {member, signed: seal(code, {data, nonce})} and the sealed reply {coordinator, nonce,
// data or error}. The member-side calls open and close their own connection; `serve_as` serves
// an accepted one and leaves closing it to the caller. Blocking, bounded by the wire's limits;
// they hold no lock and share no state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <korvala_core/peer/wire.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::peer {

// The opened reply object of one request (its "coordinator", "nonce" and "data" or "error").
veltra_support::Result<nlohmann::json> authenticated_reply(std::uint32_t ip, std::uint16_t port,
                                                           const std::string& code, const nlohmann::json& request);
// The probe {"display_protocol": 5, "member", "probe": true, "scene"}: the leading app must
// be `coordinator` ("Andere beheeridentiteit") and speak display protocol 5.
veltra_support::Status authenticate(std::uint32_t ip, std::uint16_t port, const std::string& code,
                                    const std::string& member, const std::string& scene,
                                    const std::string& coordinator);
// The reply's "data" (null when absent), or its "error" as the failure.
veltra_support::Result<nlohmann::json> exchange(std::uint32_t ip, std::uint16_t port, const std::string& code,
                                                const nlohmann::json& request);
// Whether a leading app (with that coordinator, when given) answers with a hello; sends nothing.
bool manager_running(std::uint32_t ip, std::uint16_t port, const std::optional<std::string>& coordinator);

// Answers one opened request object with a value or a Dutch text.
using Handler = std::function<veltra_support::Result<nlohmann::json>(nlohmann::json request)>;

// Serves one accepted connection: the sender's name picks its code from `codes`; a request
// whose seal, nonce or member does not check out ends here, before the handler runs, and
// nothing more is sent. A handler failure travels in the sealed reply as "error".
veltra_support::Status serve_as(Stream& stream, const std::map<std::string, std::string>& codes,
                                const std::optional<std::string>& coordinator, const Handler& handler);

// The two halves of `serve_as` for a leading side that reads the request as it arrives: the
// hello {"coordinator", "nonce"} for a fresh nonce, and the rest of the exchange once the
// request message of that connection has been read.
nlohmann::json hello(const std::optional<std::string>& coordinator, const std::string& nonce);
veltra_support::Status answer(Stream& stream, const nlohmann::json& message, const std::string& nonce,
                              const std::map<std::string, std::string>& codes,
                              const std::optional<std::string>& coordinator, const Handler& handler);

}  // namespace korvala_core::peer
