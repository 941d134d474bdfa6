#include <korvala_app_lib/app.hpp>

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <korvala_app_lib/context.hpp>
#include <korvala_app_lib/mac_qa.hpp>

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
std::vector<std::string>& arguments() {
  static std::vector<std::string> args;
  return args;
}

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
  if (!app_slot()) app_slot() = std::move(app);
}

std::shared_ptr<shell::App> active_app() {
  std::lock_guard lock(slots_mutex());
  return app_slot();
}

void set_arguments(int argc, char** argv) {
  std::lock_guard lock(slots_mutex());
  arguments().assign(argv, argv + argc);
}

bool background() {
  if (veltra_support::env("VELTRA_BACKGROUND") == std::optional<std::string>("1")) return true;
  std::lock_guard lock(slots_mutex());
  for (const auto& arg : arguments())
    if (arg == "--veltra-background") return true;
  return false;
}

bool background(int argc, char** argv) {
  set_arguments(argc, argv);
  return background();
}

veltra_support::Result<fs::path> platform_data_folder() {
  auto home = veltra_support::env("HOME");
  if (!home || home->empty()) return fail("Lokale appopslag niet beschikbaar");
  return fs::path(*home) / "Library" / "Application Support" / context::kBundleIdentifier;
}

veltra_support::Result<fs::path> app_data_folder() {
  auto platform = platform_data_folder();
  if (auto raw = veltra_support::env("KORVALA_NATIVE_DATA")) return fs::path(*raw);
  return platform;
}

veltra_support::Result<veltra_support::UniqueFd> instance_lock(std::shared_ptr<veltra_support::Clock> clock) {
  VELTRA_ASSIGN(auto folder, app_data_folder());
  if (!veltra_support::ensure_folder(folder)) return fail("Appopslag ontbreekt");
  veltra_support::UniqueFd fd(::open((folder / "companion-instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail("Appstart vergrendeld; controleer je appopslag");
  const auto deadline = clock->steady_now() + std::chrono::seconds(12);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR)
      return fail("De appvergrendeling is niet beschikbaar; geen tweede instantie gestart");
    if (clock->steady_now() >= deadline)
      return fail("De app wordt al gestart of reageert niet; er is geen tweede instantie geopend");
    clock->sleep_for(std::chrono::milliseconds(100));
  }
}

veltra_support::Status setup(const std::shared_ptr<shell::App>& app, const RuntimeOptions& options) {
  store_active_app(app);
  auto platform = platform_data_folder();
  if (!platform) return fail(platform.error());
  auto folder = veltra_support::env("KORVALA_NATIVE_DATA") ? fs::path(*veltra_support::env("KORVALA_NATIVE_DATA"))
                                                           : *platform;
  VELTRA_ASSIGN(auto record, runtime(folder, options));
  {
    std::lock_guard lock(slots_mutex());
    objects_slot() = SharedObjects{record->controller, record->core, record->bridge, record->activity};
  }
  if (background()) return {};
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
  if (event.kind == Kind::kCloseRequested) {
    (void)window.hide();
    return;
  }
  if (event.kind != Kind::kResized && event.kind != Kind::kFocusGained && event.kind != Kind::kFocusLost) return;
  const auto objects = shared_objects();
  if (objects.core) {
    auto minimized = window.is_minimized();
    auto shown = window.is_visible();
    const bool visible = minimized.ok() && !*minimized && shown.ok() && *shown;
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
  if (!window) return fail("Appvenster nog niet gereed");
  (void)window->set_skip_taskbar(false);
  if (!window->show() || !window->unminimize() || !window->set_focus()) return fail("Appvenster kon niet openen");
  return {};
}

}  // namespace korvala_app_lib
