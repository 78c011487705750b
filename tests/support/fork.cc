/*
 * Runs a caller's function in forked children and turns each wait status into a ChildEnd. Each
 * child ends in finish_child, whose _exit skips the atexit handlers and unflushed stdio output
 * copied from the parent, while the parent collects it by pid in wait_child. The group variant
 * holds its children on a pipe until all of them exist.
 */
#include "tests/support/fork.h"

#include <cerrno>
#include <stdexcept>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace tovik::test {

namespace {

[[noreturn]] void finish_child(const std::function<int()>& body) {
  int code = 120;
  try {
    code = body();
  } catch (...) {
    // An exception must not unwind into the child's copy of the test runner, so it becomes an exit
    // code of its own.
    code = 121;
  }
  _exit(code);
}

ChildEnd wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  ChildEnd end;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.code = WTERMSIG(status);
  }
  return end;
}

}  // namespace

ChildEnd run_in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) finish_child(body);
  return wait_child(pid);
}

ChildEnd run_in_child_within(unsigned seconds, const std::function<int()>& body) {
  // The alarm is set inside the child because fork does not pass alarms on, and the signal has to
  // end the child and not the test. With `seconds` 0 no alarm is set.
  return run_in_child([&] {
    ::alarm(seconds);
    return body();
  });
}

std::vector<ChildEnd> run_children_together(int count, const std::function<int(int index)>& body) {
  int barrier[2];
  if (pipe(barrier) != 0) throw std::runtime_error("pipe failed");
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      close(barrier[1]);
      char go = 0;
      while (read(barrier[0], &go, 1) < 0 && errno == EINTR) {
      }
      finish_child([&] { return body(i); });
    }
    pids.push_back(pid);
  }
  close(barrier[0]);
  // One byte per child: for a count of 3 the parent writes "ggg", and each child's one-byte read
  // takes one of them.
  const std::string release(static_cast<size_t>(count), 'g');
  if (write(barrier[1], release.data(), release.size()) != static_cast<ssize_t>(release.size())) {
    throw std::runtime_error("barrier write failed");
  }
  close(barrier[1]);
  std::vector<ChildEnd> ends;
  for (pid_t pid : pids) ends.push_back(wait_child(pid));
  return ends;
}

}  // namespace tovik::test
