// Where the signed-in state hands the platform's diagnostics policy: the
// desktop diagnostics store implements this; until it exists the store
// below keeps the limited policy and nothing else.
#pragma once

#include <mutex>

#include "desktop/services/records.h"

namespace tovik::desktop {

class DiagnosticsPolicySink {
 public:
  virtual ~DiagnosticsPolicySink() = default;
  // Limits and keeps the policy; no failure reaches the caller.
  virtual void apply(const DesktopDiagnosticPolicy& policy) = 0;
  virtual DesktopDiagnosticPolicy current() const = 0;
};

// The limits every applied policy is held to: rate at most 10000, upload
// interval 1 to 1440 minutes, retention 1 to 168 hours, server retention 1
// to 90 days, capacity 1 MiB to 5 GiB, recording off unless sampled.
DesktopDiagnosticPolicy limit_diagnostic_policy(DesktopDiagnosticPolicy policy);

class StoredDiagnosticsPolicy : public DiagnosticsPolicySink {
 public:
  void apply(const DesktopDiagnosticPolicy& policy) override;
  DesktopDiagnosticPolicy current() const override;

 private:
  mutable std::mutex mutex_;
  DesktopDiagnosticPolicy policy_;
};

}  // namespace tovik::desktop
