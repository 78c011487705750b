/*
 * Forwards the tools' file hashing to the storage library's SHA-256 routine.
 */
#include "desktop/tools/file_digest.h"

#include "storage/file_digest.h"

namespace tovik::desktop {

Result<std::string> sha256_file_hex(const std::filesystem::path& path) { return storage::sha256_file_hex(path); }

}  // namespace tovik::desktop
