// Hooks for automated GUI tests: when a test environment points at an automation folder under
// "Documents/VELTRA-build/qa", every finished page load runs its "script.js" in the page, a
// reopen writes "reopen.json", the page's confirmation dialogs are answered from the folder,
// and the commands qa_report / qa_window store a result and exercise the window. Otherwise all
// of it is inert. Main thread only (they touch the window).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <korvala_app_lib/shell.hpp>

namespace korvala_app_lib::mac_qa {

inline constexpr std::size_t kMaxResultBytes = 4'194'304;

// The canonical automation folder when every condition holds, else none. Worked out afresh
// on every call.
std::optional<std::filesystem::path> directory();

void loaded(shell::Window& page, shell::PageLoad event);
void reopened(shell::Window& window);

// The answer to the page's confirmation dialog `message` in a test run: true when the folder's
// "confirm-answer" says "accept"; the question is written to "dialog.json". None outside a
// test run, so the web view shows its own dialog.
std::optional<bool> confirm(const std::string& message);

// A script for the start of every document in a test run: it records the page's policy
// violations in `window.__veltraQaViolations` from the first byte on. None outside a test run.
std::optional<std::string> early_script();

veltra_support::Status qa_report(const nlohmann::json& result);
veltra_support::Status qa_window(shell::Window& window, const std::string& action);

}  // namespace korvala_app_lib::mac_qa
