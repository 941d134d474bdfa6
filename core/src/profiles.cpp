// Mix profiles: saving, comparing and loading the two saved mixes per song of a member.
#include <korvala_core/profiles.hpp>

#include <cmath>
#include <optional>
#include <string>

#include <korvala_core/api_values.hpp>
#include <korvala_core/osc/message.hpp>

namespace korvala_core::profiles {
namespace {

// Applies to fader positions, not to dB: both levels are converted before they are compared. A
// difference equal to the tolerance already counts as a change.
constexpr double kPositionTolerance = 0.0005;
// Pans of 10 and 11 count as equal, while 10 and 12 differ.
constexpr double kPanTolerance = 1.1;

// Rounded to 0.1 with halves away from zero; never a negative zero.
double round_tenth(double value) { return std::round(value * 10.0) / 10.0 + 0.0; }

// The first entry with this channel number decides. If it has no text as display_name the result
// is null, and no later entry is tried.
nlohmann::json display_name(const nlohmann::json& band_config, int channel) {
  const auto channels = band_config.find("channels");
  if (channels == band_config.end() || !channels->is_array()) return nullptr;
  for (const auto& entry : *channels) {
    if (!entry.is_object()) continue;
    const auto number = entry.find("channel");
    if (number == entry.end() || !number->is_number_integer() || number->get<std::int64_t>() != channel) continue;
    const auto name = entry.find("display_name");
    if (name != entry.end() && name->is_string()) return *name;
    return nullptr;
  }
  return nullptr;
}

}  // namespace

// Any one of the three is enough: level position, pan or the on switch.
bool send_differs(const Send& current, const Send& saved) {
  return std::fabs(osc::send_position(current.level_db) - osc::send_position(saved.level_db)) >= kPositionTolerance ||
         std::fabs(current.pan - saved.pan) >= kPanTolerance || current.on != saved.on;
}

// The master is compared first, then each current send against the saved send with the same key,
// stopping at the first difference.
bool mix_differs(const Mix& current, const Mix& saved) {
  if (std::fabs(osc::master_position(current.master_db) - osc::master_position(saved.master_db)) >=
      kPositionTolerance) {
    return true;
  }
  for (const auto& [key, send] : current.sends) {
    const auto other = saved.sends.find(key);
    if (other == saved.sends.end()) return true;  // a profile of another channel set is not this mix
    if (send_differs(send, other->second)) return true;
  }
  return false;
}

// Lists only sends that exist in both mixes and differ by the rule of send_differs. The master is
// not part of the list, so it can be empty while mix_differs returns true.
nlohmann::json differences(const Mix& current, const Mix& saved, const nlohmann::json& band_config) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [key, send] : current.sends) {
    const auto other = saved.sends.find(key);
    if (other == saved.sends.end() || !send_differs(send, other->second)) continue;
    // The keys have to be decimal channel numbers, because std::stoi throws on other text.
    const int channel = std::stoi(key);
    // The level and pan values are current minus saved: -6.0 dB now against -10.0 dB saved gives
    // 4.0. A send that differs only in its switch is listed with zeros there, and then on and
    // saved_on show the change.
    out.push_back({{"channel", channel},
                   {"name", display_name(band_config, channel)},
                   {"level_db", round_tenth(send.level_db - other->second.level_db)},
                   {"pan", static_cast<std::int64_t>(std::round(send.pan - other->second.pan))},
                   {"on", send.on},
                   {"saved_on", other->second.on}});
  }
  return out;
}

}  // namespace korvala_core::profiles
