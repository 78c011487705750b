/*
 * Turns an event from the web interface into a queued diagnostic. record_desktop_diagnostic checks
 * the policy, builds a redacted event, measures its text, schedules its first upload and adds it
 * to the queue. Sampling and upload jitter both come from SHA-256 digests, so equal inputs give
 * equal results without stored random state.
 */
#include "desktop/diagnostics/recording.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/digest.h"
#include "base/json/writer.h"
#include "desktop/diagnostics/redaction.h"

namespace tovik::desktop {
namespace {

// Reads the leading bytes as one number: 0x12, 0x34 with two bytes gives 0x1234, or 4660.
uint64_t big_endian(const Sha256Digest& digest, size_t bytes) {
  uint64_t n = 0;
  for (size_t i = 0; i < bytes; ++i) n = (n << 8) | digest[i];
  return n;
}

Sha256Digest digest_of(std::string_view text) {
  Sha256 hash;
  hash.update(text);
  return hash.finish();
}

bool passes_gate(const DesktopDiagnosticPolicy& p, std::string_view fingerprint, std::string_view version) {
  if (p.device_sampled == false) return false;
  // The hash decides only when the platform left device_sampled unset; an explicit true skips it,
  // but enabled must still hold.
  if (!p.device_sampled && !device_in_sample(fingerprint, version, p.sample_rate_bps)) return false;
  return p.enabled;
}

// A text member: redacted and cut; a number or a boolean as it is; anything
// else, or none, the empty text. None when the allowance ran out.
std::optional<json::Json> text_member(const json::Json& event, const char* key, const RedactionAllowance& allowance) {
  auto it = event.find(key);
  if (it == event.end()) return json::Json("");
  if (it->is_boolean() || it->is_number()) return *it;
  if (!it->is_string()) return json::Json("");
  auto redacted = redact_text(it->get_ref<const std::string&>(), allowance);
  if (!redacted) return std::nullopt;
  return json::Json(truncate_text(*redacted));
}

// The nine members of the stored event; none when the allowance ran out.
std::optional<DesktopDiagnosticEvent> build_event(const json::Json& input) {
  DesktopDiagnosticEvent event;
  // Input that is not an object yields an event with its default members, not a rejection.
  if (!input.is_object()) return event;
  // One allowance covers the eight texts and the breadcrumbs together, so many members cannot each
  // claim a full one.
  const RedactionAllowance allowance;
  const std::pair<const char*, json::Json*> texts[] = {
      {"category", &event.category},
      {"stage", &event.stage},
      {"exception_type", &event.exception_type},
      {"summary", &event.summary},
      {"message", &event.message},
      {"stack", &event.stack},
      {"severity", &event.severity},
      {"occurred_at", &event.occurred_at},
  };
  for (const auto& [key, member] : texts) {
    auto value = text_member(input, key, allowance);
    if (!value) return std::nullopt;
    *member = std::move(*value);
  }
  auto crumbs = input.find("breadcrumbs");
  if (crumbs != input.end() && crumbs->is_array()) {
    for (const json::Json& crumb : *crumbs) {
      // The first breadcrumbs in the array are kept and later ones ignored.
      if (event.breadcrumbs.size() == kMaxBreadcrumbs) break;
      auto redacted = redact_json(crumb, 0, allowance);
      if (!redacted) return std::nullopt;
      event.breadcrumbs.push_back(std::move(*redacted));
    }
  }
  return event;
}

}  // namespace

bool device_in_sample(std::string_view fingerprint, std::string_view app_version, uint32_t sample_rate_bps) {
  if (sample_rate_bps == 0) return false;
  if (sample_rate_bps >= 10000) return true;
  std::string text(fingerprint);
  text += ':';
  text += app_version;
  // Places the device in a bucket from 0 to 9999. Bucket 4660 is in at rate 4661 and out at 4660;
  // raising the rate keeps the devices already in.
  return big_endian(digest_of(text), 2) % 10000 < sample_rate_bps;
}

uint64_t first_upload_delay(std::string_view fingerprint, std::string_view app_version, const json::Json& summary,
                            uint32_t upload_interval_minutes) {
  const uint64_t interval = 60 * uint64_t{std::clamp<uint32_t>(upload_interval_minutes, 1, 1440)};
  // Spreads uploads by a fifth either way. For 15 minutes the interval is 900 seconds, a fifth is
  // 180 and the jitter runs from 0 to 360, so the delay lies between 720 and 1080 seconds.
  const uint64_t fifth = interval / 5;
  std::string text(fingerprint);
  text += ':';
  text += app_version;
  text += ':';
  text += json::canonical(summary);
  const uint64_t jitter = big_endian(digest_of(text), 4) % (2 * fifth + 1);
  return interval - fifth + jitter;
}

void record_desktop_diagnostic(const DesktopDiagnostics& store, const json::Json& event) {
  // Read once, so the gate, the upload delay and the retention all follow the same policy even if
  // another is applied meanwhile.
  const DesktopDiagnosticPolicy policy = current_diagnostic_policy(store);
  DiagnosticQueue& queue = *store.queue;
  const uint64_t now = queue.clock->unix_seconds();
  const uint32_t retention = std::clamp<uint32_t>(policy.local_retention_hours, 1, 168);
  if (!passes_gate(policy, queue.fingerprint, store.app_version)) return;

  const std::optional<DesktopDiagnosticEvent> built = build_event(event);
  if (!built) return;  // not redacted within its allowance: dropped, never kept unmasked
  const std::string text = json::write(*built);
  // Measured on the serialized text, after redaction and truncation; a larger event is dropped
  // whole.
  if (text.size() > kMaxEventBytes) return;
  auto stored = json::parse(text);
  if (!stored) return;

  const uint64_t next_upload_at = saturating_add_unsigned(
      now, first_upload_delay(queue.fingerprint, store.app_version, built->summary, policy.upload_interval_minutes));
  QueuedDiagnostic entry;
  // Queue time plus twelve hex digits of the text's hash: the same text recorded twice within one
  // second gets the same id.
  entry.id = std::to_string(now) + "-" + sha256_hex(text).substr(0, 12);
  entry.version = store.app_version;
  entry.event = std::move(*stored);
  entry.queued_at = now;
  entry.next_upload_at = next_upload_at;
  entry.retention_hours = retention;

  // Taken only now, so redaction and hashing do not hold up other users of the queue. Pruning
  // follows the push so that it covers the new entry, and saving under the same lock writes the
  // queue as just changed.
  std::lock_guard lock(queue.mutex);
  queue.entries.push_back(std::move(entry));
  prune_diagnostic_queue(queue.entries, retention, now);
  persist_diagnostic_queue(queue);
}

}  // namespace tovik::desktop
