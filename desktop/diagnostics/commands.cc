/*
 * Registers the command that passes the web interface's event to record_desktop_diagnostic; that
 * function returns nothing, so an event it drops still gets a null answer and no error.
 */
#include "desktop/diagnostics/commands.h"

#include "desktop/app/app_state.h"
#include "desktop/app/command.h"
#include "desktop/diagnostics/recording.h"

namespace tovik::desktop {

void add_diagnostics_commands(CommandTable& table) {
  table.add<RecordDiagnosticArgs>("record_desktop_diagnostic", Runs::kNow,
                                  [](AppState& state, const RecordDiagnosticArgs& args) -> Result<Answer> {
                                    record_desktop_diagnostic(state.diagnostics, args.event);
                                    return Answer(Json());
                                  });
}

}  // namespace tovik::desktop
