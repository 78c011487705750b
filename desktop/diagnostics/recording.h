// Recording one diagnostic event from the web interface: the policy's gate,
// the event reduced to its nine members and redacted, its id and its
// jittered first upload time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json/basics.h"
#include "base/json/record.h"
#include "desktop/diagnostics/store.h"

namespace tovik::desktop {

inline constexpr size_t kMaxBreadcrumbs = 40;
inline constexpr size_t kMaxEventBytes = 16384;  // the stored event's compact JSON

// The stored event: always these nine members, whatever was sent, held and
// written in sorted key order (which fixes the text its id hashes). Each of
// the eight is a text, a number or a boolean.
struct DesktopDiagnosticEvent {
  std::vector<json::Json> breadcrumbs;
  json::Json category = "";
  json::Json exception_type = "";
  json::Json message = "";
  json::Json occurred_at = "";
  json::Json severity = "";
  json::Json stack = "";
  json::Json stage = "";
  json::Json summary = "";
};

constexpr auto json_record(std::type_identity<DesktopDiagnosticEvent>) {
  using namespace json;
  using E = DesktopDiagnosticEvent;
  return record<E>("DesktopDiagnosticEvent", field("breadcrumbs", &E::breadcrumbs), field("category", &E::category),
                   field("exception_type", &E::exception_type), field("message", &E::message),
                   field("occurred_at", &E::occurred_at), field("severity", &E::severity), field("stack", &E::stack),
                   field("stage", &E::stage), field("summary", &E::summary));
}

// Whether a device takes part under a policy that left the choice to the
// sample rate: SHA-256 of "<fingerprint>:<version>", its first two bytes
// big-endian, modulo 10000, below the rate.
bool device_in_sample(std::string_view fingerprint, std::string_view app_version, uint32_t sample_rate_bps);

// Seconds from recording to the first upload attempt: the interval I less a
// fifth of it, plus a jitter of up to two fifths from the digest of
// "<fingerprint>:<version>:<summary as JSON>".
uint64_t first_upload_delay(std::string_view fingerprint, std::string_view app_version, const json::Json& summary,
                            uint32_t upload_interval_minutes);

// Queues the event when the policy in force records it and it can be
// redacted within the allowance and stays within 16384 bytes; otherwise
// does nothing. Never fails. A non-object event is recorded with every
// text empty.
void record_desktop_diagnostic(const DesktopDiagnostics& store, const json::Json& event);

}  // namespace tovik::desktop
