// Where each subsystem joins the desktop program: every command of the web
// interface in one table, and the start-up's steps that belong to the
// subsystems built beside the shell (the diagnostics store and its upload
// thread, the developer pipe). A subsystem that is not in this build yet
// has its place here: its commands answer kNotAvailable after their
// arguments were read, its steps do nothing.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "desktop/app/command.h"
#include "desktop/app/diagnostics_policy.h"
#include "desktop/services/device.h"

namespace tovik::desktop {

struct AppState;

// The failure of a command whose subsystem this build does not have:
// "command NAME is not available in this build".
Error not_available(std::string_view name);

// All 42 commands of the web interface, by their exact names.
void add_desktop_commands(CommandTable& table);

// The desktop diagnostics store of this device, read from the account
// configuration folder; a failure stops the start.
Result<std::shared_ptr<DiagnosticsPolicySink>> load_diagnostics_store(const std::filesystem::path& config_dir,
                                                                      const DeviceIdentity& device);

// Starts the diagnostics upload thread with its own reference to the state;
// the thread is detached and never joined. A thread that cannot be started
// stops the start.
Status start_diagnostics_upload(const std::shared_ptr<AppState>& state);

// Run once when the application starts, on the window's thread: starts the
// developer pipe with its own reference to the state and does not wait for
// it.
void setup_app(const std::shared_ptr<AppState>& state);

}  // namespace tovik::desktop
