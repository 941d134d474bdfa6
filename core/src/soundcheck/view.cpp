// Acceptance rules for a relayed soundcheck status and its ageing. Every rule is a bounded pass
// over a status of at most 4096 bytes of compact text.
#include <korvala_core/soundcheck/view.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>

#include <korvala_core/api_values.hpp>
#include <korvala_core/mix.hpp>
#include <korvala_core/soundcheck/records.hpp>
#include <korvala_core/soundcheck_stats/stats.hpp>
#include <veltra_support/record.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::soundcheck {

using nlohmann::json;

namespace {

// Decides whether a relayed status may replace the one held, and shows the held one according to
// its age. View::accept first handles the packets that clear the view, then runs the validity
// checks, then compares revisions. A refused packet leaves the current view and its receive time
// alone, so bad packets cannot keep a view fresh. status() and fenced() work out ageing from that
// receive time on each call and do not change the stored packet.
constexpr std::size_t kMaxStatusBytes = 4096;
// Leaves room for the longest timer set by the guided run, the 60 s of the meter test.
constexpr std::uint64_t kMaxRemainingMs = 60000;
constexpr auto kFresh = std::chrono::seconds(3);
constexpr auto kLost = std::chrono::seconds(30);

// Has to contain each phase name the runtime can send; a status with an unknown phase is refused
// whole.
constexpr std::array<std::string_view, 15> kPhases = {
    "preparing", "settings", "finalising", "meters", "silence", "announce", "reading", "get_ready",
    "measuring", "analysing", "result", "paused", "summary", "done", "aborted"};

// An unknown state in a single result refuses the whole status, so a new state has to be added
// here as well.
constexpr std::array<std::string_view, 13> kStates = {
    "ok",       "dead",     "clip",      "retry",     "patch",         "noise",              "pending",
    "skipped",  "proposal", "corrected", "uncertain", "meter_traffic", "insufficient_signal"};

// A missing member arrives here as null and is refused like any other value that is not a string.
template <std::size_t N>
bool one_of(const json& value, const std::array<std::string_view, N>& texts) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The JSON library keeps signed and unsigned integers apart, so a value of 5 may arrive as either
// kind. Both pass; -1 and 5.0 do not.
bool unsigned_integer(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

bool absent_or_null(const json& object, std::string_view key) { return member_or_null(object, key).is_null(); }

// A text of at most `max_chars` scalar values without control characters (empty allowed).
bool plain_text(const json& value, std::size_t max_chars) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // The count may be empty, and such a text is refused rather than treated as length 0.
  const auto count = veltra_support::char_count(text);
  return count && *count <= max_chars && !veltra_support::has_control(text);
}

// An automatic status may use channels 17 to 40, others 17 to 32. The result limits follow from
// that, one for each channel: 24 and 16.
struct Limits {
  bool automatic = false;
  std::uint64_t last_channel() const { return automatic ? 40 : 32; }
  std::size_t max_results() const { return automatic ? 24 : 16; }
};

// Decimal digits after an optional "+", read as an unsigned 8-bit number.
std::optional<std::uint64_t> channel_key(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char digit : key) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(digit - '0');
    // Checked after each digit, so a long key cannot overflow the sum. "+018" gives 18, "256" and
    // a lone "+" give nothing.
    if (value > 255) return std::nullopt;
  }
  return value;
}

// The finite test comes first, so NaN and infinities are refused explicitly.
bool level_in_range(double db) { return std::isfinite(db) && db >= -120.0 && db <= 32.0; }

bool diagnostics_valid(const json& value, const std::string& key) {
  // Diagnostics are optional; a result without them is valid.
  if (value.is_null()) return true;
  auto read = veltra_support::record::read_value<soundcheck_stats::SignalDiagnostics>(value);
  if (!read.ok()) return false;
  const auto& d = *read;
  const bool slag = d.kind == soundcheck_stats::Kind::kSlag;
  // The channel is compared as text, so a result with diagnostics needs the plain key: "+17"
  // passes channel_key() but does not equal "17" here.
  return std::to_string(d.channel) == key && level_in_range(d.level_db) && level_in_range(d.peak_db) &&
         level_in_range(d.noise_db) && level_in_range(d.threshold_db) && d.window_ms == 8000 &&
         d.active_ms <= d.observed_ms && d.observed_ms <= 8000 && d.frames <= 800 && d.active_frames <= d.frames &&
         d.hits <= d.frames && d.required_frames == (slag ? 0u : 77u) && d.required_hits == (slag ? 8u : 0u);
}

bool results_valid(const json& results, const Limits& limits) {
  // An empty object is valid, but a missing "results" reads as null and is refused.
  if (!results.is_object() || results.size() > limits.max_results()) return false;
  for (const auto& [key, entry] : results.items()) {
    const auto channel = channel_key(key);
    if (!channel || *channel < 17 || *channel > limits.last_channel()) return false;
    if (!entry.is_object() || !plain_text(member_or_null(entry, "text"), 200) ||
        !one_of(member_or_null(entry, "state"), kStates) ||
        !diagnostics_valid(member_or_null(entry, "diagnostics"), key)) {
      return false;
    }
  }
  return true;
}

bool step_valid(const json& step, const Limits& limits) {
  // No current or next step is normal, for instance past the last step.
  if (step.is_null()) return true;
  if (!step.is_object()) return false;
  const json& channels = member_or_null(step, "channels");
  if (!channels.is_array() || channels.empty() || channels.size() > 16) return false;
  for (const json& channel : channels) {
    if (!unsigned_integer(channel)) return false;
    const auto number = channel.get<std::uint64_t>();
    if (number < 17 || number > limits.last_channel()) return false;
  }
  const json& player = member_or_null(step, "player");
  if (!player.is_string()) return false;
  const auto& name = player.get_ref<const std::string&>();
  // An empty player is accepted in an automatic status only; elsewhere it has to be a known
  // member.
  if (!(is_member(name) || (limits.automatic && name.empty()))) return false;
  const json& title = member_or_null(step, "name");
  if (!title.is_string() || !label(title.get_ref<const std::string&>(), 48)) return false;
  const json& instruction = member_or_null(step, "instruction");
  return instruction.is_null() ||
         (instruction.is_string() && label(instruction.get_ref<const std::string&>(), 200));
}

bool compact_size_allowed(const json& status) {
  try {
    // Measures the status written out again without spaces, so whitespace in the received text
    // does not count.
    return status.dump().size() <= kMaxStatusBytes;
  } catch (const json::exception&) {
    return false;  // text that is not UTF-8 cannot be shown
  }
}

bool status_valid(const json& status) {
  if (!status.is_object()) return false;
  const json& v = member_or_null(status, "v");
  const json& run = member_or_null(status, "run");
  const json& remaining = member_or_null(status, "remaining_ms");
  // The type test comes before get(), and the size test before the results and steps are walked,
  // which bounds the work done for an oversized status.
  if (!v.is_number_integer() || v.get<std::int64_t>() != 1 || !compact_size_allowed(status) || !run.is_string() ||
      !uuid_text(run.get_ref<const std::string&>()) || !unsigned_integer(member_or_null(status, "rev")) ||
      !one_of(member_or_null(status, "phase"), kPhases) ||
      !(remaining.is_null() || (unsigned_integer(remaining) && remaining.get<std::uint64_t>() <= kMaxRemainingMs)) ||
      !member_or_null(status, "fence").is_boolean()) {
    return false;
  }
  // The mode has to be known first, because it decides which channels and how many results the
  // checks below allow.
  const Limits limits{automatic_status(status)};
  return results_valid(member_or_null(status, "results"), limits) &&
         step_valid(member_or_null(status, "current"), limits) && step_valid(member_or_null(status, "next"), limits) &&
         plain_text(member_or_null(status, "message"), 200);
}

}  // namespace

bool automatic_status(const json& status) {
  const json& mode = member_or_null(status, "mode");
  if (!mode.is_string()) return false;
  const auto& text = mode.get_ref<const std::string&>();
  // The prefix itself has ten characters, so "automatic_" alone already counts.
  return text.size() >= 10 && text.starts_with("automatic_");
}

std::optional<View> View::accept(std::optional<View> current, const json& status, Instant now) {
  const json& active = member_or_null(status, "active");
  // An inactive status that still names a run is not dropped here: it goes through the checks
  // below, so a finished run can stay on show.
  if (status.is_null() || (active.is_boolean() && !active.get<bool>() && absent_or_null(status, "run"))) {
    return std::nullopt;
  }
  if (!status_valid(status)) return current;
  // Drops packets that arrive out of order. An equal revision is accepted and renews the receive
  // time, which keeps a view fresh while the run stays in one phase.
  if (current && current->supersedes(status)) return current;
  View view;
  view.packet = status;
  view.received = now;
  const json& remaining = member_or_null(status, "remaining_ms");
  // The sender gives time left, not a clock time, so the deadline is set on the local clock and
  // the devices' clocks need not agree. A null leaves no deadline.
  if (unsigned_integer(remaining)) view.deadline = now + std::chrono::milliseconds(remaining.get<std::uint64_t>());
  return view;
}

json View::status(Instant now) const {
  // Works on a copy, so the ageing changes below never reach the stored packet.
  json shown = packet;
  const auto elapsed = now - received;
  // The longest age is tested first. After 2 s the countdown still runs, after 5 s the view is
  // stale, and after 31 s it is shown as inactive.
  if (elapsed > kLost) {
    shown["active"] = false;
    shown["fence"] = false;
    shown["message"] = kLostMessage;
  } else if (elapsed > kFresh) {
    shown["stale"] = true;
    // The countdown is withheld, because the run may have been paused or moved on since the last
    // packet.
    shown["remaining_ms"] = nullptr;
    shown["message"] = kStaleMessage;
  } else if (deadline) {
    // With 4000 ms left on receipt and 1500 ms since then, this shows 2500. Past the deadline it
    // stays at 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
    shown["remaining_ms"] = std::max<std::int64_t>(left, 0);
  }
  return shown;
}

bool View::supersedes(const json& status) const {
  const json& held = member_or_null(packet, "rev");
  // Revisions are compared within one run only. With 105 held, 104 is older and 105 is not; a
  // status of another run is never held back by its revision.
  const json& incoming = member_or_null(status, "rev");
  return member_or_null(packet, "run") == member_or_null(status, "run") && unsigned_integer(held) &&
         unsigned_integer(incoming) && held.get<std::uint64_t>() > incoming.get<std::uint64_t>();
}

bool View::fenced(Instant now) const {
  // A stale view still holds the fence, but after 30 s without an accepted status it lets go, so a
  // sender that has disappeared cannot hold it for good.
  if (now - received >= kLost) return false;
  const json& fence = member_or_null(packet, "fence");
  return fence.is_boolean() && fence.get<bool>();
}

}  // namespace korvala_core::soundcheck
