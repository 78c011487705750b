// The signed-in session, kept in session.dat in the protected file form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/json/record.h"

namespace tovik::desktop {

struct SessionData {
  std::string server;
  std::string access_token;
  std::string refresh_token;
  int64_t access_expires_at = 0;  // Unix seconds
  std::string device_id;
  std::string fingerprint;
  std::string email;
  bool is_admin = false;
  uint64_t diagnostics_policy_version = 0;  // 0: no policy applied yet

  bool operator==(const SessionData&) const = default;
};

constexpr auto json_record(std::type_identity<SessionData>) {
  using namespace json;
  return record<SessionData>(
      "SessionData", field("server", &SessionData::server), field("access_token", &SessionData::access_token),
      field("refresh_token", &SessionData::refresh_token), field("access_expires_at", &SessionData::access_expires_at),
      field("device_id", &SessionData::device_id), field("fingerprint", &SessionData::fingerprint),
      field("email", &SessionData::email), field("is_admin", &SessionData::is_admin, kDefault),
      field("diagnostics_policy_version", &SessionData::diagnostics_policy_version, kDefault));
}

// All nine members are written, defaults included.
Status save_session(const std::filesystem::path& path, const SessionData& session);
// A missing file is the error "read {path}", never an empty result.
Result<SessionData> load_session(const std::filesystem::path& path);

}  // namespace tovik::desktop
