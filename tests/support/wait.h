// Waiting in tests without fixed sleeps, and asking about processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace tovik::test {

// Polls `done` every few milliseconds until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// True once no process has this id (or only its zombie remains).
bool process_gone(pid_t pid);

// A /proc file of a process that may vanish while it is read: whatever
// could be read, never an exception.
std::string read_proc_file(const std::string& path);

}  // namespace tovik::test
