// The model permission an advice round starts with, the test whether the round's snapshot is
// covered by it, and the model check on a finished round that the start mixes rely on. Plain
// values and pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <korvala_core/soundcheck_v2/snapshot.hpp>
#include <veltra_support/record.hpp>

namespace korvala_core::soundcheck_v2 {

struct ModelPermit {
  std::optional<std::string> basis_model;     // of the active basis's input map at the start
  std::optional<std::string> basis_firmware;  // idem
  std::optional<std::string> new_basis_model; // chosen on purpose for the connected model
  bool operator==(const ModelPermit&) const = default;
};

// `code` is a supported model code with the same display name as `snapshot_model`.
bool same_model(std::string_view code, std::string_view snapshot_model);

// The round's snapshot is covered by its permit ("advice_allowed").
bool covered(const ModelPermit& permit, const Snapshot* snapshot);

// What the model check reads of a round.
struct RoundFacts {
  std::string_view phase;
  const Snapshot* snapshot = nullptr;
  const ModelPermit* permit = nullptr;
};

// A finished ("done" or "summary") round whose covered snapshot was taken on this model (by
// display name) and exactly this firmware. No round: false.
bool model_permitted(const std::optional<RoundFacts>& round, std::string_view model, std::string_view firmware);

constexpr auto record_fields(veltra_support::record::Tag<ModelPermit>) {
  using veltra_support::record::field;
  using veltra_support::record::Absent;
  return std::tuple{field("basis_model", &ModelPermit::basis_model, Absent::kDefault),
                    field("basis_firmware", &ModelPermit::basis_firmware, Absent::kDefault),
                    field("new_basis_model", &ModelPermit::new_basis_model, Absent::kDefault)};
}
constexpr veltra_support::record::RecordOptions record_options(veltra_support::record::Tag<ModelPermit>) {
  return {.exact_array = true, .name = "ModelPermit"};
}

}  // namespace korvala_core::soundcheck_v2
