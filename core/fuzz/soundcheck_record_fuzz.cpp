// Feeds arbitrary text to the readers of the soundcheck records (basis, run record, target
// settings, active bases, step lists) and runs their checks on whatever reads; any crash is a
// bug, and a record that reads must write and read back to the same record and the same text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <korvala_core/soundcheck/records.hpp>
#include <korvala_core/soundcheck_targets/settings.hpp>

namespace {

namespace record = veltra_support::record;

template <class T>
const T* round_trip(std::string_view text, T& out) {
  auto read = record::read_text<T>(text);
  if (!read.ok()) return nullptr;
  out = std::move(read).value();
  const std::string written = korvala_core::soundcheck::to_text(out);
  auto again = record::read_text<T>(written);
  // Text only holds finite floats and UTF-8, so whatever was read must come back.
  if (!again.ok()) __builtin_trap();
  if (!(*again == out) || korvala_core::soundcheck::to_text(*again) != written) __builtin_trap();
  return &out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace soundcheck = korvala_core::soundcheck;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  soundcheck::Basis basis;
  if (round_trip(text, basis) != nullptr) {
    (void)basis.validate();
    (void)record::read_value<soundcheck::Basis>(record::write_value(basis));
  }
  soundcheck::Record run;
  if (round_trip(text, run) != nullptr) (void)soundcheck::validate_steps(run.steps);
  korvala_core::soundcheck_targets::Settings settings;
  if (round_trip(text, settings) != nullptr && settings.validate().ok()) {
    for (const auto& [id, profile] : settings.profiles) {
      for (std::uint8_t channel = 0; channel < 42; ++channel) {
        auto goal = settings.effective_target(id, channel, korvala_core::soundcheck_stats::Kind::kSlag);
        if (!goal.ok()) continue;
        const korvala_core::soundcheck_targets::Reading reading{-30.0, -20.0, -70.0, true, true, true};
        const auto decision = korvala_core::soundcheck_targets::correction(
            settings, {&reading, 1}, goal->target, 0.0, korvala_core::soundcheck_targets::Control::kTrim,
            korvala_core::soundcheck_targets::Need::kRequired);
        if (decision.state == korvala_core::soundcheck_targets::State::kProposal &&
            std::fmod(decision.setting_db * 2.0, 1.0) != 0.0) {
          __builtin_trap();
        }
      }
    }
  }
  soundcheck::ActiveBases active;
  (void)round_trip(text, active);
  std::vector<soundcheck::Step> steps;
  if (round_trip(text, steps) != nullptr) (void)soundcheck::validate_steps(steps);
  return 0;
}
