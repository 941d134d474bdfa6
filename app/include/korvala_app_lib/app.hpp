// The program's frame around the shell: the single-instance lock, the setup step that builds
// the runtime and registers the shared objects, the run-event and window-event handlers and
// `show_existing` (the companion "open" request). The handlers run on the main thread and
// never wait for the Controller; `show_existing` may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <korvala_app_lib/commands.hpp>
#include <korvala_app_lib/runtime.hpp>
#include <korvala_app_lib/shell.hpp>
#include <veltra_support/files.hpp>
#include <veltra_support/result.hpp>

namespace korvala_app_lib {

// The process-wide once-slot of the application handle; the first store wins.
void store_active_app(std::shared_ptr<shell::App> app);
std::shared_ptr<shell::App> active_app();

// The platform's per-app data folder ("$HOME/Library/Application Support/<bundle id>").
veltra_support::Result<std::filesystem::path> platform_data_folder();
// `KORVALA_NATIVE_DATA` when set and not empty (taken as it is), else the platform folder: the
// same folder the single-instance lock and the companion endpoint use.
veltra_support::Result<std::filesystem::path> app_data_folder();

// The setup step: fills the application slot, builds the runtime, registers the shared
// objects and shows window "main" unless the start is in the background or headless.
veltra_support::Status setup(const std::shared_ptr<shell::App>& app, const RuntimeOptions& options = {});

// The shared objects registered by setup (empty before).
SharedObjects shared_objects();

// Answers whether an exit request must be refused; handles reopen.
bool on_run_event(shell::App& app, const shell::RunEvent& event);
void on_window_event(shell::Window& window, const shell::WindowEvent& event);

veltra_support::Status show_existing();

}  // namespace korvala_app_lib
