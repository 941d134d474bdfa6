/*
 * Checks the list of measuring steps and writes a configuration as canonical JSON text. One set of
 * channels is carried through the whole list, so a channel may occur once across all steps, not
 * just once per step. The first step that fails ends the check.
 */
#include <korvala_core/soundcheck_v2/config.hpp>

#include <algorithm>
#include <set>

#include <korvala_core/mix.hpp>
#include <korvala_core/soundcheck/records.hpp>
#include <veltra_support/canonical_json.hpp>

namespace korvala_core::soundcheck_v2 {
namespace {

bool roster_or_empty(const std::string& player) {
  return player.empty() || std::find(kRoster.begin(), kRoster.end(), player) != kRoster.end();
}

bool valid_step(const Step& step, std::set<std::uint8_t>& seen) {
  if (step.channels.empty() || step.channels.size() > 16) return false;
  for (const std::uint8_t channel : step.channels) {
    // insert() reports false for a channel already seen, so {17, 17} fails at its second entry.
    if (channel < 17 || channel > 40 || !seen.insert(channel).second) return false;
  }
  if (!soundcheck::label(step.name, 48) || !soundcheck::label(step.instruction, 200)) return false;
  if (!roster_or_empty(step.player)) return false;
  // Nobody plays a required step without a player: only a test source on the aux inputs.
  if (step.player.empty() && !step.optional) {
    // After the range check above, this leaves channels 33 to 40.
    return std::all_of(step.channels.begin(), step.channels.end(), [](std::uint8_t c) { return c >= 33; });
  }
  return true;
}

}  // namespace

veltra_support::Status validate_steps(const std::vector<Step>& steps) {
  // An empty list is refused as well.
  if (steps.empty() || steps.size() > kMaxSteps) return veltra_support::fail("Kies 1 tot 24 meetstappen");
  std::set<std::uint8_t> seen;
  for (const Step& step : steps) {
    if (!valid_step(step, seen)) return veltra_support::fail("Controleer kanalen, speler en instructie van elke V2-stap");
  }
  return {};
}

std::string to_text(const Config& config) {
  return veltra_support::canonical_json(veltra_support::record::write_json(config));
}

}  // namespace korvala_core::soundcheck_v2
