// The check of one proposed change of a member's own personal mix: the input's form, a fresh
// live read of the mix, the kind's channel and value rules, and the card with its fence.
#include <korvala_core/ruvo_actions/member_tools.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>

#include <korvala_core/api_values.hpp>
#include <korvala_core/data.hpp>
#include <korvala_core/fx/runtime.hpp>
#include <korvala_core/iem/manager.hpp>
#include <veltra_support/numbers.hpp>
#include <veltra_support/record.hpp>

namespace korvala_core::ruvo_actions {

using nlohmann::json;
using veltra_support::fail;
using veltra_support::Result;

namespace {

constexpr const char* kNotInMix = "Deze parameter of dit kanaal is niet beschikbaar in jouw persoonlijke mix";
constexpr const char* kOutOfRange = "Waarde buiten bereik; pan gebruikt stappen van 2";
constexpr std::size_t kReasonChars = 300;
// Slightly above the 6 dB named in the message, so that a rise of 6 which floating point
// arithmetic makes a fraction larger still passes.
constexpr double kMaxRaiseDb = 6.01;

// A JSON integer 0 or greater (17.0 is not one); none otherwise.
std::optional<std::uint64_t> whole_channel(const json& value) {
  // Two branches, because nlohmann::json stores integers as signed or unsigned: a parsed 17 is
  // unsigned, while one built from an int is signed. A negative number falls through to none.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

// Both limits are included; NaN fails the comparisons and is refused.
bool in_level_range(double value) { return value >= kSilenceDb && value <= kTopDb; }

bool allowed_value(Kind kind, double value) {
  switch (kind) {
    case Kind::kPan:
      // Pan moves in even steps: 4 leaves remainder 0 and passes, 5 leaves 1 and is refused. For
      // -4 the remainder is -0.0, which also compares equal to 0.0.
      return value >= -100.0 && value <= 100.0 && std::fmod(value, 2.0) == 0.0;
    case Kind::kChannelOn:
      return value == 0.0 || value == 1.0;
    default:
      return in_level_range(value);
  }
}

// The text for the card. For an FX level the channel is the FX number, and for the own volume it
// is not used.
std::string label(Kind kind, std::uint64_t channel) {
  switch (kind) {
    case Kind::kMyVolume:
      return "Mijn volume";
    case Kind::kSendLevel:
      return "Kanaal " + std::to_string(channel) + " niveau";
    case Kind::kPan:
      return "Kanaal " + std::to_string(channel) + " pan (\u2212100=L, +100=R)";
    case Kind::kChannelOn:
      return "Kanaal " + std::to_string(channel) + " aan (1) / uit (0)";
    case Kind::kFxLevel:
      return "FX" + std::to_string(channel) + " L+R in jouw IEM";
  }
  return {};
}

std::string one_decimal(double value) { return veltra_support::fixed_text(value, 1); }

// The highest level of the mix as it stands: its master and every send.
double highest_level(const Mix& mix) {
  // Sends that are switched off count as well, since only the level is looked at.
  double highest = mix.master_db;
  for (const auto& [channel, send] : mix.sends) highest = std::max(highest, send.level_db);
  return highest;
}

// Turns the member's cached FX sends into JSON for the fence; null means the cache has no entry
// for the member.
json fx_entry(const fx::Runtime& cache, const std::string& member) {
  const auto found = cache.sends.find(member);
  if (found == cache.sends.end()) return nullptr;
  json sends = json::array();
  for (const Send& send : found->second) {
    sends.push_back(veltra_support::record::to_value(veltra_support::record::write_json(send)));
  }
  return sends;
}

}  // namespace

// Checks a request and describes it, but changes no mix. The form is checked before the host is
// asked for anything, so malformed input costs no mixer read. Each failed check returns at once
// with a text, so a Proposal exists only when all rules hold.
Result<Proposal> propose(const Parts& parts, const std::string& member_name, const json& request) {
  Host& host = parts.host;
  const Data& data = parts.data;
  const auto tool = request.is_object() ? request.find("tool") : request.end();
  if (!request.is_object() || tool == request.end() || *tool != "propose_my_mix_change") {
    return fail("Gebruik de gewone appbediening voor deze functie; geen Ruvo-opdracht uitgevoerd");
  }
  const auto input_at = request.find("input");
  if (input_at == request.end() || !input_at->is_object()) return fail("Invoer ontbreekt");
  const json& input = *input_at;
  // Four members here and only four permitted names below together prove that each name is
  // present, because object keys are unique. The input["..."] lookups further on rely on this: on
  // a const object a missing key is undefined behaviour.
  if (input.size() != 4) return fail("Ongeldige mixopdracht");
  for (const auto& [key, value] : input.items()) {
    if (key != "kind" && key != "value" && key != "reason" && key != "channel") return fail("Ongeldige mixopdracht");
  }
  if (!clean_text(input["reason"], kReasonChars)) return fail("Reden ontbreekt");
  const auto channel = whole_channel(input["channel"]);
  if (!channel) return fail("Kanaal ontbreekt");
  if (!input["kind"].is_string()) return fail("Parameter ontbreekt");
  VELTRA_ASSIGN(const double value, number(input["value"], "Waarde"));

  VELTRA_TRY(host.guard());
  // Must come before the lookup in data.mixes, so that the proposal is judged against the mix
  // after this read.
  VELTRA_TRY(host.sync_read(member_name));
  const auto stored = data.mixes.find(member_name);
  if (stored == data.mixes.end()) return fail("Persoonlijke mix ontbreekt");
  // Copied, so the current value, the warnings and the fence describe the same mix, even if later
  // host calls update the stored one.
  const Mix mix = stored->second;

  const auto kind = kind_named(input["kind"].get_ref<const std::string&>());
  if (!kind) return fail(kNotInMix);
  double current = 0.0;
  // Stays null for kinds other than the FX level, so their fence carries no FX state.
  json fx_fence = nullptr;
  switch (*kind) {
    case Kind::kMyVolume:
      // The own volume has no channel, so the request must give 0 there.
      if (*channel != 0 || !in_level_range(value)) return fail(kNotInMix);
      current = mix.master_db;
      break;
    case Kind::kFxLevel: {
      if ((*channel != 1 && *channel != 2) || !in_level_range(value)) return fail(kNotInMix);
      // The FX levels are not part of the mix read above and need their own read before the view
      // is consulted.
      VELTRA_TRY(host.read_fx(member_name));
      const json view = host.fx_view(member_name);
      // A missing "available" counts as not available, so an unconfirmed level is not used as the
      // starting point.
      if (view.value("available", false) != true) return fail("FX-stand niet bevestigd");
      // Points into view, which therefore has to stay alive until the value has been copied into
      // current. It stays null when a step on the path is missing.
      const json* level = nullptr;
      const auto sends = view.find("sends");
      if (sends != view.end() && sends->is_object()) {
        const auto entry = sends->find(*channel == 1 ? "fx1" : "fx2");
        if (entry != sends->end() && entry->is_object() && entry->contains("level_db")) level = &(*entry)["level_db"];
      }
      if (level == nullptr || !level->is_number()) return fail("FX-stand ontbreekt");
      current = level->get<double>();
      // Taken after read_fx and holding the member's whole cached entry, not just the one send
      // that is being changed.
      fx_fence = fx_entry(parts.fx, member_name);
      break;
    }
    case Kind::kSendLevel:
    case Kind::kPan:
    case Kind::kChannelOn: {
      // Only channels 17 to 32 can be proposed for these three kinds; any other number gets the
      // same answer as a channel that is missing from the mix.
      if (*channel < 17 || *channel > 32) return fail(kNotInMix);
      // A stored mix without this channel's send cannot be proposed against.
      const auto send = mix.sends.find(std::to_string(*channel));
      if (send == mix.sends.end()) return fail(kNotInMix);
      if (!allowed_value(*kind, value)) return fail(kOutOfRange);
      // On and off become 1 and 0, so the later comparisons and the card can treat each kind as a
      // number.
      current = *kind == Kind::kSendLevel ? send->second.level_db
                : *kind == Kind::kPan     ? send->second.pan
                                          : (send->second.on ? 1.0 : 0.0);
      break;
    }
  }
  // Limits rises only; a level may drop by any amount within its range. From -20 dB a proposal of
  // -14 passes with a rise of 6, and -13 is refused with 7. Pan and on/off are exempt because
  // their numbers are not decibels.
  if (is_level(*kind) && value - current > kMaxRaiseDb) {
    return fail("Maximaal 6 dB verhoging per bevestigd voorstel");
  }

  const auto owner = host.device_owner();
  const auto& mixer_host = host.mixer_host();
  const iem::Manager& iem = parts.iem;
  Proposal proposal;
  // Records the state the proposal was judged against: owner, connection, song, mix, FX and IEM
  // session. Absent values are stored as null, so the same keys are present in each fence.
  proposal.fence = json{{"owner", owner ? json(*owner) : json(nullptr)},
                        {"member", member_name},
                        {"epoch", host.connection_id()},
                        {"host", mixer_host ? json(*mixer_host) : json(nullptr)},
                        {"connected", host.mixer_connected()},
                        {"song", data.song},
                        {"mix", veltra_support::record::to_value(veltra_support::record::write_json(mix))},
                        {"fx", fx_fence},
                        {"iem", iem.session ? json(iem.session->id) : json(nullptr)}};
  proposal.lines = {
      "Korvala \u00b7 " + member_name + " \u00b7 " + data.song + " \u00b7 bus " + std::to_string(mix.bus) + "/" +
          std::to_string(mix.right_bus),
      label(*kind, *channel) + ": " + one_decimal(current) + " \u2192 " + one_decimal(value),
      "Je vaste gebruiker en fysieke IEM-uitgang veranderen niet."};
  proposal.warnings = {"Alleen na UITVOEREN. Voorstel vervalt na 45 seconden; geen automatische herhaling."};
  // Pan and on/off skip these loudness warnings, as their values cannot be compared with dB
  // levels.
  if (is_level(*kind)) {
    if (value > current) proposal.warnings.push_back("Het geluid in je in-ears wordt harder.");
    // Compared with the master and every send together, whichever level is being changed. With a
    // master at -10 and the loudest send at -5, a new value of -4 warns and -6 does not.
    if (value > highest_level(mix)) {
      proposal.warnings.push_back(
          "De nieuwe stand ligt boven de hoogste huidige eigen mixstand. Controleer je IEM-volume.");
    }
  }
  // True only when going from 0 to 1; proposing "on" for a channel that is already on gives no
  // warning.
  if (*kind == Kind::kChannelOn && value > current) {
    proposal.warnings.push_back("Dit kanaal wordt hoorbaar in jouw in-ears.");
  }
  return proposal;
}

}  // namespace korvala_core::ruvo_actions
