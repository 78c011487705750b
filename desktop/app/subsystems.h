// Where each subsystem joins the desktop program: every command of the web
// interface in one table, and the start-up's steps that belong to the
// subsystems built beside the shell (the developer pipe).
#pragma once

#include <memory>

#include "desktop/app/command.h"

namespace tovik::desktop {

struct AppState;

// All 42 commands of the web interface, by their exact names.
void add_desktop_commands(CommandTable& table);

// Run once when the application starts, on the window's thread: starts the
// developer pipe with its own reference to the state and does not wait for
// it.
void setup_app(const std::shared_ptr<AppState>& state);

}  // namespace tovik::desktop
