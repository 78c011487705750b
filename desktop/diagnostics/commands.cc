#include "desktop/diagnostics/commands.h"

#include "desktop/app/app_state.h"
#include "desktop/app/command.h"
#include "desktop/diagnostics/recording.h"

namespace tovik::desktop {

void add_diagnostics_commands(CommandTable& table) {
  table.add("record_desktop_diagnostic", Runs::kNow, [](AppState& state, const Args& args) -> Result<Answer> {
    auto event = args.value("event");
    TOVIK_TRY(event);
    record_desktop_diagnostic(state.diagnostics, *event);
    return Answer(Json());
  });
}

}  // namespace tovik::desktop
