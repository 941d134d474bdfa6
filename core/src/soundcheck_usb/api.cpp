// The app API of the reference tone ("soundcheck/v2/reference/…"): Beheer only, a confirmed
// command, no tone while the recording Mac records, and the connected mixer as the one Quenmar
// must play into. Under the core lock; the link only queues, so nothing here waits.
#include <korvala_core/soundcheck_usb/api.hpp>

#include <string>

#include <korvala_core/api_values.hpp>
#include <korvala_core/osc/x32.hpp>

namespace korvala_core::soundcheck_usb {

using nlohmann::json;
using veltra_support::fail;

namespace {

bool is_true(const json& value) { return value.is_boolean() && value.get<bool>(); }

// {"host", "name", "model", "firmware"} of the connected mixer.
json expected_mixer(const osc::X32& mixer) {
  const osc::Endpoint at = mixer.mixer();
  const json& identity = mixer.identity();
  return json{{"host", at.ip.text() + ":" + std::to_string(at.port)},
              {"name", member_or_null(identity, "name")},
              {"model", member_or_null(identity, "model")},
              {"firmware", member_or_null(identity, "firmware")}};
}

}  // namespace

veltra_support::Result<json> reference_api(Host& host, Link& usb_link, const std::string& role, std::string_view rest,
                                           const json& body) {
  VELTRA_TRY(host.admin(role));
  if (rest == "status") return usb_link.state();
  const bool play = rest == "play";
  if (!play && rest != "stop") return fail("Onbekende V2-functie");
  if (!is_true(member_or_null(body, "confirm"))) return fail("Bevestig de USB-referentietoon");
  if (play && is_true(member_or_null(host.recorder_state(), "recording"))) {
    return fail("Stop eerst de opname voor de referentietoon");
  }
  const osc::X32* x32 = host.mixer();
  if (!x32) return fail("Verbind eerst Korvala met dezelfde mixer als Quenmar");
  return usb_link.command(play, expected_mixer(*x32));
}

}  // namespace korvala_core::soundcheck_usb
