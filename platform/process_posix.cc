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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/cgroup_linux.h"
#include "platform/process_linux.h"

extern char** environ;

namespace tovik::platform {

namespace {

// How long a job waits for a killed process to end before it leaves it be.
constexpr std::chrono::milliseconds kEndWait{5000};

// What a child reports back before exec: a failure (it then ends), or that
// it could not enter its cgroup (it goes on).
struct ChildReport {
  enum Stage : int { kNoCgroup, kGroup, kParentGone, kChdir, kExec } stage;
  int error;
};

void child_report(int fd, ChildReport::Stage stage) {
  ChildReport report{stage, errno};
  (void)!::write(fd, &report, sizeof(report));
}

[[noreturn]] void child_fail(int fd, ChildReport::Stage stage) {
  child_report(fd, stage);
  ::_exit(127);
}

// The guard of a job: a forked copy that only waits for the agent's end of
// its pipe to close, then kills the tool's cgroup (and removes it once it
// is empty) and the group. Only async-signal-safe calls.
[[noreturn]] void run_guard(int read_fd, int kill_fd, const char* cgroup, pid_t group) {
  ::setpgid(0, group);
  // Hold nothing of the agent's: no pipe of another job, no stream of ours
  // that a reader waits to see closed. The two descriptors it needs move to
  // 3 and 4 by way of numbers above both.
  const int high_read = ::fcntl(read_fd, F_DUPFD, 100);
  const int high_kill = kill_fd >= 0 ? ::fcntl(kill_fd, F_DUPFD, 100) : -1;
  ::dup2(high_read, 3);
  if (high_kill >= 0) ::dup2(high_kill, 4);
  for (int fd = 0; fd <= 2; ++fd) ::close(fd);
  close_descriptors_from(high_kill >= 0 ? 5 : 4);
  char c;
  while (::read(3, &c, 1) < 0 && errno == EINTR) {
  }
  if (high_kill >= 0) {
    (void)!::write(4, "1", 1);
    const timespec pause{0, 5'000'000};
    for (int i = 0; i < 400 && ::rmdir(cgroup) != 0 && errno == EBUSY; ++i) ::nanosleep(&pause, nullptr);
  }
  ::kill(-group, SIGKILL);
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
  for (const auto& [name, value] : overrides) {
    std::string var = name;
    var.append("=").append(value);
    out.push_back(std::move(var));
  }
  return out;
}

// Builds everything the child needs before fork: after fork in a program
// with threads only async-signal-safe calls are allowed.
struct ProcessStarter {
  static Result<StartedInJob> start(const ProcessLaunch& launch) {
    std::vector<std::string> argv_text;
    argv_text.push_back(launch.program.native());
    argv_text.insert(argv_text.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = environment_with(launch.environment);
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const char* program = argv_text[0].c_str();
    const char* folder = launch.working_directory.c_str();
    // Who the child is once its exec succeeds: the program (as the system
    // names it, links resolved) and the name the exec gives it, its file
    // name as given, cut to 15 bytes. Read back from the child instead,
    // they would be lost to a child that ends at once.
    std::error_code resolve_error;
    std::string image = std::filesystem::canonical(launch.program, resolve_error).native();
    if (resolve_error) image = launch.program.native();
    std::string name = launch.program.filename().native().substr(0, 15);

    std::optional<ToolCgroup> cgroup = launch.own_cgroup ? create_tool_cgroup() : std::nullopt;
    const int cgroup_procs = cgroup ? cgroup->procs.get() : -1;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      const int err = errno;
      if (cgroup) ::rmdir(cgroup->path.c_str());
      return errno_error(err).context("create the start report pipe");
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      if (cgroup) ::rmdir(cgroup->path.c_str());
      return errno_error(err).context("fork");
    }
    if (pid == 0) {
      ::close(report[0]);
      // In its own cgroup and group before anything else, so all it starts
      // is inside.
      if (cgroup_procs >= 0 && ::write(cgroup_procs, "0", 1) != 1) child_report(report[1], ChildReport::kNoCgroup);
      if (::setpgid(0, 0) != 0) child_fail(report[1], ChildReport::kGroup);
      set_parent_death_signal(SIGKILL);
      if (::getppid() != parent) child_fail(report[1], ChildReport::kParentGone);
      // The agent ignores SIGPIPE; a tool starts with the usual signals.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // Whatever a library opened without close-on-exec stays ours.
      close_descriptors_from(3, /*on_exec_only=*/true);
      if (::chdir(folder) != 0) child_fail(report[1], ChildReport::kChdir);
      ::execve(program, argv.data(), envp.data());
      child_fail(report[1], ChildReport::kExec);
    }

    ::close(report[1]);
    ::setpgid(pid, pid);  // the child does it too; whoever comes first wins
    StartedInJob started;
    started.job.group_ = pid;
    started.job.leader_ = Fd(pidfd_open(pid));
    const int open_error = errno;
    if (cgroup) {
      started.job.cgroup_path_ = cgroup->path;
      started.job.cgroup_kill_ = std::move(cgroup->kill);
    }

    std::optional<ChildReport> failure;
    bool in_cgroup = cgroup.has_value();
    for (;;) {
      ChildReport got{};
      ssize_t n;
      while ((n = ::read(report[0], &got, sizeof(got))) < 0 && errno == EINTR) {
      }
      if (n <= 0) break;
      if (got.stage == ChildReport::kNoCgroup) {
        in_cgroup = false;
      } else {
        failure = got;
      }
    }
    ::close(report[0]);
    if (cgroup && !in_cgroup) {
      // It runs outside: the group alone holds it.
      started.job.cgroup_kill_.reset();
      ::rmdir(started.job.cgroup_path_.c_str());
      started.job.cgroup_path_.clear();
    }
    if (!started.job.leader_ && !failure) {
      started.job.close();
      return errno_error(open_error).context("pidfd_open");
    }
    if (failure) {
      started.job.close();
      Error cause = errno_error(failure->error);
      switch (failure->stage) {
        case ChildReport::kNoCgroup:
        case ChildReport::kGroup:
          return std::move(cause).context(std::string(kJobAssignmentFailed));
        case ChildReport::kParentGone:
          return Error("the agent ended while starting " + launch.program.string());
        case ChildReport::kChdir:
          return std::move(cause).context("chdir " + launch.working_directory.string());
        case ChildReport::kExec:
          return std::move(cause).context("exec " + launch.program.string());
      }
    }

    started.process.pid_ = static_cast<uint32_t>(pid);
    started.process.image_ = std::move(image);
    started.process.name_ = std::move(name);
    started.process.fd_ = Fd(::fcntl(started.job.leader_.get(), F_DUPFD_CLOEXEC, 0));
    if (!started.process.fd_) {
      const int err = errno;
      started.job.close();
      return errno_error(err).context("duplicate the process handle");
    }

    int guard[2];
    if (::pipe2(guard, O_CLOEXEC) != 0) {
      const int err = errno;
      started.job.close();
      return errno_error(err).context(std::string(kJobAssignmentFailed));
    }
    const int kill_fd = started.job.cgroup_kill_.get();
    const char* cgroup_path = started.job.cgroup_path_.c_str();
    const pid_t guard_pid = ::fork();
    if (guard_pid == 0) {
      ::close(guard[1]);
      run_guard(guard[0], kill_fd, cgroup_path, pid);
    }
    ::close(guard[0]);
    started.job.guard_pipe_ = Fd(guard[1]);
    if (guard_pid < 0) {
      const int err = errno;
      started.job.close();
      return errno_error(err).context(std::string(kJobAssignmentFailed));
    }
    // Our own child: its id cannot pass to another process before we collect it.
    started.job.guard_ = Fd(pidfd_open(guard_pid));
    if (!started.job.guard_) {
      const int err = errno;
      ::kill(guard_pid, SIGKILL);
      while (::waitpid(guard_pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      started.job.close();
      return errno_error(err).context(std::string(kJobAssignmentFailed));
    }
    return started;
  }
};

Result<StartedInJob> start_in_job(const ProcessLaunch& launch) { return ProcessStarter::start(launch); }

// --- ChildProcess ---

bool ChildProcess::has_exited() const {
  if (!fd_) return true;
  siginfo_t info{};
  // WNOWAIT: look without collecting; the job collects the tool.
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd_.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return true;
  }
  return info.si_pid != 0;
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
  if (stat->name != name_) return std::optional<std::string>();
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
  if (group_ <= 0) return;
  // Everything is killed before the tool is collected: until then its id,
  // the group's id, cannot name another process's group.
  if (cgroup_kill_) (void)!::write(cgroup_kill_.get(), "1", 1);
  ::kill(-group_, SIGKILL);
  // The tool itself, also when it moved to another group.
  if (leader_) pidfd_send_signal(leader_.get(), SIGKILL);
  guard_pipe_.reset();
  const Clock::time_point deadline = Clock::now() + kEndWait;
  if (leader_) {
    collect(leader_, deadline);
  } else {
    while (::waitpid(group_, nullptr, WNOHANG) == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (guard_) collect(guard_, deadline);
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
