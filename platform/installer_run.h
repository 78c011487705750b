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
// (by its path, so a file the installer put in its place is what starts)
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

// The running program's executable file, to be read before an installer
// may replace it: once the file is replaced, the process's own link to it
// names a deleted file.
Result<std::filesystem::path> own_program_file();

// Replaces this process's program with a fresh start of `program` (this
// program's file, as own_program_file gave it before the update), with
// `arguments` (the whole command line, the program's own path first).
// Returns only on failure: "restart {program}" over the system's error.
Status exec_self(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace tovik::platform
