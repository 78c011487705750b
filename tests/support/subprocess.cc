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

extern char** environ;

namespace tovik::test {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1;
  int write = -1;
  Status open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno_error(errno).context("pipe2");
    read = fds[0];
    write = fds[1];
    return {};
  }
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

}  // namespace

Subprocess::~Subprocess() {
  if (pid_ > 0 && !exit_code_) terminate();
  close_fds();
}

Subprocess::Subprocess(Subprocess&& other) noexcept { *this = std::move(other); }

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !exit_code_) terminate();
    close_fds();
    pid_ = std::exchange(other.pid_, -1);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    report_fd_ = std::exchange(other.report_fd_, -1);
    stdout_buffer_ = std::move(other.stdout_buffer_);
    report_buffer_ = std::move(other.report_buffer_);
  }
  return *this;
}

void Subprocess::close_fds() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(report_fd_);
}

Result<Subprocess> Subprocess::start(const std::vector<std::string>& argv, Options options) {
  if (argv.empty()) return Error("no program to start");

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed.
  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env_map.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (auto& [k, v] : options.env) env_map[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env_map) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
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
  int err_fd = -1;
  if (!options.stderr_file.empty()) {
    err_fd = ::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err_fd < 0) return errno_error(errno).context("open " + options.stderr_file.string());
  }
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close_fd(err_fd);
    return errno_error(e).context("fork");
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (in.read >= 0) dup2(in.read, 0);
    if (out.write >= 0) dup2(out.write, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    // dup2 clears close-on-exec on the target, so only these survive exec.
    if (report.write >= 0) {
      if (report.write == *options.report_fd) {
        fcntl(report.write, F_SETFD, 0);
      } else {
        dup2(report.write, *options.report_fd);
      }
    }
    execve(argp[0], argp.data(), envp.data());
    int e = errno;
    (void)!write(exec_status.write, &e, sizeof e);
    _exit(127);
  }
  close_fd(err_fd);
  close_fd(exec_status.write);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_status.read, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    waitpid(pid, nullptr, 0);
    return errno_error(child_errno).context("execute " + argv[0]);
  }

  Subprocess child;
  child.pid_ = pid;
  child.stdin_fd_ = std::exchange(in.write, -1);
  child.stdout_fd_ = std::exchange(out.read, -1);
  child.report_fd_ = std::exchange(report.read, -1);
  return child;
}

std::optional<std::string> Subprocess::read_line(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (size_t nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    if (fd < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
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

void Subprocess::close_stdin() { close_fd(stdin_fd_); }

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return exit_code_;
    }
    if (r < 0 && errno != EINTR) {
      exit_code_ = -1;
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Subprocess::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || exit_code_) return;
  kill(pid_, SIGTERM);
  if (wait(grace)) return;
  kill(pid_, SIGKILL);
  wait(std::chrono::seconds(30));
}

}  // namespace tovik::test
