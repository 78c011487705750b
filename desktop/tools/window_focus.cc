#include "desktop/tools/window_focus.h"

#include <thread>
#include <vector>

#include "desktop/app/pool.h"

namespace tovik::desktop {

std::optional<platform::WindowHandle> find_process_window_proc(platform::WindowSystem& windows, uint32_t pid) {
  const std::vector<platform::WindowHandle> found = windows.process_windows(pid);
  if (found.empty()) return std::nullopt;
  return found.front();
}

bool focus_process_window(uint32_t pid, std::chrono::milliseconds total, std::chrono::milliseconds period) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    {
      // A connection per attempt: a window manager that started meanwhile,
      // or a display that came back, is seen on the next one.
      platform::WindowSystem windows;
      if (const auto window = find_process_window_proc(windows, pid)) {
        if (windows.is_minimized(*window)) (void)windows.restore_window(*window);
        // All three always, as their answers are only hints.
        const bool raised = windows.bring_window_to_top(*window);
        const bool activated = windows.set_foreground_window(*window);
        const bool active = windows.foreground_window() == window;
        if (raised || activated || active) return true;
      }
    }
    if (std::chrono::steady_clock::now() - start >= total) return false;
    std::this_thread::sleep_for(period);
  }
}

Status focus_tool_window(AppState& app, uint32_t pid) {
  auto brought = run_blocking(
      app.blocking, [pid]() -> Result<bool> { return focus_process_window(pid, kFocusTotalWait, kFocusPollPeriod); });
  TOVIK_TRY(brought);
  if (!*brought) return Error(kWindowNotForward);
  return {};
}

}  // namespace tovik::desktop
