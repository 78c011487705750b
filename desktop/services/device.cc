/*
 * Gives the installation a lasting identity and reads the installer's referral record. An identity
 * file that exists is used as it is; otherwise the identity comes from the saved session or from a
 * fresh UUID and the device name, and is written before it is returned. Reading the referral and
 * deleting it are separate calls, so a caller can keep the file until the claim has been
 * delivered.
 */
#include "desktop/services/device.h"

#include <system_error>

#include "base/digest.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/uuid.h"
#include "desktop/services/session.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/system_info.h"
#include "storage/atomic_file.h"

namespace tovik::desktop {

namespace {

struct PendingReferral {
  uint32_t schema_version = 0;
  std::string referral_claim;
};

constexpr auto json_record(std::type_identity<PendingReferral>) {
  using namespace json;
  return record<PendingReferral>("PendingReferral", field("schema_version", &PendingReferral::schema_version),
                                 field("referral_claim", &PendingReferral::referral_claim));
}

// Counted in bytes of the whole file; the claim limits below are bytes too, and both ends are
// allowed.
constexpr size_t kMaxReferralFile = 8192;
constexpr size_t kMinClaim = 20;
constexpr size_t kMaxClaim = 4096;

// Joined with colons before hashing: name "PC", UUID U and system word W hash as "PC:U:W:x86_64".
// Another order or separator would give a different fingerprint.
std::string fingerprint_of(std::string_view device_name, std::string_view uuid) {
  return sha256_hex(std::string(device_name) + ":" + std::string(uuid) + ":" + std::string(device_system_word()) +
                    ":x86_64");
}

}  // namespace

std::string_view device_system_word() { return platform::system_word(); }

// One UUID serves both members; the fingerprint hashes it without the "tv-" prefix of the id.
DeviceIdentity form_device_identity(std::string_view device_name) {
  const std::string uuid = uuid_v4();
  return DeviceIdentity{"tv-" + uuid, fingerprint_of(device_name, uuid), std::string(device_name)};
}

std::string current_device_name() {
  if (auto name = platform::get_env("COMPUTERNAME"); name && is_valid_utf8(*name)) return *name;
  if (auto host = platform::host_name(); host && !host->empty() && is_valid_utf8(*host)) return *host;
  return std::string(kDefaultDeviceName);
}

Result<DeviceIdentity> load_or_create_device_identity(const std::filesystem::path& config_dir,
                                                      const SessionData* saved_session, std::string_view device_name) {
  const std::filesystem::path path = config_dir / kDeviceFile;
  std::error_code ec;
  // A failed existence check also goes this way, so that the read reports the trouble and no new
  // identity replaces a file that may be there.
  if (std::filesystem::exists(path, ec) || ec) {
    auto text = storage::read_text_file(path);
    TOVIK_TRY(text);
    auto identity = json::decode<DeviceIdentity>(*text);
    if (!identity) return std::move(identity).error().context("decode " + path_text(path));
    return identity;
  }
  DeviceIdentity identity;
  if (saved_session) {
    // The platform knows this device by the session's id and fingerprint.
    identity = DeviceIdentity{saved_session->device_id, saved_session->fingerprint, std::string(kDefaultDeviceName)};
  } else {
    identity = form_device_identity(device_name);
  }
  // An identity that could not be stored is not handed out, since the next start would form a
  // different one.
  TOVIK_TRY(storage::write_file_atomic(path, json::write_pretty(identity)));
  return identity;
}

Result<std::optional<std::string>> read_pending_referral(const std::filesystem::path& path) {
  std::error_code ec;
  // Only a certain "not there" means no referral; when the check itself fails, the read below
  // decides.
  if (!std::filesystem::exists(path, ec) && !ec) return std::optional<std::string>();
  // One byte past the limit tells a file that is too long.
  auto bytes = platform::read_file(path, platform::Links::kFollow, kMaxReferralFile + 1);
  TOVIK_TRY(bytes);
  // A file of 8192 bytes passes; a longer one arrives as 8193 bytes and is refused before parsing.
  if (bytes->size() > kMaxReferralFile) return Error(std::string(kInvalidReferral));
  auto referral = json::decode<PendingReferral>(*bytes);
  if (!referral) return Error(referral.error().message()).context(std::string(kInvalidReferral));
  if (referral->schema_version != 1 || referral->referral_claim.size() < kMinClaim ||
      referral->referral_claim.size() > kMaxClaim) {
    return Error(std::string(kInvalidReferral));
  }
  return std::optional<std::string>(std::move(referral->referral_claim));
}

void remove_pending_referral(const std::filesystem::path& config_dir) {
  (void)storage::remove_file_if_exists(config_dir / kPendingReferralFile);
}

}  // namespace tovik::desktop
