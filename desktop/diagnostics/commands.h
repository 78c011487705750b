// The web interface's command of the desktop diagnostics.
#pragma once

#include "base/json/basics.h"
#include "base/json/record.h"

namespace tovik::desktop {

class CommandTable;

// record_desktop_diagnostic's one argument: any JSON value, null included,
// but present.
struct RecordDiagnosticArgs {
  json::Json event;
};
constexpr auto json_record(std::type_identity<RecordDiagnosticArgs>) {
  return json::record<RecordDiagnosticArgs>("RecordDiagnosticArgs", json::field("event", &RecordDiagnosticArgs::event));
}

// record_desktop_diagnostic: runs on the spot and answers null; only a
// missing argument fails it.
void add_diagnostics_commands(CommandTable& table);

}  // namespace tovik::desktop
