// The diagnostics policy of one tool session: what the desktop hands the
// agent with a launch (the request's member "diagnostics_policy") and the
// bounds every applied policy is held to.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/writer.h"

namespace tovik::protocol {

struct DiagnosticPolicy {
  bool enabled = false;
  std::optional<bool> device_sampled;
  uint32_t sample_rate_bps = 0;
  uint32_t upload_interval_minutes = 15;
  uint32_t local_retention_hours = 72;
  uint64_t policy_version = 0;
};

constexpr auto json_record(std::type_identity<DiagnosticPolicy>) {
  using namespace json;
  using P = DiagnosticPolicy;
  return record<P>("DiagnosticPolicy", field("enabled", &P::enabled, kDefault),
                   field("device_sampled", &P::device_sampled, kDefault),
                   field("sample_rate_bps", &P::sample_rate_bps, kDefault),
                   field("upload_interval_minutes", &P::upload_interval_minutes, kDefault),
                   field("local_retention_hours", &P::local_retention_hours, kDefault),
                   field("policy_version", &P::policy_version, kDefault))
      .positional();
}

// The bounds of a policy's numbers, for the agent's sessions and the
// desktop's own policy alike.
inline constexpr uint32_t kMaxSampleRateBps = 10000;
inline constexpr uint32_t kMaxUploadIntervalMinutes = 1440;
inline constexpr uint32_t kMaxLocalRetentionHours = 168;

// What a session holds until a policy is applied, and what an unreadable
// policy becomes: every number 0, recording off.
DiagnosticPolicy disabled_diagnostics_policy();

// The bounds every stored policy keeps: interval 1..1440 minutes, retention
// 1..168 hours (0 becoming 1), sample rate at most 10000, and a device that
// is not sampled never records.
DiagnosticPolicy normalize_diagnostics_policy(DiagnosticPolicy policy);

// Whether a session with this policy records events.
bool records_diagnostics(const DiagnosticPolicy& policy);

// The policy a launch request's member "diagnostics_policy" gives its
// session: the member's value read as a DiagnosticPolicy when it is an
// object, the disabled policy when it is anything else or does not read
// (an object missing some members still gives those members' defaults).
// Never a failure of the request: an array there is no policy either,
// although the policy's own reader takes the positional form.
struct LaunchDiagnosticsPolicy {
  DiagnosticPolicy policy = disabled_diagnostics_policy();
};

DiagnosticPolicy lenient_diagnostics_policy(const json::Json& member);

template <class Src>
bool decode_into(Src& src, LaunchDiagnosticsPolicy& out) {
  json::Json member;
  if (!src.read_any(member)) return false;
  out.policy = lenient_diagnostics_policy(member);
  return true;
}

inline void encode(json::Writer& w, const LaunchDiagnosticsPolicy& value) { json::encode(w, value.policy); }

}  // namespace tovik::protocol
