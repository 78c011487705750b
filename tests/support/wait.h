// Waiting in tests without fixed sleeps, and asking about processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tovik::test {

// Polls `done` every few milliseconds until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// True once no process has this id (or only its zombie remains).
bool process_gone(pid_t pid);

// Waits for a file holding a process id, as the helpers write it (whole,
// by a rename), and reads it; -1 (and a test failure) when none came within
// `timeout`.
pid_t read_pid_file(const std::filesystem::path& file, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The processes whose executable lies under `folder`.
std::vector<pid_t> programs_running_from(const std::filesystem::path& folder);

// A /proc file of a process that may vanish while it is read: whatever
// could be read, never an exception.
std::string read_proc_file(const std::string& path);

}  // namespace tovik::test
