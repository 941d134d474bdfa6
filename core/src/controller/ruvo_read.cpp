// The assistant's access check and the entry of its read-only mixer view. Without a mixer
// client (the only case this version has) a valid request gets the "unavailable" answer: the
// read cache only ever holds live readings, and none can have been taken.
#include <korvala_core/controller.hpp>

#include <cstdint>

#include "not_built.hpp"

namespace korvala_core {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

namespace {

// Channel 0 means that no channel is chosen; check_plan demands it for sections other than
// "channel".
struct ReadRequest {
  std::string section;
  std::uint8_t channel = 0;
};

constexpr const char* kInvalidRequest = "Ongeldige leesvraag; alleen section en channel zijn toegestaan";

// Takes two shapes with the same meaning: {"section": "channel", "channel": 5} and ["channel", 5].
// In the array form the position decides, so the section must come first.
Result<ReadRequest> read_request(const json& body) {
  const json* section = nullptr;
  const json* channel = nullptr;
  if (body.is_object()) {
    // The size test refuses extra keys. The contains tests must come before the lookups below,
    // because operator[] on a const json object has undefined behaviour for an absent key.
    if (body.size() != 2 || !body.contains("section") || !body.contains("channel")) return fail(kInvalidRequest);
    section = &body["section"];
    channel = &body["channel"];
  } else if (body.is_array()) {
    if (body.size() != 2) return fail(kInvalidRequest);
    section = &body[0];
    channel = &body[1];
  } else {
    return fail(kInvalidRequest);
  }
  if (!section->is_string()) return fail(kInvalidRequest);
  std::uint64_t number = 0;
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and
  // reading a huge one as int64 could turn it negative. A fraction such as 5.0 matches neither
  // branch and is refused.
  if (channel->is_number_unsigned()) {
    number = channel->get<std::uint64_t>();
  } else if (channel->is_number_integer()) {
    if (channel->get<std::int64_t>() < 0) return fail(kInvalidRequest);
    number = static_cast<std::uint64_t>(channel->get<std::int64_t>());
  } else {
    return fail(kInvalidRequest);
  }
  // The bound must hold before the cast to eight bits: 256 would otherwise become 0 and 261 would
  // pass as channel 5.
  if (number > 255) return fail(kInvalidRequest);
  return ReadRequest{section->get<std::string>(), static_cast<std::uint8_t>(number)};
}

// The checks of the read plan that decide whether a request can be answered at all.
Status check_plan(const ReadRequest& request, std::uint8_t own_bus, bool beheer_view) {
  // The bus comes from the stored mix, not from the request, and is checked before the section.
  if (own_bus < 1 || own_bus > 16) return fail("Persoonlijke mix ontbreekt");
  // The channel rule runs before the section name is judged, so an unknown section with channel 5
  // gets the channel message and with channel 0 the unknown-section message.
  if (request.section == "channel") {
    if (request.channel < 1 || request.channel > 32) return fail("Kies kanaal 1 t/m 32");
  } else if (request.channel != 0) {
    return fail("Kanaal moet 0 zijn voor dit overzicht");
  }
  if (request.section == "routing") {
    if (!beheer_view) return fail("Globale uitgangsrouting is alleen beschikbaar in de native Beheer-weergave");
    return {};
  }
  if (request.section == "mix" || request.section == "channels" || request.section == "channel" ||
      request.section == "fx") {
    return {};
  }
  return fail("Onbekend leesoverzicht");
}

}  // namespace

// The pause test comes before the token test, so a paused app gives the same answer whatever the
// token. The result joins device owner and role with a colon; without an owner it starts with the
// colon, as in ":admin".
Result<std::string> Controller::ruvo_access(const std::optional<std::string>& token) const {
  if (paused || confirm_pending) return fail("App gepauzeerd; open Korvala opnieuw");
  VELTRA_ASSIGN(std::string role, auth(token));
  return device_owner().value_or("") + ":" + role;
}

// The order is shape, stored mix, plan, link. A malformed or forbidden request therefore gets its
// own message even when no mixer is connected.
Result<json> Controller::ruvo_read(const std::string& member_name, bool beheer_view, const json& body) {
  VELTRA_ASSIGN(ReadRequest request, read_request(body));
  auto mix = data.mixes.find(member_name);
  if (mix == data.mixes.end()) return fail("Kies je vaste persoonlijke mix");
  VELTRA_TRY(check_plan(request, mix->second.bus, beheer_view));
  if (mixer_connected()) return not_built("Het uitlezen van de mixer");
  return json{{"source", "unavailable"},
              {"connected", false},
              {"current", false},
              {"member", member_name},
              {"section", request.section},
              {"nodes", json::array()},
              {"partial", true},
              {"error", "Geen aangesloten mixer en geen eerder bevestigde lezing. App-sjabloon is geen actuele X32-stand."}};
}

}  // namespace korvala_core
