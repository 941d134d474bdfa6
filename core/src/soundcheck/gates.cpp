// The input-map gates of a guided check run.
#include <korvala_core/soundcheck/gates.hpp>

#include <cmath>

#include <korvala_core/soundcheck/read_task.hpp>
#include <korvala_core/soundcheck_judge/judge.hpp>
#include <veltra_network/mixer_model.hpp>

namespace korvala_core::soundcheck {
namespace {

using soundcheck_map::Channel;
using soundcheck_map::Snapshot;
using veltra_support::fail;

constexpr double kTrimToleranceDb = 0.26;

// Null when the map has no such channel. The pointer refers into `map`, so the snapshot must
// outlive it.
const Channel* find(const Snapshot& map, std::uint8_t channel) {
  const auto it = map.channels.find(channel);
  return it == map.channels.end() ? nullptr : &it->second;
}

// Both absent, or both present and equal in every field.
bool same_entry(const Snapshot& a, const Snapshot& b, std::uint8_t channel) {
  const Channel* x = find(a, channel);
  const Channel* y = find(b, channel);
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

bool same_header(const Snapshot& a, const Snapshot& b) {
  return a.model == b.model && a.firmware == b.firmware && a.routing == b.routing;
}

// Looks only at channels that have a measurement; changes on other channels are ignored, and a run
// without measurements passes.
template <class Measurements>
bool measured_unchanged(const Snapshot& stored, const Snapshot& map, const Measurements& measurements) {
  for (const auto& [channel, measurement] : measurements) {
    if (!same_entry(stored, map, channel)) return false;
  }
  return true;
}

}  // namespace

// With an empty channel list only model, firmware and routing are compared; step_changed relies on
// this.
bool same_selected(const Snapshot& a, const Snapshot& b, std::span<const std::uint8_t> channels) {
  if (!same_header(a, b)) return false;
  for (const std::uint8_t channel : channels) {
    if (!same_entry(a, b, channel)) return false;
  }
  return true;
}

// A channel missing on either side fails the match. Trim is compared only where the live channel
// has a headamp; without one the channel passes on being present.
bool trims_match(const Snapshot& basis, const Snapshot& live, std::span<const std::uint8_t> channels) {
  for (const std::uint8_t channel : channels) {
    const Channel* stored = find(basis, channel);
    const Channel* now = find(live, channel);
    if (stored == nullptr || now == nullptr) return false;
    // A NaN difference fails the comparison as well.
    if (now->headamp && !(std::fabs(stored->trim_db - now->trim_db) <= kTrimToleranceDb)) return false;
  }
  return true;
}

// Decides whether a freshly read map may be used for the run. Finalising is the strict case: the
// header and every measured channel must be unchanged in any mode. At other stages only a basis
// run is held to its measured channels.
veltra_support::Status prepared_valid(const std::optional<Record>& run, const Snapshot& map, ReadStage stage) {
  if (!run) return fail("Geen actieve soundcheck");
  // Display names are compared here, so different texts for the same model do not stop the run.
  if (run->mode == "basis" && run->new_basis_model &&
      veltra_network::mixer_model::name(*run->new_basis_model) != veltra_network::mixer_model::name(map.model)) {
    return fail("Het model veranderde na Nieuwe basis voor dit model; begin bewust een nieuwe ronde");
  }
  // Before the first snapshot there is nothing to compare the map with.
  if (!run->snapshot) return {};
  const Snapshot& stored = *run->snapshot;
  if (stage == ReadStage::kFinalising) {
    if (!same_header(stored, map) || !measured_unchanged(stored, map, run->measurements)) {
      return fail("Instellingen veranderden na een referentiemeting. Controleer de basis en meet opnieuw.");
    }
    return {};
  }
  if (run->mode == "basis" && !measured_unchanged(stored, map, run->measurements)) {
    return fail(
        "Een al gemeten ingang veranderde tijdens de onderbreking. Begin de basis opnieuw; de eerdere meting blijft "
        "bewaard.");
  }
  return {};
}

// False also covers the cases where no comparison is possible: another mode, no map or basis yet,
// or a target the judge does not support. Otherwise different routing or any difference in a
// channel of the basis's steps is enough; firmware is not compared here.
bool basis_differs(const Record& run, const std::optional<Snapshot>& latest, const std::optional<Basis>& active) {
  if (run.mode != "check" || !latest || !active || !soundcheck_judge::target_supported(*active, *latest)) return false;
  if (active->snapshot.routing != latest->routing) return true;
  for (const Step& step : active->steps) {
    for (const std::uint8_t channel : step.channels) {
      const Channel* stored = find(active->snapshot, channel);
      const Channel* now = find(*latest, channel);
      // A channel present on one side only counts as a difference, and so does one missing from
      // both.
      if (stored == nullptr || now == nullptr || !(*stored == *now)) return true;
    }
  }
  return false;
}

bool step_changed(const std::optional<Snapshot>& before, const Snapshot& after, const Record& run) {
  // Without an earlier map the step counts as changed.
  if (!before) return true;
  // Past the last step there are no channels to look up, so only the header is compared. This test
  // also guards the indexing below.
  if (run.index >= run.steps.size()) return !same_selected(*before, after, {});
  return !same_selected(*before, after, run.steps[run.index].channels);
}

// Joins steps that hang on the same headamp into one group, so a shared input is measured once.
// The headamp of a step's first channel stands for the step. Steps on channels 1, 2 and 3 with
// headamps 5, 6 and 5 become the groups {1, 3} and {2}, in order of first appearance.
veltra_support::Result<std::vector<Step>> merge_shared_inputs(const std::vector<Step>& steps, const Snapshot& map) {
  std::vector<Step> groups;
  // Runs parallel to `groups`: the same index gives the headamp of that group, so both vectors
  // must grow together.
  std::vector<std::optional<std::uint8_t>> group_headamps;
  for (const Step& step : steps) {
    std::optional<std::uint8_t> headamp;
    if (!step.channels.empty()) {
      if (const Channel* first = find(map, step.channels.front())) headamp = first->headamp;
    }
    // One or two channels may have separate headamps, as a stereo pair does. From three channels
    // on, all must share the headamp of the first, and that headamp must be known.
    if (step.channels.size() >= 3) {
      bool shared = headamp.has_value();
      for (const std::uint8_t channel : step.channels) {
        const Channel* entry = find(map, channel);
        shared = shared && entry != nullptr && entry->headamp == headamp;
      }
      if (!shared) return fail("Een meetgroep moet één gedeelde ingang of een stereopaar zijn");
    }
    std::optional<std::size_t> joins;
    // A step without a known headamp never joins a group, because two unknown ones would otherwise
    // compare as equal.
    if (headamp) {
      for (std::size_t i = 0; i < groups.size() && !joins; ++i) {
        if (group_headamps[i] == headamp) joins = i;
      }
    }
    if (joins) {
      Step& group = groups[*joins];
      // One physical input cannot be given to two players, so the merge fails instead of picking
      // one of them.
      if (group.player != step.player) {
        return fail("Dezelfde fysieke ingang heeft verschillende spelers. Controleer de indeling.");
      }
      group.channels.insert(group.channels.end(), step.channels.begin(), step.channels.end());
    } else {
      groups.push_back(step);
      group_headamps.push_back(headamp);
    }
  }
  return groups;
}

}  // namespace korvala_core::soundcheck
