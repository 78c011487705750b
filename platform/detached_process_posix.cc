#include "platform/detached_process.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process_linux.h"

extern char** environ;

namespace tovik::platform {

namespace {

struct Report {
  enum Stage : int { kSession, kFork, kStreams, kExec } stage;
  int error;
};

[[noreturn]] void fail(int fd, Report::Stage stage) {
  Report report{stage, errno};
  (void)!::write(fd, &report, sizeof(report));
  ::_exit(127);
}

// A close-on-exec copy of `fd` numbered 3 or above, so that putting
// /dev/null on 0 to 2 in the child cannot hit it; `fd` itself is closed.
int above_streams(int fd) {
  if (fd >= 3) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

// Closes every descriptor from 3 up but `keep`.
void close_all_but(int keep) {
  if (keep > 3) close_descriptors(3, static_cast<unsigned>(keep - 1));
  close_descriptors_from(static_cast<unsigned>(keep + 1));
}

// The program, in the grandchild: only async-signal-safe calls.
[[noreturn]] void run_program(int report, int null_fd, char* const* argv) {
  if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) fail(report, Report::kStreams);
  close_all_but(report);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(argv[0], argv, environ);
  fail(report, Report::kExec);
}

}  // namespace

Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  // Everything the children need is made before fork: in a program with
  // threads a child may only make async-signal-safe calls.
  std::vector<std::string> argv_text;
  argv_text.push_back(program.native());
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const int null_fd = above_streams(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd < 0) return errno_error(errno).context("open /dev/null");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(null_fd);
    return errno_error(err).context("create the start report pipe");
  }
  const int report_read = above_streams(pipe_fds[0]);
  const int report_write = above_streams(pipe_fds[1]);
  if (report_read < 0 || report_write < 0) {
    const int err = errno;
    for (int fd : {report_read, report_write, null_fd}) {
      if (fd >= 0) ::close(fd);
    }
    return errno_error(err).context("create the start report pipe");
  }

  const pid_t middle = ::fork();
  if (middle == 0) {
    ::close(report_read);
    if (::setsid() < 0) fail(report_write, Report::kSession);
    const pid_t child = ::fork();
    if (child < 0) fail(report_write, Report::kFork);
    if (child == 0) run_program(report_write, null_fd, argv.data());
    ::_exit(0);
  }
  const int fork_error = errno;
  ::close(report_write);
  ::close(null_fd);
  if (middle < 0) {
    ::close(report_read);
    return errno_error(fork_error).context("fork");
  }

  // The pipe ends once the program has started (its copy closes on exec)
  // and the first child has exited, or with a failure report.
  Report report{};
  size_t got = 0;
  while (got < sizeof(report)) {
    const ssize_t n = ::read(report_read, reinterpret_cast<char*>(&report) + got, sizeof(report) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(report_read);
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof(report)) return {};
  Error cause = errno_error(report.error);
  switch (report.stage) {
    case Report::kSession: return std::move(cause).context("setsid");
    case Report::kFork: return std::move(cause).context("fork");
    case Report::kStreams: return std::move(cause).context("redirect the standard streams to /dev/null");
    case Report::kExec: break;
  }
  return cause;
}

}  // namespace tovik::platform
