// Proposed steps from the mixer's channel labels: which kind a label suggests and which band
// member it names.
#include <korvala_core/soundcheck_v2/defaults.hpp>

#include <utf8proc.h>

#include <korvala_core/mix.hpp>
#include <korvala_core/soundcheck/records.hpp>
#include <veltra_support/text.hpp>
#include <veltra_support/words.hpp>

namespace korvala_core::soundcheck_v2 {
namespace {

using soundcheck_stats::Kind;

constexpr std::string_view kAuxInstruction =
    "Speel een vaste testklank gedurende 15 seconden. Alle andere bronnen blijven stil.";

// Full lower-casing: the simple mapping of every scalar value, and the one unconditional
// expansion of the Unicode special casing (capital I with dot above).
std::string lower_case(std::string_view text) {
  std::string out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t offset = 0;
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  while (offset < size) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + offset, size - offset, &cp);
    // A byte that is not valid UTF-8 is copied unchanged and skipped alone, so the loop moves on
    // and the rest of the label is still lowered.
    if (n <= 0) {
      out.push_back(text[static_cast<std::size_t>(offset)]);
      ++offset;
      continue;
    }
    offset += n;
    // utf8proc_tolower returns a single code point, but this letter lowers to two: an i followed
    // by the combining dot U+0307.
    if (cp == 0x130) {
      out += "i\xCC\x87";
      continue;
    }
    // Four bytes is the longest UTF-8 form of one code point.
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t written = utf8proc_encode_char(utf8proc_tolower(cp), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(written));
  }
  return out;
}

// Takes the first character of each part between hyphens: "Anna-Lena" gives "AL" and "Anna" gives
// "A". Empty parts add nothing. Without a further hyphen the end is the name's length, so start
// passes it and the loop stops.
std::string initials(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('-', start), name.size());
    if (end > start) out += veltra_support::truncate_chars(name.substr(start, end - start), 1);
    start = end + 1;
  }
  return out;
}

// Null means the element is not an object or lacks the key. A key holding JSON null still gives a
// pointer, so callers check the type too.
const nlohmann::json* member(const nlohmann::json& element, const char* key) {
  if (!element.is_object()) return nullptr;
  const auto found = element.find(key);
  return found == element.end() ? nullptr : &*found;
}

// The fallback replaces a missing or non-text member, not an empty text.
std::string text_member(const nlohmann::json& element, const char* key, std::string_view fallback) {
  const nlohmann::json* value = member(element, key);
  if (value == nullptr || !value->is_string()) return std::string(fallback);
  return veltra_support::lossy_utf8(value->get_ref<const std::string&>());
}

bool drum(const nlohmann::json& element) {
  const nlohmann::json* kind = member(element, "kind");
  return kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "drum";
}

// A drum label's kind: cymbals ("hat", overheads) or struck.
Kind drum_kind(const std::string& lower) {
  // "hat" counts anywhere in the label, "ov" only at its start: "hihat" and "overhead l" are
  // cymbals, "snare" is struck. The label must already be in lower case.
  return lower.find("hat") != std::string::npos || lower.starts_with("ov") ? Kind::kBekken : Kind::kSlag;
}

// Accepts whole numbers from 17 to 32. The range is checked in the number's own 64-bit type before
// narrowing, since 273 cut to eight bits would pass as 17. A fractional type such as 17.0 is
// refused.
std::optional<std::uint8_t> stage_channel(const nlohmann::json& element) {
  const nlohmann::json* channel = member(element, "channel");
  if (channel == nullptr || !channel->is_number_integer()) return std::nullopt;
  if (channel->is_number_unsigned()) {
    const auto number = channel->get<std::uint64_t>();
    if (number >= 17 && number <= 32) return static_cast<std::uint8_t>(number);
    return std::nullopt;
  }
  const auto number = channel->get<std::int64_t>();
  if (number >= 17 && number <= 32) return static_cast<std::uint8_t>(number);
  return std::nullopt;
}

// Returns the first step that holds the channel. The pointer leads into the basis, so it is valid
// only as long as the basis is.
const soundcheck::Step* basis_step(const soundcheck::Basis* basis, std::uint8_t channel) {
  if (basis == nullptr) return nullptr;
  for (const soundcheck::Step& step : basis->steps) {
    if (std::find(step.channels.begin(), step.channels.end(), channel) != step.channels.end()) return &step;
  }
  return nullptr;
}

Step channel_step(const nlohmann::json& element, std::uint8_t channel, const soundcheck::Basis* basis) {
  const std::string display = text_member(element, "display_name", "Ingang");
  const std::string lower = lower_case(display);
  Step step;
  step.channels = {channel};
  // A drum mark goes before the channel number, so 26 and 27 become line sources only when they
  // are not marked as drums.
  step.kind = drum(element) ? drum_kind(lower) : channel == 26 || channel == 27 ? Kind::kLijn : Kind::kContinu;
  // What the basis says about this channel replaces the guesses from the label, for the player as
  // well as the kind.
  if (const soundcheck::Step* known = basis_step(basis, channel)) {
    step.player = known->player;
    step.kind = known->kind;
  } else {
    step.player = roster_player(display);
  }
  // Channel 25 is the ninth from 17, hence the 9 in its fixed name. Its instruction still uses the
  // mixer's label.
  step.name = channel == 25 ? "Ingang 9 (optioneel)" : veltra_support::truncate_chars(display, 48);
  step.instruction =
      veltra_support::truncate_chars(display, 70) + ": speel alleen deze bron, 15 seconden op normaal speelvolume.";
  step.optional = channel == 25;
  return step;
}

}  // namespace

// Finds a member by the full name anywhere in the label, ignoring case, or by the initials as a
// separate word in exact case. With "Anna-Lena" on the roster, "Vocal AL" matches and "Vocal al"
// does not. Both tests run for one name before the next, so the earlier name wins when a label
// fits two. No match gives empty text, and validate_steps then refuses a required stage step until
// a player is chosen.
std::string roster_player(std::string_view label) {
  const std::string lower = lower_case(label);
  const auto words = veltra_support::split_white_space(label);
  for (const std::string_view name : kRoster) {
    if (lower.find(lower_case(name)) != std::string::npos) return std::string(name);
    const std::string letters = initials(name);
    if (std::find(words.begin(), words.end(), letters) != words.end()) return std::string(name);
  }
  return {};
}

// Stage steps follow the order of the labels, and elements without a usable channel are left out.
// Input that is not an array gives the aux steps alone.
std::vector<Step> default_steps(const nlohmann::json& channels, const soundcheck::Basis* basis) {
  std::vector<Step> steps;
  if (channels.is_array()) {
    for (const nlohmann::json& element : channels) {
      if (const auto channel = stage_channel(element)) steps.push_back(channel_step(element, *channel, basis));
    }
  }
  // The dot in the names is U+00B7.
  const std::array<std::pair<std::string_view, bool>, 4> aux{{{"Keyboard \u00B7 aux 1/2", true},
                                                              {"Sampler \u00B7 aux 3/4", false},
                                                              {"Bluetooth \u00B7 aux 5/6", false},
                                                              {"USB \u00B7 aux 7/8", false}}};
  // The pairs become 33/34, 35/36, 37/38 and 39/40, ending at the highest channel validate_steps
  // accepts.
  std::uint8_t first = 33;
  for (const auto& [name, optional] : aux) {
    steps.push_back(Step{{first, static_cast<std::uint8_t>(first + 1)}, std::string(name), "", Kind::kLijn,
                         std::string(kAuxInstruction), optional});
    first += 2;
  }
  return steps;
}

Config default_configuration(Config stored, const nlohmann::json& channels, const soundcheck::Basis* basis) {
  // One stored step is enough to keep the stored list whole; defaults are not mixed into it.
  if (stored.steps.empty()) stored.steps = default_steps(channels, basis);
  return stored;
}

// Unlike default_steps, this makes one step for each element without checking the channel range,
// and it uses neither a basis nor aux steps. A missing channel is written as null.
nlohmann::json guided_default_steps(const nlohmann::json& channels) {
  nlohmann::json steps = nlohmann::json::array();
  if (!channels.is_array()) return steps;
  for (const nlohmann::json& element : channels) {
    const std::string name = text_member(element, "display_name", "");
    const bool is_drum = drum(element);
    const nlohmann::json* channel = member(element, "channel");
    steps.push_back({{"channels", nlohmann::json::array({channel != nullptr ? *channel : nlohmann::json()})},
                     {"instruction", name + ": speel 10 seconden alleen jouw vaste referentiestuk op normaal podiumvolume."},
                     {"kind", soundcheck_stats::name(is_drum ? drum_kind(lower_case(name)) : Kind::kContinu)},
                     {"name", name},
                     {"player", roster_player(name)},
                     {"tolerance_db", is_drum ? 2.0 : 1.5}});
  }
  return steps;
}

}  // namespace korvala_core::soundcheck_v2
