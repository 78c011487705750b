/*
 * Polls conditions against a steady clock and reads process facts from /proc. An unreadable file
 * becomes an empty string, which read_pid_file takes as "not yet" and process_gone as "gone".
 */
#include "tests/support/wait.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

namespace tovik::test {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Testing before the deadline check runs the condition at least once, even with a zero
    // timeout.
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<pid_t> programs_running_from(const std::filesystem::path& folder) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
    // Processes whose link cannot be read are skipped. The added "/" keeps folder /tmp/a from
    // matching /tmp/ab/tool.
    if (!link_ec && exe.string().starts_with(folder.string() + "/")) found.push_back(std::stoi(name));
  }
  return found;
}

std::string read_proc_file(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

pid_t read_pid_file(const std::filesystem::path& file, std::chrono::milliseconds timeout) {
  std::string text;
  if (!eventually([&] { return !(text = read_proc_file(file)).empty(); }, timeout)) {
    ADD_FAILURE() << "no process id in " << file;
    return -1;
  }
  return static_cast<pid_t>(std::stol(text));
}

bool process_gone(pid_t pid) {
  // Signal 0 only tests for existence. Any error but ESRCH, such as EPERM, leaves the answer to
  // the stat file.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name in parentheses may itself contain ")", so the last one counts: "42 (a) b) Z
  // 1" gives state Z.
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return true;
  return text[paren + 2] == 'Z' || text[paren + 2] == 'X';
}

}  // namespace tovik::test
