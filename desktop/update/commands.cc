/*
 * Binds two command names to the update check and the install, both registered with Runs::kTask;
 * an error from either becomes the command's error.
 */
#include "desktop/update/commands.h"

#include "base/json/writer.h"
#include "desktop/app/app_state.h"
#include "desktop/update/check.h"
#include "desktop/update/install.h"

namespace tovik::desktop {

void add_update_commands(CommandTable& table) {
  table.add("check_desktop_update", Runs::kTask, [](AppState& state) -> Result<Answer> {
    auto status = check_desktop_update(state);
    TOVIK_TRY(status);
    // No offered update is a success answered with JSON null, not an error.
    if (!*status) return Answer(Json(nullptr));
    return Answer::record_text(json::write(**status));
  });
  table.add("install_desktop_update", Runs::kTask, [](AppState& state) -> Result<Answer> {
    TOVIK_TRY(install_desktop_update(state, AgentLinkSettings{}));
    return Answer(Json(nullptr));
  });
}

}  // namespace tovik::desktop
