// Starting a program that lives on by itself: it owes this process nothing
// and this process keeps nothing of it.
//
// Windows: CreateProcess with DETACHED_PROCESS | CREATE_NO_WINDOW, no
// redirection, both handles closed at once.
// POSIX: a double fork. The first child starts a new session and forks the
// program, then exits at once and is collected here, so the program is no
// child of ours (it leaves no zombie, whenever it ends) and is in a session
// without a terminal. Its standard streams are /dev/null, every other
// descriptor is closed before exec (none of ours reaches it, whoever opened
// it without close-on-exec), its signals start at their defaults. It keeps
// this process's environment and working folder, as on Windows.
//
// A failed exec is reported back through a close-on-exec pipe; nothing
// reports whether the program, once started, keeps running.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace tovik::platform {

// Failures: the exec's system error alone ("Permission denied (os error
// 13)"), as a failed CreateProcessW gives its error; a failure of an earlier
// step under that step's name ("fork: ...").
Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace tovik::platform
