/*
 * Brings the local diagnostics policy in line with the version reported in the sign-in reply.
 * sync_diagnostic_policy compares that version with the session's and the store's, fetches when
 * they differ, then applies the policy and records its version.
 */
#include "desktop/diagnostics/policy_sync.h"

#include <cstdint>
#include <optional>

#include "desktop/app/app_state.h"
#include "desktop/diagnostics/store.h"
#include "desktop/services/api_client.h"

namespace tovik::desktop {
namespace {

// A non-negative integer member; a fraction, a negative number or another
// kind is none.
std::optional<uint64_t> unsigned_member(const json::Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  // Values above the signed 64-bit maximum fit only this branch; the next one takes signed
  // integers.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

}  // namespace

Status sync_diagnostic_policy(AppState& state, const json::Json& me_reply) {
  const uint64_t reported = unsigned_member(me_reply, "diagnostics_policy_version").value_or(0);
  const auto session = state.session.current.copy();
  const uint64_t stored = session ? session->diagnostics_policy_version : 0;
  if (reported != 0 && reported == stored && synced_diagnostic_policy_version(state.diagnostics) == stored) return {};

  auto reply =
      send_authorized_request(state, "GET", "/api/v1/diagnostics/desktop-policy?version=" TOVIK_VERSION, std::nullopt);
  TOVIK_TRY(reply);
  // Starts disabled, and a policy that fails to decode leaves it so.
  DesktopDiagnosticPolicy policy;
  if (reply->is_object() && reply->contains("policy")) {
    auto decoded = json::decode_value<DesktopDiagnosticPolicy>((*reply)["policy"]);
    if (decoded) policy = *decoded;
  }
  const uint64_t version = unsigned_member(*reply, "policy_version").value_or(reported);
  // Applied before the version is saved, so if the save fails, this process already uses the new
  // policy although the call returns an error.
  apply_diagnostic_policy(state.diagnostics, policy, version);
  auto saved = update_stored_session(state, [&](SessionData& s) {
    s.diagnostics_policy_version = version;
    return true;
  });
  TOVIK_TRY(saved);
  return {};
}

}  // namespace tovik::desktop
