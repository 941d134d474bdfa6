// The soundcheck status: what the guided run does right now, for the administrator's page or in
// the smaller band form that travels to the other devices. A pure reading of the runtime.
#include <korvala_core/soundcheck/runtime.hpp>

#include <algorithm>
#include <cmath>

#include <veltra_network/mixer_model.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::soundcheck {

using nlohmann::json;
using veltra_support::record::write_value;

namespace {

// Turns the runtime into JSON without changing it. An advice round from v2 takes precedence while
// it is active, or shortly after it ended if no guided run is under way; otherwise the guided run
// is shown, or an idle form when there is none. The band form carries less: shorter messages and
// the current step's results, without meters, measurements or snapshots. Its limits match those
// that view.cpp checks on the receiving side, so both have to change together.
constexpr auto kFinishedShown = std::chrono::seconds(120);
// Meter values older than this are withheld rather than shown as current.
constexpr auto kLiveFrame = std::chrono::seconds(2);
constexpr std::size_t kBandMessageChars = 200;
constexpr std::size_t kAdminMessageChars = 2000;
// Equal to the largest status that view.cpp accepts.
constexpr std::size_t kBandBytes = 4096;

// Rounds down and turns a negative duration into 0, so a phase that has run past its end shows 0
// ms left: 1,999,999 ns gives 1.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

json channels_of(const Step& step) {
  json list = json::array();
  for (const std::uint8_t channel : step.channels) list.push_back(channel);
  return list;
}

std::string signal(double level, double noise) {
  if (level >= -3.0) return "hot";
  // The limit lies 12 dB above the noise but never below -70 dB. Noise of -90 gives -70, not -78;
  // noise of -60 gives -48, so a level of -50 is "none". "hot" is tested first and includes -3.0
  // itself.
  const double threshold = std::max(noise + 12.0, -70.0);
  return level > threshold ? "ok" : "none";
}

// A result key that names one of the step's channels ("+" and leading zeros allowed).
bool key_of_step(const std::string& key, const Step& step) {
  std::string_view digits = key;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Eight digits at most keep the sum within an unsigned: 99999999 still fits. "+017" names
  // channel 17.
  if (digits.empty() || digits.size() > 8) return false;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 255 && std::find(step.channels.begin(), step.channels.end(), value) != step.channels.end();
}

// The stored reference a check compares with, by id and name. Asked once a second by every page,
// so built field by field rather than from a braced list.
json basis_of(const std::optional<Basis>& basis) {
  if (!basis) return nullptr;
  json shown = json::object();
  shown["id"] = basis->id;
  shown["name"] = basis->name;
  return shown;
}

}  // namespace

json Runtime::status(bool admin) const {
  const Instant now = clock->steady_now();
  if (v2.run) {
    // A stopped or finished advice round stays on show for 120 whole seconds.
    const bool recent = !v2.ended_at || now - *v2.ended_at < kFinishedShown;
    const bool run_finished = run && (run->phase == "done" || run->phase == "aborted");
    // A guided run that is still going outranks an advice round that has ended, however recent.
    if (v2.active() || (recent && (!run || run_finished))) return v2.status(admin);
  }
  if (!run) {
    // Has no "run" member, which together with "active" false makes View::accept drop the view it
    // holds. The message can still report an invalid stored basis.
    json idle = json::object();
    idle["active"] = false;
    idle["fence"] = false;
    idle["basis"] = basis_of(active_basis);
    idle["message"] = message;
    idle["live_writes"] = false;
    idle["release_gate"] = kReleaseGate;
    return idle;
  }
  if (finished_at && now - *finished_at > kFinishedShown) return json{{"active", false}, {"fence", false}};

  const Record& r = *run;
  const bool active = r.phase != "done" && r.phase != "aborted";
  // Both pointers are null past the end. With three steps and index 2, current is the third step
  // and next is null; at index 3 both are null.
  const Step* current = r.index < r.steps.size() ? &r.steps[r.index] : nullptr;
  const Step* next = r.index + 1 < r.steps.size() ? &r.steps[r.index + 1] : nullptr;

  json s{{"v", 1}, {"run", r.id}, {"rev", rev}, {"active", active}, {"mode", r.mode}, {"phase", r.phase}};
  s["phase_ms"] = phase_duration ? json(whole_ms(*phase_duration)) : json(nullptr);
  // With a duration of 5000 ms and 1200 ms elapsed this gives 3800.
  s["remaining_ms"] = phase_duration ? json(whole_ms(*phase_duration - (now - phase_started))) : json(nullptr);
  s["step"] = json{{"index", r.index + 1}, {"total", r.steps.size()}};
  s["current"] = current ? json{{"channels", channels_of(*current)},
                                {"name", current->name},
                                {"player", current->player},
                                {"instruction", current->instruction},
                                {"others", "Iedereen anders stil."}}
                         : json(nullptr);
  // Stepping on needs a measurement for each channel of the step, so one measured side of a pair
  // is not enough.
  s["can_next"] = r.phase == "result" && current &&
                  std::all_of(current->channels.begin(), current->channels.end(),
                              [&](std::uint8_t c) { return r.measurements.count(c) != 0; });
  s["next"] = next ? json{{"channels", channels_of(*next)}, {"name", next->name}, {"player", next->player}}
                   : json(nullptr);
  json order = json::array();
  for (const Step& step : r.steps) {
    // Each entry is a plain array of channels, shortened name and player, which takes fewer bytes
    // than named members.
    order.push_back(json::array({channels_of(step), veltra_support::truncate_chars(step.name, 24), step.player}));
  }
  s["order"] = std::move(order);

  // The meter has to be running as well: levels keeps its last values after a meter stops and
  // would otherwise look current.
  const bool live = active && meter && last_frame && now - *last_frame <= kLiveFrame;
  s["signal"] = nullptr;
  if (live && current && !current->channels.empty() && current->channels.front() >= 17 &&
      current->channels.front() <= 32) {
    // Index 0 is channel 17 and index 15 is channel 32. The step's first channel alone decides the
    // signal, also for a step with several channels.
    const std::size_t k = current->channels.front() - 17u;
    s["signal"] = signal(levels[k], noise[k]);
  }

  json results = json::object();
  for (const auto& [key, value] : r.results) {
    // The band form is limited to the current step's results, which keeps it small however many
    // steps have been measured.
    if (admin || (current && key_of_step(key, *current))) results[key] = value;
  }
  s["results"] = std::move(results);
  // Receivers refuse a message above 200 characters, so the band form is cut here.
  s["message"] = veltra_support::truncate_chars(message, admin ? kAdminMessageChars : kBandMessageChars);
  s["fence"] = active;
  s["iem_db"] = 0;
  s["foh"] = r.foh;
  s["foh_notice"] = r.foh ? "Gaat ook naar FOH. Overleg met FOH voordat je de gain wijzigt" : "";
  s["model_name"] = last_snapshot ? json(veltra_network::mixer_model::name(last_snapshot->model)) : json(nullptr);
  s["stagebox_preamps"] = r.stagebox_preamps;
  s["reference_model_name"] = r.mode == "check" && active_basis
                                  ? json(veltra_network::mixer_model::name(active_basis->snapshot.model))
                                  : json(nullptr);
  s["live_writes"] = false;
  s["release_gate"] = kReleaseGate;
  s["progress"] = progress->load();

  if (admin) {
    s["meters"] = live ? json(levels) : json(nullptr);
    s["meter_age_ms"] = live ? json(whole_ms(now - *last_frame)) : json(nullptr);
    s["measurements"] = write_value(r.measurements);
    s["snapshot"] = last_snapshot ? write_value(*last_snapshot) : json(nullptr);
    s["basis"] = basis_of(active_basis);
    // Only while settings are compared does the page need the reference next to the mixer's own
    // snapshot. This form returns before the size limit below.
    if (r.phase == "settings") {
      s["reference_snapshot"] = active_basis ? write_value(active_basis->snapshot) : json(nullptr);
      return s;
    }
  }
  s.erase("release_gate");
  // The order list is given up first, because a receiver refuses a status that is too large as a
  // whole.
  if (s.dump().size() > kBandBytes) s["order"] = json::array();
  return s;
}

}  // namespace korvala_core::soundcheck
