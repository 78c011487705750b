// The installation's identity towards the platform (device.json) and the
// installer's referral record (pending-referral.json).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"

namespace tovik::desktop {

struct SessionData;

inline constexpr std::string_view kDeviceFile = "device.json";
inline constexpr std::string_view kPendingReferralFile = "pending-referral.json";
inline constexpr std::string_view kDefaultDeviceName = "Windows PC";

struct DeviceIdentity {
  std::string device_id;    // "tv-" + UUID v4
  std::string fingerprint;  // SHA-256 hex of "name:uuid:system:x86_64"
  std::string device_name;

  bool operator==(const DeviceIdentity&) const = default;
};

constexpr auto json_record(std::type_identity<DeviceIdentity>) {
  using namespace json;
  using D = DeviceIdentity;
  return record<D>("DeviceIdentity", field("device_id", &D::device_id), field("fingerprint", &D::fingerprint),
                   field("device_name", &D::device_name));
}

// The system word of the fingerprint: the running system's.
std::string_view device_system_word();

// A new identity for this device name.
DeviceIdentity form_device_identity(std::string_view device_name);

// COMPUTERNAME when set and valid text, else the host name, else
// "Windows PC".
std::string current_device_name();

// device.json as it is; when missing, formed (from the saved session when
// one was loaded, else anew) and written. Read, parse and write failures
// are errors: the start cannot go on without an identity.
Result<DeviceIdentity> load_or_create_device_identity(const std::filesystem::path& config_dir,
                                                      const SessionData* saved_session, std::string_view device_name);

inline constexpr std::string_view kInvalidReferral = "安装信息无效，请重新运行Tovik Pellacor安装器";

// The claim of a valid pending-referral.json, none without the file.
Result<std::optional<std::string>> read_pending_referral(const std::filesystem::path& path);
// Deletes the file; every failure is ignored.
void remove_pending_referral(const std::filesystem::path& config_dir);

}  // namespace tovik::desktop
