// What the app layer needs of the window shell, without any toolkit type: the application
// handle, the window, run and window events. The GTK/WebKit shell implements these; tests use
// fakes. Window requests may be made from any thread: the shell posts them to its event loop,
// and a request fails only when it cannot be posted (or, on the main thread, carried out).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <veltra_support/result.hpp>

namespace korvala_app_lib::shell {

using veltra_support::Result;
using veltra_support::Status;

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status set_skip_taskbar(bool skip) = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_focused() = 0;
  // Queues a close request; it goes through the ordinary close handling after the caller returns.
  virtual Status post_close() = 0;
  // Runs a script in the page; failures are not reported.
  virtual void evaluate_script(const std::string& source) = 0;
  // Writes a PNG of the page's visible area; the file appears once the picture is taken.
  virtual Status snapshot(const std::filesystem::path& png) {
    (void)png;
    return veltra_support::fail("Schermafdruk niet beschikbaar");
  }
  // Asks for a new outer size of the window; it takes effect after the caller returns.
  virtual Status resize(int width, int height) {
    (void)width;
    (void)height;
    return veltra_support::fail("Venstergrootte niet beschikbaar");
  }
};

class App {
 public:
  virtual ~App() = default;
  // The window with that label, when it exists.
  virtual std::shared_ptr<Window> window(const std::string& label) = 0;
  // Builds the first configured window again (hidden); empty when that fails.
  virtual std::shared_ptr<Window> rebuild_first_window() = 0;
  // Runs `work` on the main thread; false when it cannot be posted.
  virtual bool post(std::function<void()> work) = 0;
  // True for a headless run without any display: there is no window to show, ever.
  virtual bool windowless() const { return false; }
};

// Events of the whole application.
struct RunEvent {
  enum class Kind {
    kExitRequested,  // someone asked the loop to end; `exit_code` when they gave one
    kReopen,         // the app was activated again
    kExit,           // the loop is ending
    kOther,
  };
  Kind kind = Kind::kOther;
  std::optional<int> exit_code;
};

// Events of a window.
struct WindowEvent {
  // kShownOrHidden: the window was mapped, unmapped, minimized or restored.
  enum class Kind { kResized, kFocusGained, kFocusLost, kCloseRequested, kShownOrHidden, kOther };
  Kind kind = Kind::kOther;
};

// What a page-load hook is told.
enum class PageLoad { kStarted, kFinished };

}  // namespace korvala_app_lib::shell
