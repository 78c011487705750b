// Per-user folders and the environment.
//
// Windows: %LOCALAPPDATA%, and named pipes need no folder at all.
// POSIX: the local application-data folder is LOCALAPPDATA when set (tests
// use it), else $XDG_DATA_HOME, else ~/.local/share; never a shared
// temporary folder. Pipes, locks and other rendezvous files live in the
// per-user runtime folder, $XDG_RUNTIME_DIR/tovik-pellacor, else
// /tmp/tovik-pellacor-<uid>.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace tovik::platform {

// The value of an environment variable, none when unset.
std::optional<std::string> get_env(const char* name);

// The local application-data folder. Fails when no per-user base is known
// (no LOCALAPPDATA, no absolute XDG_DATA_HOME and no home folder).
Result<std::filesystem::path> local_app_data_dir();

// The per-user runtime folder, created with mode 0700 when missing. On every
// call it is checked to be a real folder (not a link) owned by this user with
// no access for anyone else; otherwise it is refused, since another user
// could then replace our sockets.
Result<std::filesystem::path> runtime_dir();

}  // namespace tovik::platform
