#include "platform/process.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/cgroup_linux.h"
#include "platform/process_linux.h"

extern char** environ;

namespace tovik::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a job waits for a killed process to end before it leaves it be.
constexpr std::chrono::milliseconds kEndWait{5000};

// What the guard and the tool report back before the tool's exec: the
// tool's id once the guard has started it, a failure (the one who failed
// then ends), or that the tool could not enter its cgroup (it goes on).
struct ChildReport {
  enum Stage : int { kStarted, kNoCgroup, kGroup, kParentGone, kChdir, kExec, kFork } stage;
  int error;
  pid_t pid;
};

void child_report(int fd, ChildReport::Stage stage, pid_t pid = 0) {
  ChildReport report{stage, errno, pid};
  (void)!::write(fd, &report, sizeof(report));
}

[[noreturn]] void child_fail(int fd, ChildReport::Stage stage) {
  child_report(fd, stage);
  ::_exit(127);
}

// Everything the forked processes need, made before the first fork: after
// fork in a program with threads only async-signal-safe calls are allowed.
struct StartPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* folder;
  int exec_fd;       // the opened program, or -1 to exec `program` by path
  int cgroup_procs;  // the tool's cgroup.procs, or -1
  int cgroup_kill;   // its cgroup.kill, or -1
  const char* cgroup_path;
  int report;      // write end of the report pipe
  int guard_pipe;  // read end of the pipe whose write end only the agent has
};

// The tool, in the guard's child: in its own cgroup and group before
// anything else, so all it starts is inside, then the program.
[[noreturn]] void run_tool(const StartPlan& plan, pid_t guard) {
  if (plan.cgroup_procs >= 0 && ::write(plan.cgroup_procs, "0", 1) != 1)
    child_report(plan.report, ChildReport::kNoCgroup);
  if (::setpgid(0, 0) != 0) child_fail(plan.report, ChildReport::kGroup);
  set_parent_death_signal(SIGKILL);
  if (::getppid() != guard) child_fail(plan.report, ChildReport::kParentGone);
  // The agent ignores SIGPIPE and the guard blocks every signal; a tool
  // starts with the usual signals.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Whatever a library opened without close-on-exec stays ours.
  close_descriptors_from(3, /*on_exec_only=*/true);
  if (::chdir(plan.folder) != 0) child_fail(plan.report, ChildReport::kChdir);
  if (plan.exec_fd >= 0) {
    // The very file that was checked, whatever its name leads to by now.
    exec_opened_file(plan.exec_fd, plan.argv, plan.envp);
  } else {
    ::execve(plan.program, plan.argv, plan.envp);
  }
  child_fail(plan.report, ChildReport::kExec);
}

int64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Collects exited children other than the tool. The tool stays until the
// job ends: while it is ours and uncollected, its id and its group's id
// name nobody else. (A child found after the exited tool waits with it.)
void collect_others(pid_t tool) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0 || info.si_pid == tool) return;
    ::waitid(P_PID, static_cast<id_t>(info.si_pid), &info, WEXITED | WNOHANG);
  }
}

// The guard of a job: the tool's parent, and the subreaper of everything
// the tool starts, so a process that leaves the tool's group or session, or
// whose parent ends, comes to it instead of to the system. It blocks every
// signal it can and sits in a group of its own, so nothing the tool does to
// its group or to its workers reaches it. It waits for the agent's end of
// its pipe to close (the job closed, or the agent dead however it died),
// then kills the tool's cgroup, the tool's group, the tool and, round by
// round, every process that still comes to it, collects them all, removes
// the emptied cgroup and ends. Only async-signal-safe calls.
[[noreturn]] void run_guard(const StartPlan& plan) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::setpgid(0, 0);
  if (!become_subreaper()) child_fail(plan.report, ChildReport::kGroup);
  sigset_t child_exits;
  sigemptyset(&child_exits);
  sigaddset(&child_exits, SIGCHLD);
  const int signals = open_signal_fd(child_exits);
  if (signals < 0) child_fail(plan.report, ChildReport::kFork);
  const pid_t guard = ::getpid();
  const pid_t tool = ::_Fork();
  if (tool < 0) child_fail(plan.report, ChildReport::kFork);
  if (tool == 0) run_tool(plan, guard);
  child_report(plan.report, ChildReport::kStarted, tool);

  // Hold nothing of the agent's: no pipe of another job, no stream of ours
  // that a reader waits to see closed (the report pipe included). What it
  // needs moves to 3, 4 and 5 by way of numbers above them all.
  const int high_pipe = ::fcntl(plan.guard_pipe, F_DUPFD, 100);
  const int high_signals = ::fcntl(signals, F_DUPFD, 100);
  const int high_kill = plan.cgroup_kill >= 0 ? ::fcntl(plan.cgroup_kill, F_DUPFD, 100) : -1;
  ::dup2(high_pipe, 3);
  ::dup2(high_signals, 5);
  if (high_kill >= 0) {
    ::dup2(high_kill, 4);
  } else {
    ::close(4);
  }
  for (int fd = 0; fd <= 2; ++fd) ::close(fd);
  close_descriptors_from(6);
  constexpr int kPipe = 3, kKill = 4, kSignals = 5;

  for (;;) {
    pollfd fds[2] = {{kPipe, POLLIN, 0}, {kSignals, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents != 0) break;
    drain_signals(kSignals);
    collect_others(tool);
  }

  if (high_kill >= 0) (void)!::write(kKill, "1", 1);
  ::kill(-tool, SIGKILL);
  ::kill(tool, SIGKILL);
  const int64_t deadline = monotonic_ms() + 5000;
  for (;;) {
    const bool listed = kill_own_children();
    pid_t collected;
    while ((collected = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (collected < 0 && errno == ECHILD) break;  // none is left
    if (!listed || monotonic_ms() >= deadline) break;
    // The next one to end, or one that came to us meanwhile.
    pollfd exits{kSignals, POLLIN, 0};
    ::poll(&exits, 1, 10);
    drain_signals(kSignals);
  }
  if (high_kill >= 0) {
    const timespec pause{0, 5'000'000};
    for (int i = 0; i < 400 && ::rmdir(plan.cgroup_path) != 0 && errno == EBUSY; ++i) ::nanosleep(&pause, nullptr);
  }
  ::_exit(0);
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::set<std::string_view> replaced;
  for (const auto& [name, value] : overrides) replaced.insert(name);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view var(*e);
    if (!replaced.contains(var.substr(0, var.find('=')))) out.emplace_back(var);
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

// Builds everything the guard and the tool need before fork.
struct ProcessStarter {
  static Result<StartedInJob> start(const ProcessLaunch& launch) {
    std::vector<std::string> argv_text;
    argv_text.push_back(launch.program.native());
    argv_text.insert(argv_text.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = environment_with(launch.environment);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int exec_fd = launch.executable ? launch.executable->fd_.get() : -1;
    // Who the tool is once its exec succeeds: the program (as the system
    // names it, links resolved) and the name the exec gives it, its file
    // name cut to 15 bytes; run from a descriptor, older systems name it
    // after the descriptor's number instead. Read back from the tool
    // instead, they would be lost to a tool that ends at once.
    std::error_code resolve_error;
    std::string image = std::filesystem::canonical(launch.program, resolve_error).native();
    if (resolve_error) image = launch.program.native();
    const std::filesystem::path named = exec_fd >= 0 ? std::filesystem::path(image) : launch.program;
    std::string name = named.filename().native().substr(0, 15);
    std::string descriptor_name = exec_fd >= 0 ? std::to_string(exec_fd) : std::string();

    std::optional<ToolCgroup> cgroup = launch.own_cgroup ? create_tool_cgroup() : std::nullopt;
    const auto drop_cgroup = [&] {
      if (cgroup) ::rmdir(cgroup->path.c_str());
    };

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      const int err = errno;
      drop_cgroup();
      return errno_error(err).context("create the start report pipe");
    }
    int guard_pipe[2];
    if (::pipe2(guard_pipe, O_CLOEXEC) != 0) {
      const int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      drop_cgroup();
      return errno_error(err).context(std::string(kJobAssignmentFailed));
    }
    const StartPlan plan{.program = argv_text[0].c_str(),
                         .argv = argv.data(),
                         .envp = envp.data(),
                         .folder = launch.working_directory.c_str(),
                         .exec_fd = exec_fd,
                         .cgroup_procs = cgroup ? cgroup->procs.get() : -1,
                         .cgroup_kill = cgroup ? cgroup->kill.get() : -1,
                         .cgroup_path = cgroup ? cgroup->path.c_str() : "",
                         .report = report[1],
                         .guard_pipe = guard_pipe[0]};
    const pid_t guard_pid = ::fork();
    if (guard_pid == 0) {
      ::close(report[0]);
      ::close(guard_pipe[1]);
      run_guard(plan);
    }
    ::close(report[1]);
    ::close(guard_pipe[0]);
    StartedInJob started;
    started.job.guard_pipe_ = Fd(guard_pipe[1]);
    if (guard_pid < 0) {
      const int err = errno;
      ::close(report[0]);
      drop_cgroup();
      return errno_error(err).context("fork");
    }
    // Our own child: its id cannot pass to another process before we
    // collect it.
    started.job.guard_ = Fd(pidfd_open(guard_pid));
    if (!started.job.guard_) {
      const int err = errno;
      ::close(report[0]);
      ::kill(guard_pid, SIGKILL);
      while (::waitpid(guard_pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      drop_cgroup();
      return errno_error(err).context(std::string(kJobAssignmentFailed));
    }
    if (cgroup) {
      started.job.cgroup_path_ = cgroup->path;
      started.job.cgroup_kill_ = std::move(cgroup->kill);
    }

    // Until the tool's exec, or until the guard or the tool fails.
    pid_t pid = 0;
    std::optional<ChildReport> failure;
    bool in_cgroup = cgroup.has_value();
    for (;;) {
      ChildReport got{};
      ssize_t n;
      while ((n = ::read(report[0], &got, sizeof(got))) < 0 && errno == EINTR) {
      }
      if (n <= 0) break;
      if (got.stage == ChildReport::kStarted) {
        pid = got.pid;
      } else if (got.stage == ChildReport::kNoCgroup) {
        in_cgroup = false;
      } else {
        failure = got;
      }
    }
    ::close(report[0]);
    if (cgroup && !in_cgroup) {
      // It runs outside: the group and the guard alone hold it.
      started.job.cgroup_kill_.reset();
      ::rmdir(started.job.cgroup_path_.c_str());
      started.job.cgroup_path_.clear();
    }
    if (pid > 0) {
      // The guard's child, which it collects only once the job ends: its id
      // names it until then.
      started.job.group_ = pid;
      started.job.leader_ = Fd(pidfd_open(pid));
    }
    const int open_error = errno;
    if (!failure && pid <= 0) {
      started.job.close();
      return Error("the job's guard ended before the program started: " + launch.program.string());
    }
    if (!failure && !started.job.leader_) {
      started.job.close();
      return errno_error(open_error).context("pidfd_open");
    }
    if (failure) {
      started.job.close();
      Error cause = errno_error(failure->error);
      switch (failure->stage) {
        case ChildReport::kStarted:
        case ChildReport::kNoCgroup:
        case ChildReport::kGroup: return std::move(cause).context(std::string(kJobAssignmentFailed));
        case ChildReport::kFork: return std::move(cause).context("fork");
        case ChildReport::kParentGone: return Error("the job's guard ended while starting " + launch.program.string());
        case ChildReport::kChdir: return std::move(cause).context("chdir " + launch.working_directory.string());
        case ChildReport::kExec: return std::move(cause).context("exec " + launch.program.string());
      }
    }

    started.process.pid_ = static_cast<uint32_t>(pid);
    started.process.image_ = std::move(image);
    started.process.name_ = std::move(name);
    started.process.descriptor_name_ = std::move(descriptor_name);
    started.process.fd_ = Fd(::fcntl(started.job.leader_.get(), F_DUPFD_CLOEXEC, 0));
    if (!started.process.fd_) {
      const int err = errno;
      started.job.close();
      return errno_error(err).context("duplicate the process handle");
    }
    return started;
  }
};

Result<StartedInJob> start_in_job(const ProcessLaunch& launch) { return ProcessStarter::start(launch); }

// --- ChildProcess ---

bool ChildProcess::has_exited() const {
  if (!fd_) return true;
  // Readable once it has exited, also uncollected: its parent is the job's
  // guard, which collects it when the job ends.
  pollfd p{fd_.get(), POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n != 0;
}

Result<std::optional<std::string>> ChildProcess::image_path() const {
  auto live = process_image_path(pid_);
  if (live) return std::optional<std::string>(std::move(*live));
  if (!live.error().has_code(std::errc::no_such_process) || !fd_) return std::move(live).error();
  // Its program went with its memory: it is exiting, or has exited.
  if (!wait_for_exit(fd_.get(), Clock::now() + std::chrono::seconds(1))) return std::move(live).error();
  auto stat = read_stat(pid_);
  if (!stat) return std::move(live).error();  // collected meanwhile
  // Every exec renames the process after the file it runs.
  if (stat->name != name_ && (descriptor_name_.empty() || stat->name != descriptor_name_)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(image_);
}

// --- Job ---

Job::~Job() { close(); }

Job::Job(Job&& other) noexcept
    : group_(std::exchange(other.group_, -1)),
      leader_(std::move(other.leader_)),
      guard_(std::move(other.guard_)),
      guard_pipe_(std::move(other.guard_pipe_)),
      cgroup_path_(std::exchange(other.cgroup_path_, {})),
      cgroup_kill_(std::move(other.cgroup_kill_)) {}

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    close();
    group_ = std::exchange(other.group_, -1);
    leader_ = std::move(other.leader_);
    guard_ = std::move(other.guard_);
    guard_pipe_ = std::move(other.guard_pipe_);
    cgroup_path_ = std::exchange(other.cgroup_path_, {});
    cgroup_kill_ = std::move(other.cgroup_kill_);
  }
  return *this;
}

void Job::close() {
  if (!guard_) return;
  // Everything is killed before the guard collects the tool: until then its
  // id, the group's id, cannot name another process's group. A guard that
  // was killed from outside may have left the tool to be collected by
  // others, and then the group is left alone.
  if (cgroup_kill_) (void)!::write(cgroup_kill_.get(), "1", 1);
  const bool guard_lives = !wait_for_exit(guard_.get(), Clock::now());
  if (group_ > 0 && guard_lives) ::kill(-group_, SIGKILL);
  // The tool itself, also when it moved to another group.
  if (leader_) pidfd_send_signal(leader_.get(), SIGKILL);
  // The guard ends whatever else the tool started, collects it all and ends.
  guard_pipe_.reset();
  const Clock::time_point deadline = Clock::now() + kEndWait;
  if (leader_) wait_for_exit(leader_.get(), deadline);
  collect(guard_, deadline);
  if (!cgroup_path_.empty()) remove_cgroup(cgroup_path_, deadline);
  leader_.reset();
  guard_.reset();
  cgroup_kill_.reset();
  cgroup_path_.clear();
  group_ = -1;
}

// --- queries ---

bool process_is_running(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;  // gone, or another user's
  const std::optional<ProcessStat> stat = read_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

Result<OpenedProcess> OpenedProcess::open(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return errno_error(ESRCH);
  OpenedProcess process;
  // A pidfd is always close-on-exec.
  process.fd_ = Fd(pidfd_open(static_cast<pid_t>(pid)));
  if (!process.fd_) return errno_error(errno);
  return process;
}

Status OpenedProcess::terminate() {
  if (pidfd_send_signal(fd_.get(), SIGKILL) != 0) return errno_error(errno);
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
