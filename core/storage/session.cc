#include "core/storage/session.h"

#include "core/storage/protected_file.h"

namespace tovik::storage {

Status save_session(const std::filesystem::path& path, const SessionData& session) {
  return write_protected_json(path, session);
}

Result<SessionData> load_session(const std::filesystem::path& path) { return read_protected_json<SessionData>(path); }

}  // namespace tovik::storage
