// The check judgement of a measured step against the active basis.
#include <korvala_core/soundcheck_judge/judge.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

#include <korvala_core/soundcheck_judge/proposal.hpp>
#include <veltra_network/mixer_model.hpp>
#include <veltra_support/text.hpp>

namespace korvala_core::soundcheck_judge {
namespace {

using soundcheck_map::Channel;
using soundcheck_stats::Measurement;

// Turns a step's measurements into one message and one state that all its measured channels share.
// judge first rules out steps that can't be compared: no basis or live map, another model or
// firmware, a channel absent from a map, then a patch, scale or trim that differs. Only after
// those gates does it compare levels, noise and bleed, with propose and deviation_note supplying
// the advice. Each way out of judge passes through write_results, which records the outcome in the
// run and stores or erases the measurements.
constexpr std::size_t kResultChars = 96;
constexpr double kTrimMatchDb = 0.26;
constexpr double kNoiseCeilingDb = -50.0;
constexpr double kNoiseRiseDb = 10.0;
constexpr double kBleedRiseDb = 15.0;
constexpr double kLeftRightDb = 2.0;

constexpr const char* kUnsupported = "Ander model of firmware dan de gekozen basis: alleen meten, geen gainadvies";
constexpr const char* kNotComparable = "Geen vergelijking met de basis mogelijk; alleen meten, geen gainadvies";

// kDrop is used for a patch finding alone; it also erases an earlier measurement of the channel,
// so that one no longer counts. The other outcomes store, even when no comparison was possible.
enum class Keep { kStore, kDrop };

// Holds bare pointers without owning them; patch_finding fills them with string literals, which
// live as long as the program.
struct Finding {
  const char* state;
  const char* text;
};

// Every measured channel gets the same state and the start of the message as its text.
void write_results(soundcheck::Record& run, std::span<const Measured> measured, const std::string& state,
                   const std::string& message, Keep keep) {
  // Only the text kept in the results is shortened; judge still returns the whole message to its
  // caller.
  const std::string text = veltra_support::truncate_chars(message, kResultChars);
  for (const Measured& m : measured) {
    run.results[std::to_string(m.channel)] = nlohmann::json{{"state", state}, {"text", text}};
    if (keep == Keep::kStore) {
      run.measurements[m.channel] = m.measurement;
    } else {
      run.measurements.erase(m.channel);
    }
  }
}

// Whether the live channel still compares with its basis entry.
std::optional<Finding> patch_finding(const Channel& basis, const Channel& live) {
  // The first mismatch wins, so the order matters: scale and trim say something only once both
  // entries are known to describe the same input.
  if (live.source != basis.source || live.headamp != basis.headamp || live.input != basis.input) {
    return Finding{"patch", "Patch verschilt van de basis; controleer de ingang"};
  }
  if (!live.scale_verified || !basis.scale_verified) {
    return Finding{"uncertain", "Schaalcontrole ontbreekt; alleen meten, geen gainvoorstel"};
  }
  // Without a headamp the trim is itself the setting that propose may change, so a difference
  // there is left to it. With a headamp the trim must match: basis 0.0 and live 0.5 ask for a
  // retry, 0.25 passes. The negated comparison makes a NaN count as a mismatch.
  if (basis.headamp && !(std::fabs(live.trim_db - basis.trim_db) <= kTrimMatchDb)) {
    return Finding{"retry", "Herstel eerst de trim van dit kanaal naar de basiswaarde; daarna opnieuw meten. "
                            "Geen gainvoorstel."};
  }
  return std::nullopt;
}

bool noisy(const Measurement& m, const Measurement& reference) {
  // Either test is enough. A floor of -62 dB is under the ceiling, yet against a reference of -75
  // dB it has risen 13 dB and counts as noisy.
  return m.noise_db > kNoiseCeilingDb || m.noise_db > reference.noise_db + kNoiseRiseDb;
}

// Another input (not one of the step's own) is much louder in this measurement than in the basis.
bool crosstalk(const Measurement& m, const Measurement& reference, const soundcheck::Step& step) {
  // The shortest length bounds the loop, so neither bleed list is read past its end; empty lists
  // give no crosstalk.
  const std::size_t count = std::min({m.bleed.size(), reference.bleed.size(), soundcheck_stats::kChannels});
  for (std::size_t i = 0; i < count; ++i) {
    // Bleed entry 0 belongs to input 17, entry 1 to input 18, and so on.
    const auto channel = static_cast<std::uint8_t>(17 + i);
    if (std::find(step.channels.begin(), step.channels.end(), channel) != step.channels.end()) continue;
    // The rise must exceed the limit: from -60 dB in the basis, -45 dB still passes and -44 dB
    // counts as crosstalk.
    if (m.bleed[i] > reference.bleed[i] + kBleedRiseDb) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& notes) {
  std::string out;
  for (const std::string& note : notes) {
    if (!out.empty()) out += ". ";
    out += note;
  }
  return out;
}

}  // namespace

bool target_supported(const soundcheck::Basis& basis, const soundcheck_map::Snapshot& live) {
  namespace model = veltra_network::mixer_model;
  // Models are compared by the name that model::name gives them, but firmware must be the same
  // text exactly.
  return model::name(basis.snapshot.model) == model::name(live.model) && basis.snapshot.firmware == live.firmware;
}

std::string judge(soundcheck::Record& run, const soundcheck::Step& step, std::span<const Measured> measured,
                  const std::optional<soundcheck::Basis>& basis, const std::optional<soundcheck_map::Snapshot>& live) {
  if (!basis || !live) {
    write_results(run, measured, "uncertain", kNotComparable, Keep::kStore);
    return kNotComparable;
  }
  if (!target_supported(*basis, *live)) {
    namespace model = veltra_network::mixer_model;
    write_results(run, measured, "uncertain", kUnsupported, Keep::kStore);
    return "Deze basis hoort bij " + model::name(basis->snapshot.model) + " (firmware " + basis->snapshot.firmware +
           "), verbonden: " + model::name(live->model) + " (firmware " + live->firmware +
           "). Alleen meten en tonen: geen gainadvies. Kies bewust een basis voor dit model of Nieuwe basis voor dit "
           "model.";
  }
  // The later at() calls rely on this check and would throw without it. The basis needs both a map
  // entry and a reference measurement per channel, and one absent channel makes the whole step
  // incomparable.
  const bool comparable = std::all_of(measured.begin(), measured.end(), [&](const Measured& m) {
    return basis->snapshot.channels.contains(m.channel) && basis->channels.contains(m.channel) &&
           live->channels.contains(m.channel);
  });
  if (!comparable) {
    write_results(run, measured, "uncertain", kNotComparable, Keep::kStore);
    return kNotComparable;
  }

  // One finding decides for the whole step: if 17 matches but 18 is patched differently, both get
  // the state "patch" and both lose their measurement, while the message names CH 18.
  for (const Measured& m : measured) {
    const auto finding = patch_finding(basis->snapshot.channels.at(m.channel), live->channels.at(m.channel));
    if (!finding) continue;
    const std::string message = "CH " + std::to_string(m.channel) + ": " + finding->text;
    write_results(run, measured, finding->state, message, Keep::kDrop);
    return message;
  }

  // Shared by all channels of the step. No branch sets it back to "ok", so a channel within its
  // margin leaves an earlier finding standing.
  std::string state = "ok";
  std::vector<std::string> notes;
  std::vector<double> deviations;
  for (const Measured& entry : measured) {
    const Measurement& m = entry.measurement;
    const Measurement& reference = basis->channels.at(entry.channel);
    const Channel& basis_channel = basis->snapshot.channels.at(entry.channel);
    const Channel& live_channel = live->channels.at(entry.channel);
    const ProposalInput input{.deviation_db = m.level_db - reference.level_db,
                              .peak_db = m.peak_db,
                              .live_setting_db = setting_db(live_channel),
                              .basis_setting_db = setting_db(basis_channel),
                              .tolerance_db = step.tolerance_db,
                              .control = control_of(live_channel)};
    if (!m.message.empty()) notes.push_back(m.message);
    // Recorded before the noise and crosstalk branches skip ahead, so the left/right comparison
    // after the loop has a value for each channel.
    deviations.push_back(input.deviation_db);
    if (noisy(m, reference)) {
      notes.emplace_back("Ruisvloer te hoog; controleer bron, kabel en DI");
      state = "noise";
      continue;
    }
    if (crosstalk(m, reference, step)) {
      notes.emplace_back("Een ander kanaal speelde mee; meet opnieuw");
      state = "retry";
      continue;
    }
    const auto proposal = propose(input);
    notes.push_back(deviation_note(input, proposal));
    if (proposal) state = "proposal";
    // phantom may be empty, and an empty value against a known one also counts as a difference.
    if (live_channel.phantom != basis_channel.phantom) {
      notes.emplace_back("48V verschilt van de basis; alleen op de mixer controleren");
    }
    if (live_channel.gate_on || live_channel.dyn_on) {
      notes.emplace_back("Gate/compressor actief; kan de meetuitkomst beïnvloeden");
    }
  }

  // Applies only to steps with two channels. Deviations of +3.0 and +0.5 differ by 2.5 dB, so this
  // single note replaces all earlier ones, gain advice included, and the state becomes "retry".
  if (deviations.size() == 2 && std::fabs(deviations[0] - deviations[1]) > kLeftRightDb) {
    notes = {"L/R wijken verschillend af; controleer microfoons en kabels"};
    state = "retry";
  } else if (state == "proposal" && run.foh) {
    // Placed first so that the warning survives the shortening in write_results.
    notes.insert(notes.begin(), "Gaat ook naar FOH. Overleg met FOH voordat je de gain wijzigt");
  }
  const std::string message = joined(notes);
  write_results(run, measured, state, message, Keep::kStore);
  return message;
}

}  // namespace korvala_core::soundcheck_judge
