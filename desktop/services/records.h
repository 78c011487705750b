// The JSON forms of records whose subsystems are not built yet: update
// status and development-pipe requests. Each moves beside its subsystem
// when that lands; the catalogue's records are in catalog.h, the sign-in
// reply in session_state.h, the desktop diagnostics policy and queue
// entries in diagnostics/policy.h and diagnostics/store.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"

namespace tovik::desktop {

using json::Json;

// --- events ---

struct DesktopUpdateStatus {
  std::string version;
  std::string notes;
  bool mandatory = false;
  std::string channel = "stable";
  uint64_t size = 0;
  bool ready = false;
  bool downloading = false;
};

constexpr auto json_record(std::type_identity<DesktopUpdateStatus>) {
  using namespace json;
  using S = DesktopUpdateStatus;
  return record<S>("DesktopUpdateStatus", field("version", &S::version), field("notes", &S::notes),
                   field("mandatory", &S::mandatory), field("channel", &S::channel), field("size", &S::size),
                   field("ready", &S::ready), field("downloading", &S::downloading));
}

// The command's reply is the record's writer form (keys in declaration
// order); inside desktop-update-state it is this value form (an object, so
// keys in byte order).
Json desktop_update_status_value(const DesktopUpdateStatus& status);

// --- development pipe ---

struct DevelopmentRun {
  std::string package;
  std::string package_sha256;
  std::string module_id;
  std::string version;
};
struct DevelopmentStatus {
  std::optional<std::string> package_sha256;
  std::optional<std::string> module_id;
  std::optional<std::string> version;
};
struct DevelopmentStop {
  std::string module_id;
};
struct DevelopmentApprove {
  std::string package;
  std::string package_sha256;
  std::string module_id;
  std::string version;
};

using DevelopmentCommand = std::variant<DevelopmentRun, DevelopmentStatus, DevelopmentStop, DevelopmentApprove>;

constexpr auto json_record(std::type_identity<DevelopmentRun>) {
  using namespace json;
  using R = DevelopmentRun;
  return record<R>("DevelopmentCommand::Run", field("package", &R::package),
                   field("package_sha256", &R::package_sha256), field("module_id", &R::module_id),
                   field("version", &R::version))
      .variant("run")
      .positional();
}
constexpr auto json_record(std::type_identity<DevelopmentStatus>) {
  using namespace json;
  using S = DevelopmentStatus;
  return record<S>("DevelopmentCommand::Status", field("package_sha256", &S::package_sha256),
                   field("module_id", &S::module_id), field("version", &S::version))
      .variant("status")
      .positional();
}
constexpr auto json_record(std::type_identity<DevelopmentStop>) {
  using namespace json;
  return record<DevelopmentStop>("DevelopmentCommand::Stop", field("module_id", &DevelopmentStop::module_id))
      .variant("stop")
      .positional();
}
constexpr auto json_record(std::type_identity<DevelopmentApprove>) {
  using namespace json;
  using A = DevelopmentApprove;
  return record<A>("DevelopmentCommand::Approve", field("package", &A::package),
                   field("package_sha256", &A::package_sha256), field("module_id", &A::module_id),
                   field("version", &A::version))
      .variant("approve")
      .positional();
}

// One request line (the line end is white space) is read with
// json::decode_tagged(line, kDevelopmentCommand): the object form, or the
// members positionally after the tag.
inline constexpr json::Union<DevelopmentCommand> kDevelopmentCommand{"DevelopmentCommand", "type"};

}  // namespace tovik::desktop
