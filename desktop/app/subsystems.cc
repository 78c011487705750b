#include "desktop/app/subsystems.h"

#include "desktop/app/app_state.h"
#include "desktop/app/window_commands.h"
#include "desktop/diagnostics/commands.h"
#include "desktop/services/commands.h"
#include "desktop/storage/storage_commands.h"
#include "desktop/tools/development_pipe.h"
#include "desktop/tools/tool_launch.h"
#include "desktop/update/commands.h"

namespace tovik::desktop {

void add_desktop_commands(CommandTable& table) {
  add_platform_commands(table);
  add_storage_commands(table);
  add_window_commands(table);
  add_tool_commands(table);
  add_update_commands(table);
  add_diagnostics_commands(table);
}

void setup_app(const std::shared_ptr<AppState>& state) {
  // Its own thread and reference to the state; the window does not wait.
  start_development_pipe(state);
}

}  // namespace tovik::desktop
