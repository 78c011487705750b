// The window's own commands and events: the two window modes the web
// interface switches between, opening an outside address, the program's
// version, the exit, the close request and a second start of the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "desktop/app/command.h"
#include "desktop/app/seams.h"

namespace tovik::desktop {

struct AppState;

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kDesktopCloseRequested = "desktop-close-requested";
inline constexpr std::string_view kHttpsOnly = "仅允许打开 HTTPS 地址";

struct WindowSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const WindowSize&) const = default;
};

struct WindowMode {
  WindowSize min_size;
  bool resizable = false;
  WindowSize size;
  bool operator==(const WindowMode&) const = default;
};

// The mode for a signed-in (`authenticated`) or signed-out window on
// `monitor` (none: the window is on no monitor). Sizes follow the monitor's
// logical size, its physical size divided by its scale factor; each bound
// is applied lower first, then upper, and the result rounded to whole
// logical pixels.
WindowMode window_mode(bool authenticated, const std::optional<Monitor>& monitor);

// Applies the mode to window "main": minimum size, resizable, size, centre,
// in that order, stopping at the first failure (what was applied before it
// stays). A failed monitor query changes nothing.
Status set_window_mode(AppState& state, bool authenticated);

// Opens an address beginning "https://" with the desktop's handler for it;
// anything else is refused with "仅允许打开 HTTPS 地址".
Status open_external(AppState& state, std::string_view url);

// Tells the agent the window has gone, then ends the program with code 0.
void exit_desktop_app(AppState& state);

// A close request of the window (its close button, the window manager's
// close): the window stays and the web interface hears
// "desktop-close-requested"; a failed emit is dropped.
void on_close_requested(AppState& state);

// The window was destroyed: the agent hears "ui_closed".
void on_window_destroyed(AppState& state);

// A second start of the program: window "main" is unminimised, shown and
// focused, each step tried whatever the one before it did.
void on_second_instance(AppState& state);

struct SetWindowModeArgs {
  bool authenticated = false;
};
constexpr auto json_record(std::type_identity<SetWindowModeArgs>) {
  return json::record<SetWindowModeArgs>("SetWindowModeArgs",
                                         json::field("authenticated", &SetWindowModeArgs::authenticated));
}

struct OpenExternalArgs {
  std::string url;
};
constexpr auto json_record(std::type_identity<OpenExternalArgs>) {
  return json::record<OpenExternalArgs>("OpenExternalArgs", json::field("url", &OpenExternalArgs::url));
}

// set_window_mode, desktop_version, open_external, exit_desktop_app: all run
// on the thread that delivers the call (the window's).
void add_window_commands(CommandTable& table);

}  // namespace tovik::desktop
