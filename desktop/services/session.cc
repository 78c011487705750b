/*
 * Stores the signed-in session as protected JSON and reads it back, handing storage errors on to
 * the caller.
 */
#include "desktop/services/session.h"

#include "storage/protected_file.h"

namespace tovik::desktop {

Status save_session(const std::filesystem::path& path, const SessionData& session) {
  return storage::write_protected_json(path, session);
}

Result<SessionData> load_session(const std::filesystem::path& path) {
  return storage::read_protected_json<SessionData>(path);
}

}  // namespace tovik::desktop
