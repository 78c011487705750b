/*
 * Wraps the Linux calls on which the process and job code rests: waiting and signalling through
 * pidfds, reading /proc, and preparing or ending processes. collect builds on wait_for_exit, which
 * only observes the exit. What runs in a forked child keeps to plain system calls and stack
 * buffers, since heap or stdio locks may be held there for ever.
 */
#include "platform/process_linux.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovik::platform {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int fd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

bool wait_for_exit(int pidfd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{pidfd, POLLIN, 0};
    // A deadline already past still polls once with 0, so a process that has exited is reported as
    // such.
    const int n = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool collect(const Fd& pidfd, Clock::time_point deadline) {
  if (!wait_for_exit(pidfd.get(), deadline)) return false;
  siginfo_t info{};
  // The exit is already known, so WNOHANG only guards against blocking. Naming the child by its
  // pidfd rules out collecting a later process with the same id.
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG) != 0 &&
         errno == EINTR) {
  }
  return true;
}

std::optional<ProcessStat> read_stat(uint32_t pid) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%u/stat", pid);
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof(buffer))) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::nullopt;
  // "pid (name) S ...": the name may hold ")" itself.
  const std::string_view text(buffer, static_cast<size_t>(n));
  const size_t open = text.find('(');
  // Example: in "42 (a) b) S 1" the last ")" closes the name, giving "a) b", and the state S
  // stands two places after it.
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open || close + 2 >= text.size()) {
    return std::nullopt;
  }
  return ProcessStat{text[close + 2], std::string(text.substr(open + 1, close - open - 1))};
}

void set_parent_death_signal(int signal) { ::prctl(PR_SET_PDEATHSIG, signal); }

void close_descriptors_from(unsigned first, bool on_exec_only) {
  ::close_range(first, ~0U, on_exec_only ? CLOSE_RANGE_CLOEXEC : 0);
}

void close_descriptors(unsigned first, unsigned last) { ::close_range(first, last, 0); }

bool become_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

int open_signal_fd(const sigset_t& signals) { return ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC); }

bool kill_own_children() {
  char path[64] = "/proc/self/task/";
  size_t at = std::strlen(path);
  char digits[16];
  size_t count = 0;
  // Digits come out last first: 4127 is stored as 7, 2, 1, 4 and then copied backwards. snprintf
  // is avoided because it is not async-signal-safe.
  for (pid_t self = ::getpid(); self > 0; self /= 10) digits[count++] = static_cast<char>('0' + self % 10);
  while (count > 0) path[at++] = digits[--count];
  std::memcpy(path + at, "/children", sizeof("/children"));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  // Kept across reads, because a number may be split between two buffers: "12" followed by "34 "
  // still gives 1234.
  pid_t pid = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') {
        pid = pid * 10 + (buffer[i] - '0');
      } else if (pid > 0) {
        ::kill(pid, SIGKILL);
        pid = 0;
      }
    }
  }
  // The list may end without a separator after the last number.
  if (pid > 0) ::kill(pid, SIGKILL);
  ::close(fd);
  // True says that the list was read; the killed children still have to be collected.
  return true;
}

void drain_signals(int signal_fd) {
  signalfd_siginfo info[8];
  // Ends when the empty descriptor fails with EAGAIN, so it must be non-blocking, as
  // open_signal_fd makes it.
  while (::read(signal_fd, info, sizeof info) > 0) {
  }
}

void exec_opened_file(int fd, char* const* argv, char* const* envp) { ::execveat(fd, "", argv, envp, AT_EMPTY_PATH); }

}  // namespace tovik::platform
