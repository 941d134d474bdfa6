// GET /local/discover: a document naming this bridge and echoing the caller's nonce, signed
// with the bridge key, for the band web app on its public origin only.
#include <veltra_browser_bridge/identity.hpp>
#include <veltra_support/base64.hpp>

#include "server/local_routes.hpp"

namespace veltra_browser_bridge::server::local {

namespace {

constexpr const char* kRefused = "Lokale ontdekking niet toegestaan";
constexpr const char* kUnavailable = "Korvala- of Tavendro-brug niet beschikbaar";
// Signed in front of the payload, so that a signature made here does not fit a message of another
// kind. Whoever verifies must put the same text and zero byte first.
constexpr std::string_view kPurpose = "VELTRA-LOCAL-DISCOVERY-1";

std::string_view query_of(const PlainHead& head) {
  const std::string_view target(head.target().data(), head.target().size());
  const std::size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

}  // namespace

// Gives the refusal, or nothing when the request may go on to `discovery`. It needs only the head.
std::optional<Response> check_discovery(Inner& inner, const PlainHead& head) {
  auto nonce = read_discovery_query(query_of(head));
  if (!nonce.ok()) return failure(400, nonce.error());
  Headers headers = headers_of(head);
  const auto origins = values(headers, "origin");
  if (origins.size() != 1 || origins.front() != web_origin()) return failure(403, kRefused);
  // The length test holds the nonce to the 36-character form with hyphens, whatever other
  // spellings the parser takes.
  if (nonce->size() != 36 || !identity::parses_as_uuid(*nonce)) return failure(403, kRefused);
  // The page runs on another origin: only the host checks of the guard apply.
  std::erase_if(headers, [](const Header& header) { return !values({header}, "origin").empty(); });
  if (auto admitted = guard(inner, headers, false); !admitted.ok()) return failure(403, admitted.error());
  return std::nullopt;
}

Response discovery(Inner& inner, const HttpRequest& request) {
  // Dereferenced untested: this holds only when `check_discovery` has admitted the same target
  // before.
  const std::string nonce = *read_discovery_query(query_of(request));
  std::string payload;
  std::string signature;
  {
    // The configuration stays locked until the signature is made, so the identity named and the
    // key that signs belong together. `serving` is asked again because the guard's own lock ended
    // before this one was taken.
    auto held = lock(inner.config);
    if (!held.ok()) return failure(503, held.error());
    const Config& config = **held;
    const auto& own = config.identity;
    if ((own.service != "mix" && own.service != "tavendro") || !serving(inner, config)) {
      return failure(503, kUnavailable);
    }
    auto spki = own.public_spki();
    if (!spki.ok()) return failure(503, spki.error());
    nlohmann::ordered_json document;
    document["id"] = own.id;
    document["issued"] = inner.now_s();
    document["namespace"] = own.bundle->namespace_;
    document["nonce"] = nonce;
    document["protocol"] = "veltra-local-discovery-1";
    document["public_key"] = veltra_support::base64_encode(*spki);
    document["root"] = own.bundle->root_hash;
    document["service"] = own.service;
    // `dump` throws on text that is not valid UTF-8; that becomes a 503 here.
    try {
      payload = document.dump();
    } catch (const nlohmann::json::exception&) {
      return failure(503, "Brugidentiteit niet leesbaar");
    }
    std::string message(kPurpose);
    // Added by hand, since a string made from a `string_view` carries no terminator of its own.
    message.push_back('\0');
    message += payload;
    auto signed_text = own.sign(message);
    if (!signed_text.ok()) return failure(503, signed_text.error());
    signature = std::move(*signed_text);
  }
  nlohmann::ordered_json answer;
  // Sent as a string, not as a nested object, so the client verifies exactly the bytes signed and
  // need not rebuild them.
  answer["payload"] = payload;
  answer["signature"] = signature;
  Response response = finish(Response{200, {{"content-type", "application/json"}}, answer.dump()});
  // Set for this answer alone: the failures above go out without it, so a browser does not let the
  // page read them.
  response.set("access-control-allow-origin", std::string(web_origin()));
  response.set("vary", "Origin");
  return response;
}

}  // namespace veltra_browser_bridge::server::local
