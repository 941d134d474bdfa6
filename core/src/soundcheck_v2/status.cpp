// The advice round's status for the beheer's page or in the member form that travels to the
// band: a pure reading of the runtime.
#include <korvala_core/soundcheck_v2/runtime.hpp>

#include <cmath>

#include <veltra_network/mixer_model.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::soundcheck_v2 {
namespace {

using nlohmann::json;

constexpr auto kLiveFrame = std::chrono::seconds(2);
constexpr std::size_t kMemberMessageChars = 200;
constexpr std::size_t kAdminMessageChars = 2000;
constexpr std::size_t kMemberBytes = 4096;
constexpr const char* kMeterAssumptions =
    "/meters/0: ch1–32=index0–31, aux1–8=index32–39; schaal lineair. Nog fysiek te kalibreren.";

// A zero or negative duration becomes 0, so the cast to unsigned cannot wrap; fractions of a
// millisecond are cut off.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0
                        : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A phase without a fixed length gives nullopt, which status() shows as null for both phase_ms and
// remaining_ms.
std::optional<std::uint64_t> phase_ms(std::string_view phase) {
  if (phase == "silence") return 5'000;
  if (phase == "announce" || phase == "get_ready") return 3'000;
  if (phase == "measuring") return 15'000;
  return std::nullopt;
}

json channels_of(const Step& step) {
  json list = json::array();
  for (const std::uint8_t channel : step.channels) list.push_back(channel);
  return list;
}

// With noise at -60, a level of -48 is still "none" and -47 is "ok". The "hot" test comes first,
// so a level of -1 or more is hot even over a high noise floor. NaN fails that comparison and ends
// as "none".
std::string signal(double level, double noise) {
  if (level >= -1.0) return "hot";
  if (std::isnan(level) || level <= noise + 12.0) return "none";
  return "ok";
}

}  // namespace

json Runtime::status(bool admin) const {
  const Instant now = clock->steady_now();
  if (!run) return json{{"active", false}, {"fence", false}};
  const Run& r = *run;
  const std::vector<Step>& steps = r.config.steps;
  const std::size_t n = steps.size();
  const std::size_t i = r.index;
  // A finished or aborted run still reports its details, but with active and fence both false.
  const bool is_active = !(r.phase == "done" || r.phase == "aborted");

  json s{{"v", 1},
         {"run", r.id},
         {"rev", r.rev},
         {"mode", r.virtual_trim ? "automatic_virtual_advice" : "automatic_advice"},
         {"phase", r.phase},
         {"active", is_active},
         {"fence", is_active}};
  // The index is shown counting from one, while current and next below use the zero-based i and
  // turn null past the last step.
  s["step"] = json{{"index", i + 1}, {"total", n}};
  s["current"] = i < n ? json{{"channels", channels_of(steps[i])},
                              {"name", steps[i].name},
                              {"player", steps[i].player},
                              {"instruction", steps[i].instruction},
                              {"others", "Iedereen anders stil."}}
                       : json(nullptr);
  s["next"] = i + 1 < n ? json{{"channels", channels_of(steps[i + 1])},
                               {"name", steps[i + 1].name},
                               {"player", steps[i + 1].player}}
                        : json(nullptr);
  const auto duration = phase_ms(r.phase);
  const std::uint64_t elapsed = whole_ms(now - phase_started);
  s["phase_ms"] = duration ? json(*duration) : json(nullptr);
  // Compared before subtracting, because the values are unsigned: 1,200 ms into "announce" leaves
  // 1,800, and 3,400 ms in gives 0 instead of wrapping.
  s["remaining_ms"] = duration ? json(elapsed >= *duration ? 0 : *duration - elapsed) : json(nullptr);
  json order = json::array();
  for (const Step& step : steps) order.push_back(json::array({channels_of(step), step.name, step.player}));
  s["order"] = std::move(order);
  s["advice_allowed"] = covered(r.permit, r.snapshot ? &*r.snapshot : nullptr);
  json results = json::object();
  for (const auto& [key, value] : r.results) results[key] = value;
  s["results"] = std::move(results);
  s["message"] = veltra_support::truncate_chars(message, admin ? kAdminMessageChars : kMemberMessageChars);
  s["live_writes"] = false;
  s["iem_db"] = 0;

  // A frame older than two seconds counts as no meter data, which leaves signal, meters and their
  // age null. last_frame_at is tested before it is dereferenced.
  const bool live = is_active && meter && last_frame_at && now - *last_frame_at <= kLiveFrame;
  s["signal"] = nullptr;
  if (live && i < n && !steps[i].channels.empty()) {
    // Channel 17 reads index 16. The first channel speaks for the whole step, and a channel 0
    // would wrap to a huge index that the size test below rejects.
    const std::size_t k = steps[i].channels.front() - 1u;
    if (k < levels.size()) s["signal"] = signal(levels[k], noise[k]);
  }
  s["model_name"] = r.snapshot ? json(veltra_network::mixer_model::name(r.snapshot->main.model)) : json(nullptr);
  s["foh"] = r.foh;
  s["foh_notice"] = r.foh ? "De headamp voedt ook FOH. Adviesmodus wijzigt niets." : "";

  if (!admin) {
    // A member status over 4096 bytes gives up its results, which become an empty object; the
    // other fields stay. The admin form has no such limit.
    if (s.dump().size() > kMemberBytes) s["results"] = json::object();
    return s;
  }
  s["automatic"] = json{{"profile", r.profile},
                        {"window", window},
                        {"advice", r.advice},
                        {"applied_steps", 0},
                        {"calibration_verified", false},
                        {"meter_assumptions", kMeterAssumptions},
                        {"release_gate", kReleaseGate},
                        {"backup", r.backup}};
  if (live) {
    json meters = json::array();
    // Indexes 16 to 39 are channels 17 to 40, so the array has 24 values and meter_first_channel
    // below tells the reader where it starts.
    for (std::size_t k = 16; k < 40; ++k) meters.push_back(levels[k]);
    s["meters"] = std::move(meters);
    s["meter_age_ms"] = whole_ms(now - *last_frame_at);
  } else {
    s["meters"] = nullptr;
    s["meter_age_ms"] = nullptr;
  }
  s["meter_first_channel"] = 17;
  return s;
}

}  // namespace korvala_core::soundcheck_v2
