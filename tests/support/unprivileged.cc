/*
 * Runs a body in a child process, giving up root first if the caller has it. The folders change
 * owner in the parent before the child starts; a caller that is not root skips both steps.
 */
#include "tests/support/unprivileged.h"

#include <stdexcept>

#include <unistd.h>

namespace tovik::test {

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

void hand_over(const fs::path& path) {
  // lchown changes a link itself, leaving its target's owner alone.
  if (::lchown(path.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("lchown " + path.string());
}

}  // namespace

ChildEnd run_unprivileged(const fs::path& owned, const std::function<int()>& body) {
  return run_unprivileged(std::vector<fs::path>{owned}, body);
}

ChildEnd run_unprivileged(const std::vector<fs::path>& owned, const std::function<int()>& body) {
  const bool root = ::geteuid() == 0;
  if (root) {
    for (const fs::path& folder : owned) {
      hand_over(folder);
      for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        hand_over(it->path());
      }
    }
  }
  return run_in_child([&] {
    // The group goes first: after setuid the process may no longer change it. Exit code 125 means
    // the body never ran.
    if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return 125;
    return body();
  });
}

}  // namespace tovik::test
