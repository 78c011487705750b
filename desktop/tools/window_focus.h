// Bringing a tool's window to the front after a launch or an activation,
// through the platform's window layer (the same the agent uses).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "desktop/app/app_state.h"
#include "platform/window.h"

namespace tovik::desktop {

inline constexpr char kWindowNotForward[] = "工具已经启动，但窗口没有显示到Pellacor前面，请再次点击“打开工具”";
inline constexpr std::chrono::milliseconds kFocusTotalWait{10000};
inline constexpr std::chrono::milliseconds kFocusPollPeriod{50};

// The window the search stops at: the first visible, unowned top-level
// window of the process in the order the window system lists them (top of
// the stack first); a minimised window is visible.
std::optional<platform::WindowHandle> find_process_window_proc(platform::WindowSystem& windows, uint32_t pid);

// Looks for the process's window, restores it when minimised and brings it
// forward, every `period` until `total` has passed (at least one attempt).
// True when a window was brought forward: raising or activating it was
// accepted, or it is the active window. Blocks.
bool focus_process_window(uint32_t pid, std::chrono::milliseconds total, std::chrono::milliseconds period);

// focus_process_window with 10 s and 50 ms on the blocking pool; false is
// "工具已经启动，但窗口没有显示到Pellacor前面，请再次点击“打开工具”".
Status focus_tool_window(AppState& app, uint32_t pid);

}  // namespace tovik::desktop
