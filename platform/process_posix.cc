#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovik::platform {

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// What a child that could not exec reports back.
struct ChildFailure {
  enum Stage : int { kGroup, kParentGone, kChdir, kExec } stage;
  int error;
};

[[noreturn]] void child_fail(int fd, ChildFailure::Stage stage) {
  ChildFailure failure{stage, errno};
  (void)!::write(fd, &failure, sizeof(failure));
  ::_exit(127);
}

// The guard of a job: a forked copy that only waits for the agent's end of
// its pipe to close, then kills the group. Only async-signal-safe calls.
[[noreturn]] void run_guard(int read_fd, pid_t group) {
  ::setpgid(0, group);
  if (read_fd != 3) ::dup2(read_fd, 3);
  // Hold nothing of the agent's: no pipe of another job, no stream of ours
  // that a reader waits to see closed.
  ::close_range(0, 2, 0);
  ::close_range(4, ~0U, 0);
  char c;
  while (::read(3, &c, 1) < 0 && errno == EINTR) {
  }
  ::kill(-group, SIGKILL);
  ::_exit(0);
}

}  // namespace

// Builds everything the child needs before fork: after fork in a program
// with threads only async-signal-safe calls are allowed.
struct ProcessStarter {
  static Result<StartedInJob> start(const ProcessLaunch& launch) {
    std::vector<std::string> argv_text;
    argv_text.push_back(launch.program.native());
    argv_text.insert(argv_text.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::set<std::string> replaced;
    for (const auto& [name, value] : launch.environment) replaced.insert(name);
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
      std::string_view var(*e);
      if (!replaced.contains(std::string(var.substr(0, var.find('='))))) env_text.emplace_back(var);
    }
    for (const auto& [name, value] : launch.environment) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const char* program = argv_text[0].c_str();
    const char* folder = launch.working_directory.c_str();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno_error(errno).context("create the start report pipe");
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      return errno_error(err).context("fork");
    }
    if (pid == 0) {
      ::close(report[0]);
      // In its own group before anything else, so all it starts is inside.
      if (::setpgid(0, 0) != 0) child_fail(report[1], ChildFailure::kGroup);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) child_fail(report[1], ChildFailure::kParentGone);
      // The agent ignores SIGPIPE; a tool starts with the usual signals.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // Whatever a library opened without close-on-exec stays ours.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      if (::chdir(folder) != 0) child_fail(report[1], ChildFailure::kChdir);
      ::execve(program, argv.data(), envp.data());
      child_fail(report[1], ChildFailure::kExec);
    }

    ::close(report[1]);
    ::setpgid(pid, pid);  // the child does it too; whoever comes first wins
    StartedInJob started;
    started.job.group_ = pid;
    started.job.leader_fd_ = pidfd_open(pid);
    const int open_error = errno;

    ChildFailure failure{};
    ssize_t n;
    while ((n = ::read(report[0], &failure, sizeof(failure))) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n > 0 || started.job.leader_fd_ < 0) {
      started.job.close();
      if (started.job.leader_fd_ < 0 && n <= 0) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return errno_error(open_error).context("pidfd_open");
      }
      Error cause = errno_error(failure.error);
      switch (failure.stage) {
        case ChildFailure::kGroup:
          return std::move(cause).context("AssignProcessToJobObject failed");
        case ChildFailure::kParentGone:
          return Error("the agent ended while starting " + launch.program.string());
        case ChildFailure::kChdir:
          return std::move(cause).context("chdir " + launch.working_directory.string());
        case ChildFailure::kExec:
          return std::move(cause).context("exec " + launch.program.string());
      }
    }

    started.process.pid_ = static_cast<uint32_t>(pid);
    started.process.fd_ = ::fcntl(started.job.leader_fd_, F_DUPFD_CLOEXEC, 0);
    if (started.process.fd_ < 0) {
      const int err = errno;
      started.job.close();
      return errno_error(err).context("duplicate the process handle");
    }

    int guard[2];
    if (::pipe2(guard, O_CLOEXEC) != 0) {
      const int err = errno;
      started.job.close();
      return errno_error(err).context("AssignProcessToJobObject failed");
    }
    const pid_t guard_pid = ::fork();
    if (guard_pid == 0) {
      ::close(guard[1]);
      run_guard(guard[0], pid);
    }
    ::close(guard[0]);
    if (guard_pid < 0) {
      const int err = errno;
      ::close(guard[1]);
      started.job.close();
      return errno_error(err).context("AssignProcessToJobObject failed");
    }
    started.job.guard_pid_ = guard_pid;
    started.job.guard_pipe_ = guard[1];
    return started;
  }
};

Result<StartedInJob> start_in_job(const ProcessLaunch& launch) { return ProcessStarter::start(launch); }

// --- ChildProcess ---

ChildProcess::~ChildProcess() { close(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), fd_(other.fd_) { other.fd_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    close();
    pid_ = other.pid_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void ChildProcess::close() { close_fd(fd_); }

bool ChildProcess::has_exited() const {
  if (fd_ < 0) return true;
  siginfo_t info{};
  // WNOWAIT: look without collecting; the job collects the tool.
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return true;
  }
  return info.si_pid != 0;
}

// --- Job ---

Job::~Job() { close(); }

Job::Job(Job&& other) noexcept
    : group_(other.group_), leader_fd_(other.leader_fd_), guard_pid_(other.guard_pid_), guard_pipe_(other.guard_pipe_) {
  other.group_ = -1;
  other.leader_fd_ = -1;
  other.guard_pid_ = -1;
  other.guard_pipe_ = -1;
}

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    close();
    std::swap(group_, other.group_);
    std::swap(leader_fd_, other.leader_fd_);
    std::swap(guard_pid_, other.guard_pid_);
    std::swap(guard_pipe_, other.guard_pipe_);
  }
  return *this;
}

void Job::close() {
  if (group_ <= 0) return;
  // The tool is not collected before the group is killed: until then its
  // id, the group's id, cannot name another process's group.
  ::kill(-group_, SIGKILL);
  close_fd(guard_pipe_);
  if (leader_fd_ >= 0) {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(leader_fd_), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    close_fd(leader_fd_);
  } else {
    while (::waitpid(group_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (guard_pid_ > 0) {
    while (::waitpid(guard_pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    guard_pid_ = -1;
  }
  group_ = -1;
}

// --- queries ---

bool process_is_running(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;  // gone, or another user's
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%u/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof(buffer) - 1);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view text(buffer, static_cast<size_t>(n));
  const size_t paren = text.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= text.size()) return false;
  const char state = text[paren + 2];
  return state != 'Z' && state != 'X';
}

OpenedProcess::~OpenedProcess() { close_fd(fd_); }

OpenedProcess::OpenedProcess(OpenedProcess&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

OpenedProcess& OpenedProcess::operator=(OpenedProcess&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<OpenedProcess> OpenedProcess::open(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return errno_error(ESRCH);
  OpenedProcess process;
  process.fd_ = pidfd_open(static_cast<pid_t>(pid));
  // A pidfd is always close-on-exec.
  if (process.fd_ < 0) return errno_error(errno);
  return process;
}

Status OpenedProcess::terminate() {
  if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) != 0) return errno_error(errno);
  return {};
}

bool image_paths_equal(std::string_view a, std::string_view b) { return a == b; }

Result<std::string> process_image_path(uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) {
      const int err = errno == ENOENT ? ESRCH : errno;
      return errno_error(err).context("read " + link);
    }
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace tovik::platform
