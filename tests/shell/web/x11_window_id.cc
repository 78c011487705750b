/*
 * Gives a window's X11 id, or 0 if it is unrealized or on another backend.
 */
#include "tests/shell/web/x11_window_id.h"

#include <gdk/gdkx.h>

namespace tovik::test {

uint32_t x11_window_id(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && GDK_IS_X11_WINDOW(gdk) ? static_cast<uint32_t>(gdk_x11_window_get_xid(gdk)) : 0;
}

}  // namespace tovik::test
