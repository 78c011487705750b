// The desktop's top-level windows: finding a process's window, restoring it
// and bringing it to the front.
//
// Windows: EnumWindows (top of the Z order first), GetWindowThreadProcessId,
// IsWindowVisible, GetWindow(GW_OWNER), IsIconic, ShowWindowAsync(SW_RESTORE),
// BringWindowToTop, SetForegroundWindow, GetForegroundWindow.
// POSIX: X11 with EWMH, through the display in DISPLAY. The windows are the
// window manager's clients (_NET_CLIENT_LIST_STACKING, reported top first),
// a window's process is its _NET_WM_PID, its owner is WM_TRANSIENT_FOR, it is
// minimised when its WM_STATE is iconic or its _NET_WM_STATE holds
// _NET_WM_STATE_HIDDEN, and a minimised window still counts as visible, as
// on Windows. Without a display, or without a window manager that keeps the
// client list, there are no windows and every action fails.
//
// Not guaranteed: actions are requests to the window manager, which carries
// them out later (or not at all); a "true" only says the request was
// accepted. _NET_WM_PID is what the client claims, not a checked fact.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tovik::platform {

// A top-level window: an X11 window id here, an HWND on Windows.
enum class WindowHandle : std::uint64_t {};

// One connection to the window system, for a short sequence of queries and
// actions on one thread. Connecting never fails: without a display the
// object simply finds no windows.
class WindowSystem {
 public:
  WindowSystem();
  ~WindowSystem();
  WindowSystem(const WindowSystem&) = delete;
  WindowSystem& operator=(const WindowSystem&) = delete;

  bool connected() const;

  // The visible, unowned top-level windows of process `pid`, topmost first.
  std::vector<WindowHandle> process_windows(std::uint32_t pid);

  bool is_minimized(WindowHandle window);
  // Asks for a minimised window to be shown again, without activating it.
  bool restore_window(WindowHandle window);
  // Raises the window above its siblings.
  bool bring_window_to_top(WindowHandle window);
  // Asks for the window to become the active (foreground) window.
  bool set_foreground_window(WindowHandle window);
  // The active window, none when no window is active.
  std::optional<WindowHandle> foreground_window();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovik::platform
