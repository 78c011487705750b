// Linux facilities behind the process and job code (process_posix.cc):
// pidfds, /proc, the parent-death signal, the subreaper, signalfd, execveat
// and close_range. A Windows build
// has handles and job objects instead; another POSIX system would need its
// own file beside this one. Never included above platform/.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <csignal>

#include <sys/types.h>

#include "platform/fd.h"

namespace tovik::platform {

using Clock = std::chrono::steady_clock;

// A pidfd of the process (-1 and errno on failure).
int pidfd_open(pid_t pid);
int pidfd_send_signal(int fd, int signal);

// Whether the process behind the pidfd exits before the deadline; it is
// not collected.
bool wait_for_exit(int pidfd, Clock::time_point deadline);

// Collects our child behind the pidfd once it has exited, waiting until the
// deadline at most; false when it still runs then.
bool collect(const Fd& pidfd, Clock::time_point deadline);

// The process's state letter and name from /proc/<pid>/stat; both stay
// readable for a zombie.
struct ProcessStat {
  char state = 0;
  std::string name;
};
std::optional<ProcessStat> read_stat(uint32_t pid);

// The signal the calling process gets when the thread that forked it ends
// (PR_SET_PDEATHSIG). Async-signal-safe: called in a forked child.
void set_parent_death_signal(int signal);

// Closes every descriptor from `first` on; with `on_exec_only`, marks them
// close-on-exec instead. Async-signal-safe.
void close_descriptors_from(unsigned first, bool on_exec_only = false);
// Closes the descriptors from `first` to `last`, both included.
// Async-signal-safe.
void close_descriptors(unsigned first, unsigned last);

// Makes the calling process the subreaper of its descendants
// (PR_SET_CHILD_SUBREAPER); false on failure. Async-signal-safe.
bool become_subreaper();

// A non-blocking, close-on-exec descriptor that reads the `signals` (which
// the caller blocks); -1 on failure. Async-signal-safe.
int open_signal_fd(const sigset_t& signals);

// Reads away whatever `open_signal_fd`'s descriptor holds. Async-signal-safe.
void drain_signals(int signal_fd);

// Kills every child of this process, as /proc lists them; false when the
// list cannot be read. Async-signal-safe.
bool kill_own_children();

// Runs the opened file itself (execveat), whatever its name leads to by
// now; returns only on failure. Async-signal-safe.
void exec_opened_file(int fd, char* const* argv, char* const* envp);

}  // namespace tovik::platform
