/*
 * Forces a policy's numbers into their permitted ranges and returns the adjusted copy, so an
 * out-of-range value is moved to the nearest bound, not refused.
 */
#include "desktop/diagnostics/policy.h"

#include <algorithm>

#include "protocol/diagnostics_policy.h"

namespace tovik::desktop {

DesktopDiagnosticPolicy limit_diagnostic_policy(DesktopDiagnosticPolicy p) {
  p.sample_rate_bps = std::min<uint32_t>(p.sample_rate_bps, protocol::kMaxSampleRateBps);
  p.upload_interval_minutes = std::clamp<uint32_t>(p.upload_interval_minutes, 1, protocol::kMaxUploadIntervalMinutes);
  p.local_retention_hours = std::clamp<uint32_t>(p.local_retention_hours, 1, protocol::kMaxLocalRetentionHours);
  p.server_retention_days = std::clamp<uint32_t>(p.server_retention_days, 1, 90);
  p.server_capacity_bytes = std::clamp<uint64_t>(p.server_capacity_bytes, uint64_t{1} << 20, uint64_t{5} << 30);
  // True only for an explicit false; an unset device_sampled leaves enabled as it was.
  if (p.device_sampled == false) p.enabled = false;
  return p;
}

}  // namespace tovik::desktop
