// The program's one window, labelled "main": a borderless GtkWindow holding
// the web view, with the window operations the commands and the page's
// own title bar use. Everything here runs on the window's thread.
#pragma once

#include <functional>
#include <optional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/error.h"
#include "desktop/app/seams.h"

namespace tovik::shell {

class MainWindow {
 public:
  struct Handlers {
    // The window manager's close, or the page's: the window stays.
    std::function<void()> close_requested;
    std::function<void()> destroyed;
  };

  // Title "Tovik Pellacor", 440 x 760, at least 420 x 600, not resizable,
  // without decorations, centred; shown at once.
  MainWindow(WebKitWebContext* context, WebKitUserContentManager* content, Handlers handlers);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  Result<std::optional<desktop::Monitor>> current_monitor() const;
  void set_min_size(uint32_t width, uint32_t height);
  void set_resizable(bool resizable);
  void set_size(uint32_t width, uint32_t height);
  void center();
  Status set_icon(const desktop::RgbaImage& image);
  void unminimize();
  void show();
  void set_focus();

  // The page's title bar.
  void minimize();
  void toggle_maximize();
  // The same path as the window manager's close.
  void request_close();
  // A move drag from where the pointer is now, with its first button held.
  void start_dragging();

 private:
  // A window that is not resizable has its size as both its minimum and
  // its maximum, which is how X11 says it; GTK's own flag for it is left
  // on, since GTK then sizes such a window from its requisition and loses
  // a resize asked for while the flag changes.
  void apply_size_hints();

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Handlers handlers_;
  gulong destroy_signal_ = 0;
  uint32_t min_width_ = 420;
  uint32_t min_height_ = 600;
  uint32_t width_ = 440;
  uint32_t height_ = 760;
  bool resizable_ = false;
};

}  // namespace tovik::shell
