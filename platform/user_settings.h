// The product's per-user settings: what Windows keeps as REG_SZ values under
// HKEY_CURRENT_USER\Software\Tovik Pellacor\Tovik Pellacor (the empty name
// is the key's default value, the installation folder).
//
// POSIX: one JSON object in
// <local application-data folder>/TovikPellacor-user/settings.json, value
// name to text; a member that is not a JSON string stands for a value of
// another registry type. Readers read the file as it stands: every write
// replaces it whole (fsync, rename, fsync of the folder). Writers take an
// exclusive flock on settings.lock beside it and read, change and write the
// file under that lock, so two processes writing different values keep
// both. The lock file is never deleted: a writer that deleted it could let a
// later writer lock a fresh file while an earlier one still holds the old.
// A settings file that cannot be read as such an object is never
// overwritten, since it holds the installation folder the installer wrote.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::platform {

// The value's text as stored (NULs included); none when there is no such
// value or it is not text. Fails when the settings file or its folder cannot
// be trusted or is not a well-formed settings file (including text that is
// not valid UTF-8, the counterpart of ill-formed UTF-16).
Result<std::optional<std::string>> read_user_setting(std::string_view name);

// Sets the value, creating the file and its folder when missing. Name and
// value must be valid UTF-8.
Status write_user_setting(std::string_view name, std::string_view value);

}  // namespace tovik::platform
