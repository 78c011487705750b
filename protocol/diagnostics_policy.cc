/*
 * Reads, bounds and judges diagnostics policies. Reading falls back to the disabled policy but
 * does not clamp, so bounded numbers need a separate normalizing call.
 */
#include "protocol/diagnostics_policy.h"

#include <algorithm>

namespace tovik::protocol {

DiagnosticPolicy disabled_diagnostics_policy() {
  DiagnosticPolicy policy;
  policy.enabled = false;
  policy.device_sampled.reset();
  // The struct defaults to 15 minutes and 72 hours, so these zeros must be set explicitly.
  policy.sample_rate_bps = 0;
  policy.upload_interval_minutes = 0;
  policy.local_retention_hours = 0;
  policy.policy_version = 0;
  return policy;
}

DiagnosticPolicy normalize_diagnostics_policy(DiagnosticPolicy policy) {
  policy.upload_interval_minutes = std::clamp<uint32_t>(policy.upload_interval_minutes, 1, kMaxUploadIntervalMinutes);
  policy.local_retention_hours = std::clamp<uint32_t>(policy.local_retention_hours, 1, kMaxLocalRetentionHours);
  policy.sample_rate_bps = std::min<uint32_t>(policy.sample_rate_bps, kMaxSampleRateBps);
  // An unset device_sampled does not equal false, so an undecided device keeps enabled as it came.
  if (policy.device_sampled == false) policy.enabled = false;
  return policy;
}

bool records_diagnostics(const DiagnosticPolicy& policy) { return policy.enabled && policy.device_sampled != false; }

DiagnosticPolicy lenient_diagnostics_policy(const json::Json& member) {
  if (!member.is_object()) return disabled_diagnostics_policy();
  auto policy = json::decode_value<DiagnosticPolicy>(member);
  return policy ? *policy : disabled_diagnostics_policy();
}

}  // namespace tovik::protocol
