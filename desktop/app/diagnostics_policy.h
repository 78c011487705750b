// The limits of the desktop's diagnostics policy, which the diagnostics
// store (desktop/diagnostics/store.h) applies to every policy it holds.
#pragma once

#include "desktop/services/records.h"

namespace tovik::desktop {

// Rate at most 10000, upload interval 1 to 1440 minutes, retention 1 to 168
// hours, server retention 1 to 90 days, capacity 1 MiB to 5 GiB, recording
// off unless sampled.
DesktopDiagnosticPolicy limit_diagnostic_policy(DesktopDiagnosticPolicy policy);

}  // namespace tovik::desktop
