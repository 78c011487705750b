/*
 * Finds, and on request creates, the user's private folder, then returns its path only after type,
 * owner and mode have passed.
 */
#include "platform/private_dir.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_ops.h"
#include "platform/paths.h"

namespace tovik::platform {

Result<std::filesystem::path> user_private_dir(bool create) {
  auto base = local_app_data_dir();
  TOVIK_TRY(base);
  std::filesystem::path dir = *base / "TovikPellacor-user";
  if (create) {
    TOVIK_TRY(create_folders(*base).context("create " + base->string()));
    // An existing entry is no error here; the checks below decide whether it will do.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_error(errno).context("create " + dir.string());
  }
  struct stat st {};
  // lstat, so a symbolic link fails the folder test instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0) return errno_error(errno).context("inspect " + dir.string());
  if (!S_ISDIR(st.st_mode)) return Error("not a folder: " + dir.string());
  if (st.st_uid != ::geteuid()) return Error("folder belongs to another user: " + dir.string());
  // Example: 0750 & 077 leaves 050, so group access alone is enough to refuse.
  if ((st.st_mode & 077) != 0) return Error("folder is open to other users: " + dir.string());
  return dir;
}

}  // namespace tovik::platform
