// Where the signed-in state hands the platform's diagnostics policy: the
// desktop diagnostics store implements this; until it exists the store
// below keeps the limited policy and nothing else.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/json/record.h"

namespace tovik::desktop {

struct DesktopDiagnosticPolicy {
  bool enabled = false;
  std::optional<bool> device_sampled;
  uint32_t sample_rate_bps = 0;
  uint32_t upload_interval_minutes = 15;
  uint32_t local_retention_hours = 72;
  uint32_t server_retention_days = 14;
  uint64_t server_capacity_bytes = uint64_t{512} << 20;
  uint64_t policy_version = 0;

  bool operator==(const DesktopDiagnosticPolicy&) const = default;
};

constexpr auto json_record(std::type_identity<DesktopDiagnosticPolicy>) {
  using namespace json;
  using P = DesktopDiagnosticPolicy;
  return record<P>("DesktopDiagnosticPolicy", field("enabled", &P::enabled, kDefault),
                   field("device_sampled", &P::device_sampled, kDefault),
                   field("sample_rate_bps", &P::sample_rate_bps, kDefault),
                   field("upload_interval_minutes", &P::upload_interval_minutes, kDefault),
                   field("local_retention_hours", &P::local_retention_hours, kDefault),
                   field("server_retention_days", &P::server_retention_days, kDefault),
                   field("server_capacity_bytes", &P::server_capacity_bytes, kDefault),
                   field("policy_version", &P::policy_version, kDefault));
}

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
