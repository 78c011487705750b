/*
 * Starts a child program with fork and execve and follows it to its end, with optional pipes for
 * its input, its output and a report channel. start() hands back an object that owns the pid and
 * the parent's pipe ends; both line readers go through one buffered reader, each stream with its
 * own buffer. wait() reaps the child and stores its exit code. Once that code is set, no more
 * signals are sent to the pid, which the system may have given to another process by then.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/process.h"
#include "tests/support/wait.h"

namespace tovik::test {

namespace {

struct Pipe {
  platform::Fd read;
  platform::Fd write;
  Status open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno_error(errno).context("pipe2");
    read = platform::Fd(fds[0]);
    write = platform::Fd(fds[1]);
    return {};
  }
};

}  // namespace

Subprocess::~Subprocess() {
  if (pid_ > 0 && !exit_code_) terminate();
}

Subprocess::Subprocess(Subprocess&& other) noexcept { *this = std::move(other); }

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    // The pid is about to be overwritten, so a child still running here is ended first.
    if (pid_ > 0 && !exit_code_) terminate();
    // With pid -1 the moved-from object's destructor signals nothing.
    pid_ = std::exchange(other.pid_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    stdin_fd_ = std::move(other.stdin_fd_);
    stdout_fd_ = std::move(other.stdout_fd_);
    report_fd_ = std::move(other.report_fd_);
    stdout_buffer_ = std::move(other.stdout_buffer_);
    report_buffer_ = std::move(other.report_buffer_);
  }
  return *this;
}

Result<Subprocess> Subprocess::start(const std::vector<std::string>& argv, Options options) {
  if (argv.empty()) return Error("no program to start");

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env_strings = platform::environment_with(
      std::vector<std::pair<std::string, std::string>>(options.env.begin(), options.env.end()));
  std::vector<char*> envp;
  // These pointers lead into env_strings, which must stay unchanged until execve.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  Pipe in, out, report, exec_status;
  if (options.pipe_stdin) TOVIK_TRY(in.open());
  if (options.pipe_stdout) TOVIK_TRY(out.open());
  if (options.report_fd) TOVIK_TRY(report.open());
  TOVIK_TRY(exec_status.open());
  platform::Fd err_fd;
  if (!options.stderr_file.empty()) {
    err_fd = platform::Fd(::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!err_fd) return errno_error(errno).context("open " + options.stderr_file.string());
  }
  // Descriptor numbers for the child, taken before fork.
  const int in_read = in.read.get(), out_write = out.write.get(), err_write = err_fd.get();
  const int report_write = report.write.get(), status_write = exec_status.write.get();
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) return errno_error(errno).context("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid shows that case.
    if (getppid() != parent) _exit(127);
    if (in_read >= 0) dup2(in_read, 0);
    if (out_write >= 0) dup2(out_write, 1);
    if (err_write >= 0) dup2(err_write, 2);
    // dup2 clears close-on-exec on the target, so only these survive exec.
    if (report_write >= 0) {
      // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
      // cleared by hand.
      if (report_write == *options.report_fd) {
        fcntl(report_write, F_SETFD, 0);
      } else {
        dup2(report_write, *options.report_fd);
      }
    }
    execve(argp[0], argp.data(), envp.data());
    int e = errno;
    (void)!write(status_write, &e, sizeof e);
    _exit(127);
  }
  err_fd.reset();
  // The read below sees the end of the pipe only when all write ends are closed: a successful
  // execve closes the child's, this closes ours. Zero bytes therefore mean the program started; a
  // whole int is the errno of a failed execve.
  exec_status.write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_status.read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // The failed child has exited or is about to; reaping it leaves no zombie.
    waitpid(pid, nullptr, 0);
    return errno_error(child_errno).context("execute " + argv[0]);
  }

  Subprocess child;
  child.pid_ = pid;
  child.stdin_fd_ = std::move(in.write);
  child.stdout_fd_ = std::move(out.read);
  child.report_fd_ = std::move(report.read);
  return child;
}

std::optional<std::string> Subprocess::read_line(const platform::Fd& fd, std::string& buffer,
                                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Looked at before the pipe, so a buffered line is returned even with a zero timeout. With
    // "a\nb\n" buffered, this call gives "a" and keeps "b\n" for the next.
    if (size_t nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    if (!fd) return std::nullopt;
    // The time left is computed anew each round, so partial lines and interrupted calls do not
    // extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd.get(), POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Text without a final line feed stays in the buffer and is not returned.
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<std::string> Subprocess::read_stdout_line(std::chrono::milliseconds timeout) {
  return read_line(stdout_fd_, stdout_buffer_, timeout);
}

std::optional<std::string> Subprocess::read_report_line(std::chrono::milliseconds timeout) {
  return read_line(report_fd_, report_buffer_, timeout);
}

void Subprocess::close_stdin() { stdin_fd_.reset(); }

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  eventually(
      [&] {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
          // Exit code 3 gives 3; death by SIGKILL (9) gives -9.
          exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        } else if (r < 0 && errno != EINTR) {
          exit_code_ = -1;
        }
        return exit_code_.has_value();
      },
      timeout);
  return exit_code_;
}

void Subprocess::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || exit_code_) return;
  kill(pid_, SIGTERM);
  if (wait(grace)) return;
  kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this wait is there to reap the child.
  wait(std::chrono::seconds(30));
}

}  // namespace tovik::test
