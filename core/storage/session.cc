/*
 * Saves and loads a session as protected JSON; a save first runs the before_session_saved hook,
 * when one is set, with the path about to be written.
 */
#include "core/storage/session.h"

#include "core/storage/protected_file.h"
#include "core/storage/storage_settings.h"

namespace tovik::storage {

Status save_session(const std::filesystem::path& path, const SessionData& session) {
  if (const auto& hook = storage_settings().before_session_saved) hook(path);
  return write_protected_json(path, session);
}

Result<SessionData> load_session(const std::filesystem::path& path) { return read_protected_json<SessionData>(path); }

}  // namespace tovik::storage
