#include "desktop/app/subsystems.h"

#include <map>
#include <string>

#include "base/json/record.h"
#include "desktop/app/app_state.h"
#include "desktop/app/window_commands.h"
#include "desktop/services/commands.h"
#include "desktop/storage/storage_commands.h"
#include "desktop/tools/tool_launch.h"
#include "desktop/update/commands.h"

namespace tovik::desktop {

Error not_available(std::string_view name) {
  return Error("command " + std::string(name) + " is not available in this build");
}

namespace {

// The arguments of the commands still to come, as their handlers will
// read them.
struct DiagnosticEventArgs {
  std::map<std::string, Json> event;
};
constexpr auto json_record(std::type_identity<DiagnosticEventArgs>) {
  return json::record<DiagnosticEventArgs>("DiagnosticEventArgs", json::field("event", &DiagnosticEventArgs::event));
}

// Until its subsystem lands: it reads its arguments as its handler will,
// then says it is not there.
void add_pending_diagnostics_commands(CommandTable& table) {
  table.add<DiagnosticEventArgs>("record_desktop_diagnostic", Runs::kNow,
                                 [](AppState&, const DiagnosticEventArgs&) -> Result<Answer> {
                                   return not_available("record_desktop_diagnostic");
                                 });
}

}  // namespace

void add_desktop_commands(CommandTable& table) {
  add_platform_commands(table);
  add_storage_commands(table);
  add_window_commands(table);
  add_tool_commands(table);
  add_update_commands(table);
  add_pending_diagnostics_commands(table);
}

Result<std::shared_ptr<DiagnosticsPolicySink>> load_diagnostics_store(const std::filesystem::path&,
                                                                      const DeviceIdentity&) {
  // Until the diagnostics store is built: the policy is kept, nothing is
  // recorded.
  return std::shared_ptr<DiagnosticsPolicySink>(std::make_shared<StoredDiagnosticsPolicy>());
}

Status start_diagnostics_upload(const std::shared_ptr<AppState>&) {
  // Nothing is recorded yet, so nothing is uploaded.
  return {};
}

void setup_app(const std::shared_ptr<AppState>&) {
  // The developer pipe starts here once it is built.
}

}  // namespace tovik::desktop
