// The web interface's command of the desktop diagnostics.
#pragma once

namespace tovik::desktop {

class CommandTable;

// record_desktop_diagnostic (argument `event`, any JSON value, required):
// runs on the spot and answers null; only a missing argument fails it.
void add_diagnostics_commands(CommandTable& table);

}  // namespace tovik::desktop
