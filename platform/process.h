// Starting tools inside a kill-on-close job, and asking about processes.
//
// Windows: CreateProcess, then a job object with only
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE; the system closes the job's handle
// when the agent ends however it ends, which kills the tool and everything
// it started.
// POSIX: fork/exec with the child in a process group of its own, entered in
// the child before exec so that nothing it starts can be outside it. Closing
// the job kills the group. Since nothing closes a group when the agent dies,
// each job also has a guard: a tiny forked process in the tool's group that
// waits on a pipe only the agent holds, and kills the group when that pipe
// ends; the tool itself also gets PR_SET_PDEATHSIG. A process that leaves
// the group on purpose (setsid, setpgid) is out of reach: there is no
// cgroup here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tovik::platform {

struct ProcessLaunch {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program's own name
  std::filesystem::path working_directory;
  // Set on top of this process's environment, replacing variables of the
  // same name.
  std::vector<std::pair<std::string, std::string>> environment;
};

// A started child. Move-only; keeps a handle (a pidfd) that stays valid
// however long the process has been gone, so its id is never confused with
// a later process's.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  uint32_t pid() const { return pid_; }
  bool has_exited() const;
  // The handle to wait on: it becomes ready when the process exits.
  intptr_t wait_handle() const { return fd_; }
  void close();

 private:
  friend struct ProcessStarter;
  uint32_t pid_ = 0;
  int fd_ = -1;
};

// The job of one tool. Closing it (also by destruction) kills every process
// in it, then collects the tool's exit. Not thread-safe: one owner.
class Job {
 public:
  Job() = default;
  ~Job();
  Job(Job&& other) noexcept;
  Job& operator=(Job&& other) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  bool is_open() const { return group_ > 0; }
  void close();

 private:
  friend struct ProcessStarter;
  int group_ = -1;      // the tool's process group (its pid)
  int leader_fd_ = -1;  // pidfd of the tool, to collect it
  int guard_pid_ = -1;
  int guard_pipe_ = -1;  // write end; the guard acts when it closes
};

struct StartedInJob {
  ChildProcess process;
  Job job;
};

// Starts the program with the arguments, working folder and environment,
// inside a new job. Failures: the system's error of the start (an exec
// failure in the child is reported back through a close-on-exec pipe, as
// "exec {program}: ..." or "chdir {folder}: ..."), or
// "AssignProcessToJobObject failed" when the child cannot enter its group.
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
  OpenedProcess() = default;
  ~OpenedProcess();
  OpenedProcess(OpenedProcess&& other) noexcept;
  OpenedProcess& operator=(OpenedProcess&& other) noexcept;
  OpenedProcess(const OpenedProcess&) = delete;
  OpenedProcess& operator=(const OpenedProcess&) = delete;

  // Fails with the system's error: ESRCH when no such process exists.
  static Result<OpenedProcess> open(uint32_t pid);
  // Fails with the system's error (EPERM for another user's process).
  Status terminate();

 private:
  int fd_ = -1;
};

// Whether two program paths name the same program. Windows: equal under
// ASCII case folding. POSIX: equal bytes, since file names are
// case-sensitive and two names that differ in case are two files.
bool image_paths_equal(std::string_view a, std::string_view b);

// The full path of the program the process runs. The error's code tells
// a process that does not exist (ESRCH) from one that may not be read.
Result<std::string> process_image_path(uint32_t pid);

}  // namespace tovik::platform
