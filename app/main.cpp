// The program korvala_app: the single-instance guard, the application context built on a
// thread with a large stack, the GTK/WebKit shell with its four callbacks, and the event loop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "gtk_shell.hpp"
#include <korvala_app_lib/app.hpp>
#include <korvala_app_lib/commands.hpp>
#include <korvala_app_lib/context.hpp>
#include <korvala_app_lib/mac_qa.hpp>
#include <veltra_network/companion.hpp>

namespace korvala_app_lib {

namespace {

constexpr std::size_t kContextStackBytes = 8'388'608;

// Builds (checks) the fixed application context; false when it is not usable.
void* build_context(void* result) {
  bool ok = false;
  try {
    ok = context::valid_semver(context::kVersion) && context::find_page_file("/index.html") != nullptr;
  } catch (...) {
    ok = false;
  }
  *static_cast<bool*>(result) = ok;
  return nullptr;
}

bool context_on_large_stack() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, kContextStackBytes) != 0) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  bool ok = false;
  pthread_t thread;
  if (pthread_create(&thread, &attributes, &build_context, &ok) != 0) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  return ok;
}

}  // namespace

void run(int argc, char** argv) {
  auto entry = veltra_network::companion::desktop_entry(veltra_network::companion::App::kKorvala);
  if (!entry) {
    // Nothing started: the text says why, and the status tells a launcher or a script so.
    std::fprintf(stderr, "%s\n", entry.error().c_str());
    std::exit(1);
  }
  if (!entry->has_value()) return;  // the running instance took over
  veltra_support::UniqueFd lock = std::move(**entry);

  gtk::Callbacks callbacks;
  callbacks.page_loaded = [](shell::Window& page, shell::PageLoad event) { mac_qa::loaded(page, event); };
  callbacks.setup = [](const std::shared_ptr<shell::App>& app) { return setup(app); };
  callbacks.window_event = [](shell::Window& window, const shell::WindowEvent& event) {
    on_window_event(window, event);
  };
  callbacks.command = [](const std::string& command, const std::string& arguments,
                         const std::shared_ptr<shell::Window>& window, const ChannelOpener& opener, Reply reply) {
    dispatch_text(command, arguments, CallContext{shared_objects(), window, opener}, std::move(reply));
  };
  callbacks.run_event = [](shell::App& app, const shell::RunEvent& event) { return on_run_event(app, event); };

  if (!context_on_large_stack()) {
    std::fputs("Het aanmaken van de applicatiecontext is mislukt\n", stderr);
    std::exit(101);
  }
  auto shell_ready = gtk::init(&argc, &argv);
  if (!shell_ready && veltra_support::env("KORVALA_HEADLESS") == std::optional<std::string>("1")) {
    const int code = gtk::run_windowless(std::move(callbacks));
    lock.reset();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  if (!shell_ready) {
    std::fprintf(stderr, "Korvala kon niet starten: %s\n", shell_ready.error().c_str());
    std::exit(101);
  }
  auto folder = app_data_folder();
  auto storage = folder ? web_storage(*folder)
                        : veltra_support::Result<WebStorage>(veltra_support::fail(folder.error()));
  if (!storage) {
    std::fprintf(stderr, "Korvala kon niet starten: %s\n", storage.error().c_str());
    std::exit(101);
  }
  callbacks.storage = std::move(*storage);
  const int code = gtk::run_loop(std::move(callbacks));
  // The process ends with its loop: no teardown of the runtime, the servers or the page.
  lock.reset();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace korvala_app_lib

#ifdef KORVALA_UBSAN_SUPPRESSIONS
// The sanitized build reads its suppressions (ubsan.supp beside this file) without any setting.
extern "C" const char* __ubsan_default_options() { return "suppressions=" KORVALA_UBSAN_SUPPRESSIONS; }
#endif

int main(int argc, char** argv) {
  korvala_app_lib::run(argc, argv);
  return 0;
}
