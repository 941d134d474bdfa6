// Kept apart from the shell: the X11 headers define names (Status, None, Bool) that clash.
#include "present.hpp"

#include <gdk/gdkx.h>

namespace korvala_app_lib::gtk {

void present_window(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) {
    gtk_window_present_with_time(window, gdk_x11_get_server_time(gdk));
  } else {
    gtk_window_present(window);
  }
}

}  // namespace korvala_app_lib::gtk
