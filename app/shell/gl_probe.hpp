// What GL the page process can expect on this display: the renderer name of a small EGL context
// made and dropped again at once. Main thread, at start, before the web context exists.
#pragma once

#include <optional>
#include <string>

namespace korvala_app_lib::gtk {

// The GL_RENDERER text of a GLES context on the default EGL display; nothing when no display,
// configuration or context can be had.
std::optional<std::string> gl_renderer();

}  // namespace korvala_app_lib::gtk
