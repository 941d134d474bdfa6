// The FX sends of the personal mixes as the app core serves them: a member's six sends read
// into the runtime's cache, the FX panel with the return names, one change of a slot's pair
// written with read-back, and who may change the FX sends of a mix. Called while the caller
// holds the app core's lock; the mixer reads and writes block that lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <korvala_core/fx/runtime.hpp>
#include <korvala_core/iem/manager.hpp>
#include <korvala_core/mix.hpp>
#include <veltra_support/clock.hpp>
#include <veltra_support/result.hpp>

namespace korvala_core::osc {
class X32;
}

namespace korvala_core::fx {

// Whether a read skips a member whose sends were read in the last 3 s.
enum class Refresh { kWhenStale, kAlways };
// Whether a change writes every field of the two FX return sends or only the patched ones
// (the USB sample sends are always written whole).
enum class Fields { kAll, kPatched };

struct Parts {
  Runtime& runtime;
  const std::unique_ptr<osc::X32>& x32;  // none while no mixer is connected
  const Mixes& mixes;
  const veltra_support::Clock& clock;
};

// The app's checks before a change and the dropped mixer link after an unconfirmed write.
class Host {
 public:
  virtual ~Host() = default;
  virtual veltra_support::Status editable_mix(const std::string& member) = 0;
  virtual veltra_support::Status guard() = 0;
  // Drops the mixer link; the text for the user is then `live_error`.
  virtual void block(std::string message) = 0;
  virtual const std::optional<std::string>& live_error() const = 0;
};

// Refreshes the member's six FX sends from the mixer; fails only with a failed FX return read.
veltra_support::Status read(Parts& parts, const std::string& member, Refresh refresh);
// The member's FX panel (reading the sends when stale and the return names); never fails.
nlohmann::json view(Parts& parts, const std::string& member);
// "mix/fx": body {"fx": 1..3, "patch": {on | level_db | delta_db}, "member"?} on the mix of
// `member`; answers {"fx": the panel}.
veltra_support::Result<nlohmann::json> change(Parts& parts, Host& host, const std::string& member,
                                              const nlohmann::json& body, Fields fields);
// Whether `operator_member` may change the FX sends of the mix of `mix_member`: the own mix
// without a listen-along session, else only the confirmed listening target.
bool target_allowed(const iem::Manager& listen_along, const std::string& operator_member,
                    const std::string& mix_member);

}  // namespace korvala_core::fx
