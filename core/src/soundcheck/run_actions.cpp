#include "run_actions.hpp"

#include <korvala_core/api_values.hpp>
#include <korvala_core/osc/x32.hpp>

namespace korvala_core::soundcheck {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace {

// A body key counts as set only when it is the JSON value true.
bool set(const json& body, const char* key) { return member_or_null(body, key) == json(true); }

}  // namespace

Result<json> meter_start(Controller& c, const std::string& role, const json& body) {
  if (!set(body, "confirm")) return fail("Bevestig meters testen");
  VELTRA_ASSIGN(osc::Endpoint mixer, c.soundcheck_start_allowed(role));
  Runtime& r = c.soundcheck;
  Record record = r.new_record("Meters testen", "meters");
  record.foh = set(body, "foh");
  record.stagebox_preamps = r.active_basis && r.active_basis->stagebox_preamps;
  VELTRA_TRY(r.start_run(std::move(record), mixer,
                         "Alleen lezen: meterbank en schaal zijn nog aannames tot de repetitieproef.", false));
  return r.status(true);
}

Result<json> pause(Controller& c) {
  c.soundcheck.pause_with("Door beheer gepauzeerd. Hervat de soundcheck om opnieuw te meten.");
  return c.soundcheck.status(true);
}

Result<json> resume(Controller& c) {
  Runtime& r = c.soundcheck;
  if (!r.run || r.run->phase != "paused") return fail("Geen gepauzeerde check");
  if (!c.x32) return fail("Verbind eerst opnieuw met dezelfde mixer");
  const osc::Endpoint connected = c.x32->mixer();
  if (r.mixer && *r.mixer != connected) return fail("Mixer veranderde; stop de oude check");
  r.mixer = connected;
  r.foreground_on = true;
  r.foreground_since = c.clock->steady_now();
  const bool meters = r.run->mode == "meters";
  const bool from_start = meters || !r.last_snapshot;
  r.phase(from_start ? "preparing" : "reading", std::nullopt);
  VELTRA_TRY(r.read_task(from_start && !meters));
  return r.status(true);
}

Result<json> stop(Controller& c) {
  c.soundcheck.stop();
  return c.soundcheck.status(true);
}

}  // namespace korvala_core::soundcheck
