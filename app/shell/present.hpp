// Raising a window on request of another process. Main thread only.
#pragma once

#include <gtk/gtk.h>

namespace korvala_app_lib::gtk {

// Shows the window and asks for focus. The request comes from a second start, not from an input
// event, so on X11 it carries the server's current time: the window manager then gives the
// window focus instead of only flagging it.
void present_window(GtkWindow* window);

}  // namespace korvala_app_lib::gtk
