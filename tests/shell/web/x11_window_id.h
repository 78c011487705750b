// The X11 id of a GTK window, apart from the rest: Xlib's headers define
// names (Status, None) that clash with ours.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>

namespace tovik::test {

// 0 while the window has no X window.
uint32_t x11_window_id(GtkWindow* window);

}  // namespace tovik::test
