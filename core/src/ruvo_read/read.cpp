// The answer of the assistant's read-only mixer view: a live reading with a mixer client, else
// the last confirmed reading of the same request, else "unavailable".
#include <korvala_core/ruvo_read/read.hpp>

#include <chrono>

#include <korvala_core/api_values.hpp>
#include <korvala_core/data.hpp>
#include <korvala_core/iem/manager.hpp>
#include <korvala_core/osc/x32.hpp>
#include <veltra_support/record.hpp>

namespace korvala_core::ruvo_read {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;
using Instant = veltra_support::Clock::SteadyPoint;

namespace {

constexpr std::size_t kCacheEntries = 16;

// Rounds down to whole milliseconds.
std::int64_t ms_between(Instant from, Instant to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

// The request is checked and planned even without a mixer, so a cached answer falls under the same
// rules as a live one. That matters for "routing": the cache key does not hold `beheer_view`, and
// it is `plan` that refuses the section before the cache is looked at.
Result<json> read(const Sources& sources, const std::string& member_name, bool beheer_view, const json& body) {
  const Data& data = sources.data;
  Cache& read_cache = sources.cache;
  veltra_support::Clock& clock = sources.clock;
  VELTRA_ASSIGN(const Request request, read_request(body));
  const auto stored = data.mixes.find(member_name);
  if (stored == data.mixes.end()) return fail("Kies je vaste persoonlijke mix");
  const Mix& mix = stored->second;
  VELTRA_ASSIGN(const std::vector<std::string> nodes, plan(request, mix.bus, beheer_view));
  // Channel 7 gives "<member>:channel:7"; sections without a channel end in ":0".
  const std::string key = member_name + ":" + request.section + ":" + std::to_string(request.channel);

  if (sources.mixer == nullptr) {
    const auto cached = read_cache.readings.find(key);
    if (cached == read_cache.readings.end()) {
      return json{
          {"source", "unavailable"},
          {"connected", false},
          {"current", false},
          {"member", member_name},
          {"section", request.section},
          {"nodes", json::array()},
          {"partial", true},
          {"error", "Geen aangesloten mixer en geen eerder bevestigde lezing. App-sjabloon is geen actuele X32-stand."}};
    }
    // A copy is changed, so the stored reading keeps its live marks. The age is worked out anew at
    // each use: a reading taken 90 seconds ago gives 90000.
    json answer = cached->second.answer;
    answer["source"] = "cached_x32";
    answer["connected"] = false;
    answer["current"] = false;
    answer["age_ms"] = ms_between(cached->second.taken, clock.steady_now());
    return answer;
  }

  osc::X32& x32 = *sources.mixer;
  const osc::Endpoint mixer = x32.mixer();
  const Cache::Mixer reading_mixer{mixer.ip.value, mixer.port};
  // The cache belongs to one address and port. A change of either empties it before the new mixer
  // is read, so even if that mixer stays silent, no reading of the former one can be served later.
  if (!read_cache.mixer || read_cache.mixer->ip != reading_mixer.ip || read_cache.mixer->port != reading_mixer.port) {
    read_cache.readings.clear();
    read_cache.mixer = reading_mixer;
  }

  json answer = inspect(nodes, x32, clock);
  // One node read is enough to count as connected and current; gaps show only in "partial" and
  // "missing".
  const bool answered = !answer["nodes"].empty();
  const json status = sources.listening.status(member_name);
  answer["source"] = "live_x32";
  answer["connected"] = answered;
  answer["current"] = answered;
  answer["age_ms"] = 0;
  answer["member"] = member_name;
  answer["section"] = request.section;
  answer["channel"] = request.channel;
  answer["own_bus"] = mix.bus;
  answer["own_right_bus"] = mix.right_bus;
  // Comparing with `true` turns a null or absent "active" into false for the last field, while the
  // first three fields pass null on.
  answer["listening"] = json{{"active", member_or_null(status, "active")},
                             {"target", member_or_null(status, "target")},
                             {"uncertain", member_or_null(status, "recovery")},
                             {"own_mix_is_not_the_heard_mix", member_or_null(status, "active") == true}};
  answer["format"] = kFormat;
  if (request.section == "mix") {
    const auto read_at = sources.live_reads.find(member_name);
    const auto song = data.profiles.find(data.song);
    // The end test must come before the use of `song`: without a profile for the current song,
    // both slots are simply reported absent.
    const auto slots = [&](const char* slot) {
      if (song == data.profiles.end()) return false;
      const auto own = song->second.find(member_name);
      return own != song->second.end() && own->second.contains(slot);
    };
    // The app's own stored mix goes beside the mixer's nodes and is never marked current. Its age
    // is null when no live read of this member is known.
    answer["app_mix"] = json{
        {"source", "app_cache"},
        {"age_ms", read_at == sources.live_reads.end() ? json(nullptr)
                                                       : json(ms_between(read_at->second, clock.steady_now()))},
        {"current", false},
        {"mix", veltra_support::record::to_value(veltra_support::record::write_json(mix))},
        {"profile_slots_present", {{"A", slots("A")}, {"B", slots("B")}}}};
  }

  // At 16 entries the whole cache is emptied instead of dropping one, so the insert below leaves
  // at most 16.
  if (read_cache.readings.size() >= kCacheEntries) read_cache.readings.clear();
  // An empty live reading is not stored, so the last reading with nodes stays available for when
  // the mixer is gone.
  if (answered) read_cache.readings.insert_or_assign(key, Cache::Reading{clock.steady_now(), answer});
  return answer;
}

}  // namespace korvala_core::ruvo_read
