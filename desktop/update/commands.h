// The web interface's update commands in the command form.
#pragma once

#include "desktop/app/command.h"

namespace tovik::desktop {

// check_desktop_update and install_desktop_update: tasks without arguments.
void add_update_commands(CommandTable& table);

}  // namespace tovik::desktop
