#include "desktop/services/session.h"

#include "desktop/storage/storage_settings.h"
#include "storage/protected_file.h"

namespace tovik::desktop {

Status save_session(const std::filesystem::path& path, const SessionData& session) {
  if (const auto& hook = storage_settings().before_session_saved) hook(path);
  return storage::write_protected_json(path, session);
}

Result<SessionData> load_session(const std::filesystem::path& path) { return storage::read_protected_json<SessionData>(path); }

}  // namespace tovik::desktop
