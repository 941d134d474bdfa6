/*
 * Joins the window shell to the objects that outlive a single call. setup puts the app handle and
 * the runtime's shared objects into two process-wide slots, and the run-event, window-event and
 * second-start handlers work from them. One mutex guards both slots; the getters hand out copies,
 * so callers use the objects after the lock is released. Slow work that follows a window event
 * goes to detached threads.
 */
#include <korvala_app_lib/app.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <korvala_app_lib/context.hpp>
#include <korvala_app_lib/mac_qa.hpp>
#include <veltra_network/companion.hpp>

namespace korvala_app_lib {

namespace fs = std::filesystem;
using veltra_support::fail;

namespace {

std::mutex& slots_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<shell::App>& app_slot() {
  static std::shared_ptr<shell::App> app;
  return app;
}
SharedObjects& objects_slot() {
  static SharedObjects objects;
  return objects;
}

// Nothing joins the thread, so the work must own, or hold weakly, whatever it captures. A thread
// that cannot start ends the process.
template <class F>
void one_shot(F work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace

void store_active_app(std::shared_ptr<shell::App> app) {
  std::lock_guard lock(slots_mutex());
  // The first app stored stays; a later call changes nothing.
  if (!app_slot()) app_slot() = std::move(app);
}

std::shared_ptr<shell::App> active_app() {
  std::lock_guard lock(slots_mutex());
  return app_slot();
}

// The companion link computes the folder: the single-instance lock, "companion.json" and the
// app's own files all live in the one folder it names.
veltra_support::Result<fs::path> platform_data_folder() {
  return veltra_network::companion::platform_dir(veltra_network::companion::App::kKorvala);
}

veltra_support::Result<fs::path> app_data_folder() {
  return veltra_network::companion::app_dir(veltra_network::companion::App::kKorvala);
}

veltra_support::Status setup(const std::shared_ptr<shell::App>& app, const RuntimeOptions& options) {
  // Stored before the steps that can fail or take time, so show_existing finds an app while the
  // rest is still loading.
  store_active_app(app);
  auto platform = platform_data_folder();
  if (!platform) return fail(platform.error());
  VELTRA_ASSIGN(auto folder, app_data_folder());
  VELTRA_ASSIGN(auto record, runtime(folder, options));
  {
    // The lock ends with this block, before the window is shown: a window event leads to
    // shared_objects, which takes the same non-recursive mutex.
    std::lock_guard lock(slots_mutex());
    objects_slot() = SharedObjects{record->controller, record->core, record->bridge,
                                   record->activity, record->launcher, record->data_folder,
                                   record->onboarding, record->ruvo_link};
  }
  if (veltra_network::companion::background()) return {};
  if (veltra_support::env("KORVALA_HEADLESS") == std::optional<std::string>("1")) return {};
  auto main = app->window(context::kWindowLabel);
  if (!main) return {};
  return main->show();
}

SharedObjects shared_objects() {
  std::lock_guard lock(slots_mutex());
  return objects_slot();
}

bool on_run_event(shell::App& app, const shell::RunEvent& event) {
  using Kind = shell::RunEvent::Kind;
  // Tests whether a code is present, not its value: exit code 0 answers false, no code answers
  // true.
  if (event.kind == Kind::kExitRequested) return !event.exit_code.has_value();
  if (event.kind != Kind::kReopen) return false;
  auto window = app.window(context::kWindowLabel);
  if (window) {
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
  } else {
    window = app.rebuild_first_window();
    if (!window) return false;
    (void)window->show();
    (void)window->set_focus();
  }
  mac_qa::reopened(*window);
  return false;
}

void on_window_event(shell::Window& window, const shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  // Closing hides the window and keeps it, so a reopen or second start can show it again.
  if (event.kind == Kind::kCloseRequested) {
    (void)window.hide();
    return;
  }
  if (event.kind != Kind::kResized && event.kind != Kind::kFocusGained && event.kind != Kind::kFocusLost &&
      event.kind != Kind::kShownOrHidden) {
    return;
  }
  const auto objects = shared_objects();
  if (objects.core) {
    auto minimized = window.is_minimized();
    auto shown = window.is_visible();
    // A failed query counts as not visible. Both are asked here, so the thread receives a plain
    // bool and never touches the window.
    const bool visible = minimized.ok() && !*minimized && shown.ok() && *shown;
    // Held weakly, so a late report does not keep the core alive; if it is gone, the report is
    // dropped.
    std::weak_ptr<CoreLink> core = objects.core;
    one_shot([core, visible] {
      if (auto link = core.lock()) (void)link->report_visibility(visible);
    });
  }
  if (event.kind == Kind::kFocusGained && objects.activity) {
    auto tracker = objects.activity;
    one_shot([tracker] { (void)tracker->touch(); });
  }
}

veltra_support::Status show_existing() {
  auto app = active_app();
  if (!app) return fail("Appvenster wordt nog gestart");
  auto window = app->window(context::kWindowLabel);
  // A run without any display has nothing to bring to the front: the second start is done.
  if (!window && app->windowless()) return {};
  if (!window) return fail("Appvenster nog niet gereed");
  (void)window->set_skip_taskbar(false);
  // Stops at the first step that fails.
  if (!window->show() || !window->unminimize() || !window->set_focus()) return fail("Appvenster kon niet openen");
  return {};
}

}  // namespace korvala_app_lib
