// X11 from the other side: what a tool does to show its windows, and what a
// test reads to check the window manager's view. Written against XCB
// directly, apart from the platform code it checks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tovik::test {

enum class TestWindowKind {
  kNormal,       // a plain top-level window
  kMinimized,    // shown, then minimised by the window manager
  kOwnedDialog,  // a dialog whose owner stays hidden: the only window shown is owned
};

// Parses "normal", "minimized", "dialog".
std::optional<TestWindowKind> parse_test_window_kind(std::string_view text);

struct WindowGeometry {
  int x = 0;
  int y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct SizeHints {
  std::optional<std::pair<uint32_t, uint32_t>> min_size;
  std::optional<std::pair<uint32_t, uint32_t>> max_size;
};

// One connection to DISPLAY (or `display` when given).
class X11Client {
 public:
  ~X11Client();
  X11Client(const X11Client&) = delete;
  X11Client& operator=(const X11Client&) = delete;

  static Result<std::unique_ptr<X11Client>> connect(const char* display = nullptr);

  // Maps a window of this kind that claims process `pid`, and waits until the
  // window manager shows it in that state. Gives the window the window
  // manager lists (for kOwnedDialog: the dialog).
  Result<uint32_t> show_window(TestWindowKind kind, uint32_t pid, std::string_view title);

  // The window manager's view, read fresh on every call.
  std::optional<uint32_t> wm_state(uint32_t window);  // ICCCM: 1 normal, 3 iconic
  // Where the window is on the screen and its inner size; none when it
  // does not exist.
  std::optional<WindowGeometry> geometry(uint32_t window);
  // The client's WM_NORMAL_HINTS: a bound it did not set is none.
  SizeHints size_hints(uint32_t window);
  // The atoms' names in _NET_WM_STATE ("_NET_WM_STATE_MAXIMIZED_VERT", ...).
  std::vector<std::string> net_wm_state(uint32_t window);
  std::optional<uint32_t> window_pid(uint32_t window);  // _NET_WM_PID
  std::string window_title(uint32_t window);            // _NET_WM_NAME
  // _NET_FRAME_EXTENTS: left, right, top, bottom.
  std::vector<uint32_t> frame_extents(uint32_t window);
  // _NET_WM_ICON as its client set it: width, height, then ARGB pixels.
  std::vector<uint32_t> icon(uint32_t window);
  // The window that has the keyboard focus, or the managed top-level
  // window it belongs to when the focus is on one of its children.
  std::optional<uint32_t> focus_window();
  // Asks the window manager to minimise the window (ICCCM's WM_CHANGE_STATE)
  // and waits until it is.
  Status iconify(uint32_t window);
  std::optional<uint32_t> active_window();
  std::vector<uint32_t> client_stacking();  // bottom first, as EWMH lists it
  // True once the window manager manages a window mapped now. Its startup
  // announces it on the root a little before it takes over new windows, and
  // a window mapped in between is never managed.
  bool window_manager_ready();

  // Reads and drops pending events; the descriptor to wait on for them.
  void drain_events();
  int fd() const;

 private:
  struct Impl;
  explicit X11Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::test
