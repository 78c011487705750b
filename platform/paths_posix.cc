/*
 * Finds the per-user folders from environment variables, with the user database and /tmp as
 * fallbacks. The data folder is only named, while the runtime folder is also created and checked
 * before its path is returned.
 */
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovik::platform {

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

Result<std::filesystem::path> local_app_data_dir() {
  if (auto v = get_env("LOCALAPPDATA"); v && !v->empty()) return std::filesystem::path(*v);
  // A relative XDG_DATA_HOME is passed over, since it would depend on the current folder;
  // LOCALAPPDATA is taken as written.
  if (auto v = get_env("XDG_DATA_HOME"); v && !v->empty() && (*v)[0] == '/') return std::filesystem::path(*v);
  std::string home;
  if (auto v = get_env("HOME"); v && !v->empty()) {
    home = *v;
  } else if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && pw->pw_dir[0]) {
    home = pw->pw_dir;
  }
  if (home.empty() || home[0] != '/') {
    return Error("no per-user application data folder: LOCALAPPDATA, XDG_DATA_HOME and the home folder are unknown");
  }
  return std::filesystem::path(home) / ".local" / "share";
}

namespace {

// lstat looks at the name itself, so a link planted there is seen as a link. The mask 077 covers
// group and others: 0750 leaves 050 and is refused, 0700 leaves 0 and passes.
Status check_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return errno_error(errno).context("inspect " + dir.string());
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Error("runtime folder is not a folder: " + dir.string());
  if (st.st_uid != geteuid()) return Error("runtime folder belongs to another user: " + dir.string());
  if ((st.st_mode & 077) != 0) return Error("runtime folder is open to other users: " + dir.string());
  return {};
}

}  // namespace

Result<std::filesystem::path> runtime_dir() {
  std::filesystem::path dir;
  if (auto v = get_env("XDG_RUNTIME_DIR"); v && !v->empty() && (*v)[0] == '/') {
    dir = std::filesystem::path(*v) / "tovik-pellacor";
  } else {
    dir = "/tmp/tovik-pellacor-" + std::to_string(geteuid());
  }
  // An existing folder is fine here because the check below decides about it. Only the last
  // component is made, so the parent must exist.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errno_error(errno).context("create " + dir.string());
  }
  auto checked = check_private_dir(dir);
  TOVIK_TRY(checked);
  return dir;
}

}  // namespace tovik::platform
