/*
 * Turns a meter packet from the recording Mac into the JSON to show, or into an unavailable answer
 * with a reason. view checks the connection, the format, the order and age of the packet and then
 * each track, and the first check that fails gives the reason. Between calls it remembers the
 * instance, the highest sequence and the time that sequence arrived, so a packet that is offered
 * again grows old instead of looking new.
 */
#include <korvala_core/reaper_meters/freshness.hpp>

#include <chrono>
#include <cmath>

namespace korvala_core::reaper_meters {

using nlohmann::json;

namespace {

constexpr std::size_t kTracks = 32;

// Has a tracks array like the full answer, only empty, so a reader can loop over it in both cases.
json unavailable(const std::string& reason) {
  return json{{"available", false}, {"reason", reason}, {"calibration_verified", false}, {"tracks", json::array()}};
}

// A missing key reads as null, so the comparisons below fail with a reason instead of throwing.
json member(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? json() : *found;
}

// A JSON integer that is not negative (a fractional form such as 5.0 is not one).
bool whole(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

bool unsigned_at_most(const json& value, std::uint64_t max) { return whole(value) && value.get<std::uint64_t>() <= max; }

// Both limits are included, and infinities and NaN are refused.
bool level(const json& value) {
  if (!value.is_number()) return false;
  const double db = value.get<double>();
  return std::isfinite(db) && db >= -120.0 && db <= 24.0;
}

// Positions 0 to 15 map to the odd tracks 1 to 31, and positions 16 to 31 to the consecutive
// tracks 33 to 48. For example, position 15 gives 31 and position 16 gives 33.
std::uint64_t layout_track(std::size_t position) { return position < 16 ? 2 * position + 1 : position + 17; }
// Positions 0 to 15 are raw, 16 to 23 samples and 24 to 31 wet.
const char* layout_group(std::size_t position) { return position < 16 ? "raw" : (position < 24 ? "samples" : "wet"); }

}  // namespace

json Freshness::view(const json& packet, bool connected, veltra_support::Clock::SteadyPoint now) {
  if (!connected) return unavailable("Geen verbinding met de opname-Mac");
  if (!packet.is_object() || member(packet, "protocol") != json("veltra-reaper-input-levels-1")) {
    return unavailable("Werk het Quenmar-script op de Mac bij voor ingangsmeters");
  }
  if (member(packet, "available") != json(true)) {
    const json reason = member(packet, "reason");
    return unavailable(reason.is_string() ? reason.get<std::string>() : "Ingangsmeters niet beschikbaar");
  }
  const json rate = member(packet, "sample_rate");
  // The rate must be a JSON integer, so 48000.0 is refused. A packet that claims a verified
  // calibration is refused as well.
  if (member(packet, "source") != json("GetInputActivityLevel") || member(packet, "approximate") != json(true) ||
      member(packet, "calibration_verified") != json(false) || !rate.is_number_integer() ||
      rate.get<std::int64_t>() != 48000) {
    return unavailable("Ongeldig meterformaat");
  }
  const json instance_value = member(packet, "instance");
  if (!instance_value.is_string() || instance_value.get<std::string>().empty() ||
      instance_value.get<std::string>().size() > 99) {
    return unavailable("Meterinstantie ontbreekt");
  }
  const json sequence_value = member(packet, "sequence");
  if (!whole(sequence_value)) return unavailable("Metervolgnummer ontbreekt");
  const std::string packet_instance = instance_value.get<std::string>();
  const std::uint64_t packet_sequence = sequence_value.get<std::uint64_t>();

  // A new instance may start again at a low sequence; within one instance only a higher sequence
  // counts as new. With 7 remembered, 8 restarts the age, 7 again keeps the old arrival time and 6
  // is refused. The state is updated before the tracks are checked, so a packet with bad tracks
  // still moves the sequence on.
  if (packet_instance != instance || packet_sequence > sequence) {
    instance = packet_instance;
    sequence = packet_sequence;
    received = now;
  } else if (packet_sequence < sequence) {
    return unavailable("Oud meterpakket geweigerd");
  } else if (!received) {
    return unavailable("Reaper-ingangsmeters zijn verouderd");
  }
  // Exactly two seconds still passes. The age runs from the first arrival of this sequence,
  // measured on the local clock.
  if (now - *received > std::chrono::seconds(2)) return unavailable("Reaper-ingangsmeters zijn verouderd");

  const json tracks = member(packet, "tracks");
  if (!tracks.is_array() || tracks.size() != kTracks) return unavailable("Er zijn geen 32 ingangsmeters");
  json shown = json::array();
  for (std::size_t k = 0; k < kTracks; ++k) {
    const json& entry = tracks[k];
    // JSON equality treats 1 and 1.0 as the same number, so whole is needed as well to refuse the
    // fractional form. One track out of place rejects the whole packet, since its levels would
    // appear under the wrong input.
    if (!entry.is_object() || member(entry, "track") != json(layout_track(k)) ||
        !whole(member(entry, "track")) || member(entry, "input") != json(k + 1) || !whole(member(entry, "input")) || member(entry, "group") != json(layout_group(k))) {
      return unavailable("Reaper-spoor/USB-indeling wijkt af");
    }
    const bool available = member(entry, "available") == json(true);
    const json peak = member(entry, "peak_dbfs_estimate");
    const json average = member(entry, "average_dbfs_estimate");
    // Levels are checked only for a track that is available; for the others they become null
    // below.
    if (available && (!level(peak) || !level(average))) return unavailable("Ongeldige ingangsniveaus");
    const json coverage = member(entry, "coverage_ms");
    // These limits apply to each track, including those that are not available.
    if (!unsigned_at_most(member(entry, "samples"), 32) || !unsigned_at_most(coverage, 1100)) {
      return unavailable("Ongeldig meetvenster");
    }
    // Track, input and group come from the fixed layout, which the packet has just been shown to
    // match.
    shown.push_back(json{{"track", layout_track(k)},
                         {"input", k + 1},
                         {"group", layout_group(k)},
                         {"available", available},
                         {"complete", available && member(entry, "complete") == json(true)},
                         {"peak_dbfs_estimate", available ? peak : json(nullptr)},
                         {"average_dbfs_estimate", available ? average : json(nullptr)},
                         {"coverage_ms", coverage}});
  }
  return json{{"available", true},
              {"instance", instance},
              {"sequence", sequence},
              {"tracks", std::move(shown)},
              {"approximate", true},
              {"calibration_verified", false},
              {"reason",
               "Benaderende Reaper-ingangsmeters; gemiddelde van meteractiviteit over 1 seconde, geen exacte audio-RMS. "
               "Kalibratie op de Rack staat nog open."}};
}

}  // namespace korvala_core::reaper_meters
