// The technical (Beheer) assistant tools on the Controller: the guard every technical call
// passes first, the admin context, the reading of one personal-mix parameter, the drafts with
// their fences and card texts, the single execution of a confirmed draft and the targeted undo
// of a journalled mix change. All run with the Controller lock held by the caller.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include <veltra_support/result.hpp>

namespace korvala_core {
class Controller;
}

namespace korvala_core::ruvo_admin {

// Beheer right, not paused, no soundcheck fence, the stage routing of a connected mixer; a
// passed guard with a mixer client records it as the last verified mixer.
veltra_support::Status ruvo_admin_guard(Controller& c);
// {owner, beheer, view, epoch, host, endpoint, song, iem, lock, duck} as they stand now.
nlohmann::json ruvo_admin_context(Controller& c);
// {value, observed} of one parameter {kind, channel} of the member's mix, read live.
veltra_support::Result<nlohmann::json> ruvo_param(Controller& c, const std::string& member,
                                                  const nlohmann::json& parameter);
// {fence, title, lines, warnings, ...} for a technical tool call; writes nothing.
veltra_support::Result<nlohmann::json> ruvo_admin_draft(Controller& c, const std::string& tool,
                                                        const nlohmann::json& input);
// Carries out a confirmed draft once; the tool's answer.
veltra_support::Result<nlohmann::json> ruvo_admin_execute(Controller& c, const std::string& tool,
                                                          const nlohmann::json& input, const nlohmann::json& draft,
                                                          const std::string& row_id);
// One write of a parameter {kind, channel, value} with the Controller's own read-back.
veltra_support::Result<nlohmann::json> ruvo_apply_param(Controller& c, const std::string& member,
                                                        const nlohmann::json& parameter);
// [admin context, own output, journal row, current readings] of an undoable row.
veltra_support::Result<nlohmann::json> ruvo_undo_snapshot(Controller& c, const std::string& id);
// Restores the row's parameters that still stand where the assistant left them.
veltra_support::Result<nlohmann::json> ruvo_admin_undo(Controller& c, const std::string& id);

}  // namespace korvala_core::ruvo_admin
