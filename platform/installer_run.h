// Running an installer handed over as bytes, and starting this program
// again in its own place.
//
// Windows: the bytes become a file in a new folder only the user can
// reach, run with CreateProcess and waited for; the restart starts the
// program anew and ends this process.
// POSIX: a new 0700 folder (mkdtemp) beside the caller's cache, the bytes
// written to a new 0700 file there (O_EXCL, O_NOFOLLOW) and flushed, the
// file started with posix_spawn (no shell) and waited for; the folder is
// removed afterwards. The restart is an exec of this program's own file
// with its original arguments: the process keeps its id, every other
// thread ends, and every close-on-exec descriptor (the single-instance
// lock among them) is released.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tovik::platform {

struct InstallerRun {
  // The new private folder is made in this folder (which must exist).
  std::filesystem::path parent;
  // The file's name in its folder.
  std::string file_name = "installer";
  std::vector<std::string> arguments;  // after the program's own name
  // Set on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> environment;
};

// Writes `bytes` as the installer, runs it and waits for it. Gives its exit
// status (0 to 255). Errors: a step's system error under the step ("create
// installer folder in {parent}", "write installer {path}", "start installer
// {path}", "wait for installer"), or "installer ended by signal N".
Result<int> run_installer(const InstallerRun& run, std::string_view bytes);

// Replaces this process's program with a fresh start of its own executable
// file, with `arguments` (the whole command line, the program's own path
// first). Returns only on failure: "restart {program}" over the system's
// error.
Status exec_self(const std::vector<std::string>& arguments);

}  // namespace tovik::platform
