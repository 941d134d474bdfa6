// The window shell on GTK 3 + WebKitGTK 4.1: one window with a web view that loads the carried
// page files under the shell's own URI scheme, the page interface object, IPC to the command
// dispatcher, run and window events and the page-load hook. Main thread only, except the
// Window and App requests, which post themselves to the GTK main loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <korvala_app_lib/commands.hpp>
#include <korvala_app_lib/shell.hpp>
#include <korvala_app_lib/web_storage.hpp>

namespace korvala_app_lib::gtk {

struct Callbacks {
  std::function<void(shell::Window&, shell::PageLoad)> page_loaded;
  std::function<veltra_support::Status(const std::shared_ptr<shell::App>&)> setup;
  std::function<void(shell::Window&, const shell::WindowEvent&)> window_event;
  // command name, JSON text of the arguments, calling window, channel opener, reply (any thread)
  std::function<void(const std::string&, const std::string&, const std::shared_ptr<shell::Window>&,
                     const ChannelOpener&, Reply)>
      command;
  std::function<bool(shell::App&, const shell::RunEvent&)> run_event;
  // Where the web view keeps its website data and cache (private folders in the data folder).
  WebStorage storage;
};

// Initialises GTK; false (with the reason) when no display can be opened.
veltra_support::Status init(int* argc, char*** argv);

// Creates the application and its hidden window "main", runs setup when the loop is ready, and
// runs the loop until it ends. Answers the exit code.
int run_loop(Callbacks callbacks);

// A headless start without any display: the same setup and run events on a plain main loop,
// with no window and so no page.
int run_windowless(Callbacks callbacks);

}  // namespace korvala_app_lib::gtk
