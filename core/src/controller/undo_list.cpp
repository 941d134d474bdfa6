/*
 * Appends a member's earlier mix to a bounded undo list, together with the current song and that
 * member's active profile slot, if any.
 */
#include <korvala_core/controller.hpp>

namespace korvala_core {

void Controller::remember(const std::string& member_name, Mix before) {
  std::optional<std::string> slot;
  if (auto song = data.active_profiles.find(data.song); song != data.active_profiles.end()) {
    if (auto entry = song->second.find(member_name); entry != song->second.end()) slot = entry->second;
  }
  undo.push_back(Undo{member_name, data.song, std::move(slot), std::move(before)});
  // Drops from the front, so the newest kUndoLimit entries stay.
  if (undo.size() > kUndoLimit) undo.erase(undo.begin(), undo.end() - static_cast<std::ptrdiff_t>(kUndoLimit));
}

}  // namespace korvala_core
