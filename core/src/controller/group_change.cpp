// Group moves: one step for every audible channel of a named channel group in one member's mix.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <korvala_core/controller.hpp>
#include <korvala_core/groups.hpp>
#include <korvala_core/api_values.hpp>

namespace korvala_core {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

// Moves the whole group by one common step, so the differences between its channels stay: with a
// step of 3, sends at -20 and -12 become -17 and -9.
Result<json> Controller::group(const std::string& member_name, const json& body) {
  VELTRA_TRY(editable_mix(member_name));
  VELTRA_ASSIGN(const std::string name, text(member_or_null(body, "group"), "Groep"));
  const json& listed = member_or_null(member_or_null(band_config, "groups"), name);
  if (!listed.is_array()) return fail("Onbekende groep");
  std::vector<std::string> keys;
  // The text of the JSON value becomes the key into the sends: the number 5 gives "5", but a
  // string in the list would keep its quotes and find no send.
  for (const auto& channel : listed) keys.push_back(channel.dump());
  if (keys.empty()) return fail("Deze groep is nog niet ingesteld");
  if (body.contains("level_db") && body.contains("delta_db")) return fail("Kies een groepsniveau of een stap");

  std::optional<double> level_db;
  double step_db = 0.0;
  if (body.contains("level_db")) {
    VELTRA_ASSIGN(const double level, number(body["level_db"], "Groepsniveau"));
    if (level < -90.0 || level > 10.0) return fail("Groepsniveau buiten bereik");
    level_db = level;
  } else {
    VELTRA_ASSIGN(const double requested, number(member_or_null(body, "delta_db"), "Groepsstap"));
    step_db = groups::step_from_request(requested);
  }

  // The step is worked out from the levels in the mix and the old mix is kept for undo, so the
  // read comes before both.
  VELTRA_TRY(sync_read(member_name, !kViaSubscription));
  const Mix before = data.mixes.at(member_name);
  Mix working = before;
  std::vector<std::string> active_keys;
  std::vector<double> active_levels;
  for (const auto& key : keys) {
    const auto send = working.sends.find(key);
    // A send at -90 or missing from the mix is left out: it stays silent and does not count in the
    // step.
    if (send == working.sends.end() || send->second.level_db <= -90.0) continue;
    active_keys.push_back(key);
    active_levels.push_back(send->second.level_db);
  }
  if (level_db) step_db = groups::step_to_level(*level_db, active_levels);
  step_db = groups::limit_step(step_db, active_levels);
  // Nothing is applied, committed or remembered for a step this small, so an empty move does not
  // use up an undo entry.
  if (std::fabs(step_db) < 0.0001) {
    return json{{"changed", false}, {"delta_db", 0}, {"simulated", x32 == nullptr}};
  }
  for (const auto& key : active_keys) {
    auto& send = working.sends.at(key);
    send.level_db = std::clamp(send.level_db + step_db, -90.0, 10.0);
  }

  VELTRA_ASSIGN(const Mix applied, apply(working, keys));
  VELTRA_TRY(commit(member_name, applied));
  // Remembered only once the commit has succeeded; a failed move leaves nothing to undo.
  remember(member_name, before);
  json answer = result(applied);
  answer["changed"] = true;
  answer["delta_db"] = step_db;
  return answer;
}

}  // namespace korvala_core
