// Starting tools inside a kill-on-close job, and asking about processes.
//
// Windows: CreateProcess, then a job object with only
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE; the system closes the job's handle
// when the agent ends however it ends, which kills the tool and everything
// it started.
// POSIX: fork/exec with the child in a process group of its own, entered in
// the child before exec. Each job has a guard: a tiny forked process that
// is the tool's parent and the subreaper of everything below it, so a
// process that leaves the tool's group or session (setsid, a daemon's
// double fork) still comes to the guard when its parent ends, never to the
// system. The guard sits in a group of its own and blocks every signal it
// can, so a tool that tidies its workers with `kill 0` does not reach it;
// it waits on a pipe whose write end only the agent holds. Closing the job,
// or the agent's death however it dies (nothing closes a job then), ends
// that pipe: the guard kills the tool's cgroup, the tool's group, the tool
// and, round by round, every process that comes to it, collects them all
// and ends. The tool gets PR_SET_PDEATHSIG for the guard. Where this
// process may create cgroups (cgroup v2 with cgroup.kill, its own cgroup
// writable: as root, or in a subtree delegated to the user), the tool also
// enters a cgroup of its own before exec, which closing the job kills
// whole. What neither can end: a process stuck in the kernel past the
// guard's 5 seconds.
// process_posix.cc holds the fork/exec and job logic; what only Linux has
// (pidfds, /proc, the parent-death signal, the subreaper, signalfd,
// execveat, close_range, cgroups) is in process_linux.cc and
// cgroup_linux.cc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"
#include "platform/file_tree.h"

namespace tovik::platform {

struct ProcessLaunch {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program's own name
  std::filesystem::path working_directory;
  // Set on top of this process's environment, replacing variables of the
  // same name.
  std::vector<std::pair<std::string, std::string>> environment;
  // Whether the job may use a cgroup of its own where the system allows
  // one; tests turn it off to see the process group and the guard alone at
  // work.
  bool own_cgroup = true;
  // When set, the program started is this file, whatever `program` names
  // by then (`program` still gives the started program its name and its
  // first argument). It must stay open until start_in_job returns. POSIX:
  // execveat of the descriptor; a script cannot be run this way (its
  // interpreter would need the descriptor), and fails as a missing file.
  const OpenedFile* executable = nullptr;
};

// This process's environment with `overrides` set on top (a variable of the
// same name replaced), as "NAME=value" texts: what a started program gets.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides);

// A started child. Move-only; keeps a handle (a pidfd) that stays valid
// however long the process has been gone, so its id is never confused with
// a later process's.
class ChildProcess {
 public:
  uint32_t pid() const { return pid_; }
  bool has_exited() const;
  // The handle to wait on: it becomes ready when the process exits.
  intptr_t wait_handle() const { return fd_.get(); }

  // The program the child runs, for telling whether the process at the
  // other end of a pipe runs the program that was started. While the child
  // runs: the system's answer (POSIX: /proc/<pid>/exe). Once it has exited
  // but is not yet collected (so its id is still its own), its program can
  // no longer be read; then it is the program it was started with, as long
  // as it has not started another program since (POSIX: its name, which
  // every exec sets and a zombie still shows, is still the one its start
  // gave it). None: it exited after starting another program. Errors: ESRCH
  // once it has been collected.
  Result<std::optional<std::string>> image_path() const;

  void close() { fd_.reset(); }

 private:
  friend struct ProcessStarter;
  uint32_t pid_ = 0;
  Fd fd_;                        // pidfd
  std::string image_;            // the program started, links resolved
  std::string name_;             // the name that start gave it
  std::string descriptor_name_;  // its name where a start from a descriptor names it so
};

// The job of one tool. Closing it (also by destruction) kills every process
// in it and returns once the guard has collected them all. It never waits
// for ever: a process that does not end within a few seconds of its SIGKILL
// (stuck in the kernel) is left uncollected. Not thread-safe: one owner.
class Job {
 public:
  Job() = default;
  ~Job();
  Job(Job&& other) noexcept;
  Job& operator=(Job&& other) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  bool is_open() const { return static_cast<bool>(guard_); }
  // Whether the tool's processes are held by a cgroup of their own.
  bool has_own_cgroup() const { return !cgroup_path_.empty(); }
  void close();

 private:
  friend struct ProcessStarter;
  int group_ = -1;           // the tool's process group (its pid)
  Fd leader_;                // pidfd of the tool, to kill it and see it end
  Fd guard_;                 // pidfd of the guard, the tool's parent
  Fd guard_pipe_;            // write end; the guard acts when it closes
  std::string cgroup_path_;  // the tool's own cgroup, when it has one
  Fd cgroup_kill_;           // its cgroup.kill
};

// The failure of a child that cannot enter its job.
inline constexpr std::string_view kJobAssignmentFailed = "AssignProcessToJobObject failed";

struct StartedInJob {
  ChildProcess process;
  Job job;
};

// Starts the program with the arguments, working folder and environment,
// inside a new job. Failures: the system's error of the start, under the
// step that failed (an exec failure in the child is reported back through a
// close-on-exec pipe, as "exec {program}: ..." or "chdir {folder}: ..."),
// or "AssignProcessToJobObject failed" when the child cannot enter its
// group.
Result<StartedInJob> start_in_job(const ProcessLaunch& launch);

// Whether a process with this id runs and may be queried by us: a process
// of another user, or one that has exited (a zombie included), does not.
bool process_is_running(uint32_t pid);

// A process opened by its id for ending it: OpenProcess(PROCESS_TERMINATE)
// and TerminateProcess with exit code 1 on Windows. POSIX: a pidfd, so the
// id cannot pass to another process while it is held, and SIGKILL, which
// no process can catch or ignore (its exit is a signal, not code 1).
// Move-only; closed by its destructor.
class OpenedProcess {
 public:
  // Fails with the system's error: ESRCH when no such process exists.
  static Result<OpenedProcess> open(uint32_t pid);
  // Fails with the system's error (EPERM for another user's process).
  Status terminate();

 private:
  Fd fd_;
};

// Whether two program paths name the same program. Windows: equal under
// ASCII case folding. POSIX: equal bytes, since file names are
// case-sensitive and two names that differ in case are two files.
bool image_paths_equal(std::string_view a, std::string_view b);

// The full path of the program the process runs. The error's code tells
// a process that does not exist, or has exited (ESRCH), from one that may
// not be read.
Result<std::string> process_image_path(uint32_t pid);

}  // namespace tovik::platform
