/*
 * Builds the GTK window around the web view and carries out size, placement, icon and close
 * requests on it. The size fields hold what was last asked for: setters store there first, then
 * apply_size_hints turns the fields into limits for the window manager. Resizing and centring go
 * to GTK and also to the GdkWindow, which is absent until the window is realised. A close request
 * comes back as delete-event and ends in a handler, so it does not destroy the window.
 */
#include "shell/main_window.h"

#include "shell/glib_ptr.h"

namespace tovik::shell {

namespace {

// TRUE stops GTK's default handling of delete-event, which would destroy the window.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& handlers = *static_cast<MainWindow::Handlers*>(data);
  if (handlers.close_requested) handlers.close_requested();
  return TRUE;  // the window stays
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& handlers = *static_cast<MainWindow::Handlers*>(data);
  if (handlers.destroyed) handlers.destroyed();
}

// Before the window is realised it has no surface, and the primary monitor stands in. The result
// can be null, since a display need not name a primary monitor, so callers must check it.
GdkMonitor* monitor_of(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (surface) return gdk_display_get_monitor_at_window(display, surface);
  return gdk_display_get_primary_monitor(display);
}

}  // namespace

// The signals keep the address of handlers_, so this object must stay where it is. The container
// takes the view's floating reference, which leaves view_ a borrowed pointer.
MainWindow::MainWindow(WebKitWebContext* context, WebKitUserContentManager* content, Handlers handlers)
    : handlers_(std::move(handlers)) {
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // Held until the destructor destroys it, whatever GTK does meanwhile.
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, "Tovik Pellacor");
  gtk_window_set_role(window_, "main");
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_default_size(window_, static_cast<gint>(width_), static_cast<gint>(height_));
  apply_size_hints();
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), &handlers_);
  destroy_signal_ = g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), &handlers_);
  gtk_widget_show_all(GTK_WIDGET(window_));
}

// Destroying the widget emits "destroy", so handlers_.destroyed runs inside this destructor, while
// the members still exist. The unref then gives back the reference taken in the constructor.
MainWindow::~MainWindow() {
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

// No monitor is an empty success, not an error. At scale 2, a logical 1920 x 1080 is reported as
// 3840 x 2160.
Result<std::optional<desktop::Monitor>> MainWindow::current_monitor() const {
  GdkMonitor* monitor = monitor_of(window_);
  if (!monitor) return std::optional<desktop::Monitor>();
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  // GDK reports logical pixels; the monitor's own size is physical.
  return std::optional<desktop::Monitor>(desktop::Monitor{static_cast<uint32_t>(area.width * scale),
                                                          static_cast<uint32_t>(area.height * scale),
                                                          static_cast<double>(scale)});
}

// While the window is fixed in size the new minimum is just stored; it takes hold when
// set_resizable(true) applies the hints again.
void MainWindow::set_min_size(uint32_t width, uint32_t height) {
  min_width_ = width;
  min_height_ = height;
  apply_size_hints();
}

void MainWindow::set_resizable(bool resizable) {
  resizable_ = resizable;
  apply_size_hints();
}

// The fields change before the hints: a window fixed at 440 x 760 has that as its maximum, which
// would hold back a resize to 900 x 700.
void MainWindow::set_size(uint32_t width, uint32_t height) {
  width_ = width;
  height_ = height;
  apply_size_hints();
  gtk_window_resize(window_, static_cast<gint>(width), static_cast<gint>(height));
  // Straight to the window system as well, behind the hints just sent: GTK
  // sends its own request later, at its next layout, and may by then have
  // taken the window manager's answer to the new hints for the answer to
  // this request.
  if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_))) {
    gdk_window_resize(surface, static_cast<gint>(width), static_cast<gint>(height));
  }
}

// Uses the last size asked for, not the one on screen. On a 1920 x 1080 monitor at 0,0 a 440 x 760
// window goes to 740,160; area.x and area.y shift that for a monitor elsewhere on the desktop.
void MainWindow::center() {
  GdkMonitor* monitor = monitor_of(window_);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int x = area.x + (area.width - static_cast<int>(width_)) / 2;
  const int y = area.y + (area.height - static_cast<int>(height_)) / 2;
  gtk_window_move(window_, x, y);
  if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_move(surface, x, y);
}

void MainWindow::apply_size_hints() {
  GdkGeometry geometry{};
  GdkWindowHints mask = GDK_HINT_MIN_SIZE;
  if (resizable_) {
    geometry.min_width = static_cast<gint>(min_width_);
    geometry.min_height = static_cast<gint>(min_height_);
  } else {
    geometry.min_width = geometry.max_width = static_cast<gint>(width_);
    geometry.min_height = geometry.max_height = static_cast<gint>(height_);
    mask = GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE);
  }
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, mask);
  // During the constructor there is no surface yet, and the hints given to GTK serve alone.
  if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_))) {
    gdk_window_set_geometry_hints(surface, &geometry, mask);
  }
}

// The limit on each side keeps the casts to int and the row length in range: 4096 x 4 is 16384
// bytes. A 32 x 32 icon must bring exactly 4096 bytes.
Status MainWindow::set_icon(const desktop::RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return Error("the window icon is not a whole RGBA image");
  }
  // g_bytes_new copies the pixels and the pixbuf keeps its own reference to that copy, so the
  // caller's image may go once this returns.
  GBytesPtr bytes(g_bytes_new(image.pixels.data(), image.pixels.size()));
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                         static_cast<int>(image.width), static_cast<int>(image.height),
                                                         static_cast<int>(image.width * 4)));
  gtk_window_set_icon(window_, pixbuf.get());
  return {};
}

void MainWindow::unminimize() { gtk_window_deiconify(window_); }

void MainWindow::show() { gtk_widget_show(GTK_WIDGET(window_)); }

void MainWindow::set_focus() { gtk_window_present(window_); }

void MainWindow::minimize() { gtk_window_iconify(window_); }

void MainWindow::toggle_maximize() {
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

void MainWindow::request_close() { gtk_window_close(window_); }

void MainWindow::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!pointer) return;
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The drag expects root coordinates, which is what the device reports. Outside an event the time
  // is GDK_CURRENT_TIME.
  gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
}

}  // namespace tovik::shell
