// The editability checks, the whole-mix write and the commit as far as this version needs them.
// No mixer connection can be made yet, so every mix change ends at the connection check; with a
// mixer client present the write path refuses instead of pretending to have written.
#include <korvala_core/controller.hpp>

#include "not_built.hpp"

namespace korvala_core {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

Status Controller::editable_base() const {
  if (soundcheck_fenced()) return fail("Soundcheck bezig: bediening vergrendeld tot Beheer afrondt");
  if (paused || confirm_pending) return fail("Bevestig eerst verbinding/herstel");
  if (!mixer_connected()) {
    return fail("Verbind eerst met de mixer. Bediening staat uit zolang er geen gecontroleerde verbinding is.");
  }
  return not_built("Mixbediening");
}

Status Controller::editable() const {
  if (iem.session || iem.load_error) {
    return fail("Keer eerst terug naar je eigen IEM-mix; de faders zijn tijdelijk vergrendeld");
  }
  return editable_base();
}

Status Controller::editable_mix(const std::string& member_name) const {
  if (!iem.session && !iem.load_error) return editable_base();
  if (iem.edit_target() == member_name) return editable_base();
  return fail("Herstel eerst je IEM-mix; alleen de bevestigde meeluistermix is bedienbaar");
}

Result<Mix> Controller::apply(const Mix& mix, const std::optional<std::vector<std::string>>&) {
  if (mixer_connected()) return not_built("Mixbediening");
  return mix;
}

Status Controller::commit(const std::string& member_name, const Mix& mix) {
  auto entry = data.mixes.find(member_name);
  if (entry == data.mixes.end()) return fail("Onbekend bandlid");
  Mix previous = entry->second;
  entry->second = mix;
  auto saved = save();
  if (saved.ok()) return {};
  data.mixes[member_name] = std::move(previous);
  return fail(std::move(saved).error());
}

}  // namespace korvala_core
