/*
 * Carries out the window's commands and events against the interfaces held in AppState.
 * window_mode is pure arithmetic on the monitor's size, and set_window_mode queries the monitor,
 * then applies the result through WindowOps. Several of those interfaces may be absent: commands
 * that need one return an error, while the exit and event handlers just skip the step.
 * add_window_commands wraps the same functions for the web interface.
 */
#include "desktop/app/window_commands.h"

#include <algorithm>
#include <cmath>

#include "desktop/app/app_state.h"

namespace tovik::desktop {

namespace {

constexpr WindowSize kSignedInMin{820, 500};
constexpr WindowSize kSignedInFallback{980, 680};
constexpr WindowSize kSignedOutMin{420, 600};
constexpr WindowSize kSignedOutFallback{440, 760};

uint32_t whole(double logical) { return static_cast<uint32_t>(std::lround(logical)); }

Error no_window() { return Error("no window labelled `" + std::string(kMainWindow) + "`"); }

}  // namespace

WindowMode window_mode(bool authenticated, const std::optional<Monitor>& monitor) {
  WindowMode mode;
  mode.resizable = authenticated;
  mode.min_size = authenticated ? kSignedInMin : kSignedOutMin;
  if (!monitor) {
    mode.size = authenticated ? kSignedInFallback : kSignedOutFallback;
    return mode;
  }
  // A scale of zero or below counts as 1, which keeps the divisions below defined.
  const double scale = monitor->scale > 0 ? monitor->scale : 1.0;
  const double w = monitor->width / scale;
  const double h = monitor->height / scale;
  // The margins of 64 and 72 leave room around the window. A 1920x1080 monitor at scale 1.5 is
  // 1280x720 logical and gives 980x648; at scale 2 it is 960x540 and gives 896x500, the height
  // raised to its lower bound.
  if (authenticated) {
    mode.size = {whole(std::min(980.0, std::max(820.0, w - 64))), whole(std::min(680.0, std::max(500.0, h - 72)))};
  } else {
    // The signed-out width is fixed and only the height follows the monitor: 720 logical pixels
    // give 640.
    mode.size = {440, whole(std::min(760.0, std::max(620.0, h - 80)))};
  }
  return mode;
}

Status set_window_mode(AppState& state, bool authenticated) {
  if (!state.window) return no_window();
  WindowOps& window = *state.window;
  auto monitor = window.current_monitor(kMainWindow);
  TOVIK_TRY(monitor);
  const WindowMode mode = window_mode(authenticated, *monitor);
  TOVIK_TRY(window.set_min_size(kMainWindow, mode.min_size.width, mode.min_size.height));
  TOVIK_TRY(window.set_resizable(kMainWindow, mode.resizable));
  TOVIK_TRY(window.set_size(kMainWindow, mode.size.width, mode.size.height));
  return window.center(kMainWindow);
}

Status open_external(AppState& state, std::string_view url) {
  if (!url.starts_with("https://")) return Error(std::string(kHttpsOnly));
  if (!state.urls) return Error("no handler opens addresses here");
  return state.urls->open_url(url);
}

void exit_desktop_app(AppState& state) {
  // The agent is told first, because exit ends the event loop. Either step is skipped when its
  // callee is not set.
  if (state.neighbours.notify_agent_ui_closed) state.neighbours.notify_agent_ui_closed();
  if (state.app) state.app->exit(0);
}

void on_close_requested(AppState& state) {
  if (state.events) (void)state.events->emit(kDesktopCloseRequested, json::Json(nullptr));
}

void on_window_destroyed(AppState& state) {
  if (state.neighbours.notify_agent_ui_closed) state.neighbours.notify_agent_ui_closed();
}

void on_second_instance(AppState& state) {
  if (!state.window) return;
  (void)state.window->unminimize(kMainWindow);
  (void)state.window->show(kMainWindow);
  (void)state.window->set_focus(kMainWindow);
}

void add_window_commands(CommandTable& table) {
  table.add<SetWindowModeArgs>("set_window_mode", Runs::kNow,
                               [](AppState& state, const SetWindowModeArgs& args) -> Result<Answer> {
                                 TOVIK_TRY(set_window_mode(state, args.authenticated));
                                 return Answer(Json(nullptr));
                               });
  table.add("desktop_version", Runs::kNow, [](AppState&) -> Result<Answer> { return Answer(Json(TOVIK_VERSION)); });
  table.add<OpenExternalArgs>("open_external", Runs::kNow,
                              [](AppState& state, const OpenExternalArgs& args) -> Result<Answer> {
                                TOVIK_TRY(open_external(state, args.url));
                                return Answer(Json(nullptr));
                              });
  table.add("exit_desktop_app", Runs::kNow, [](AppState& state) -> Result<Answer> {
    exit_desktop_app(state);
    return Answer(Json(nullptr));
  });
}

}  // namespace tovik::desktop
