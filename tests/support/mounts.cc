/*
 * Moves the calling process into a mount namespace of its own and bind-mounts folders there.
 * Failure comes back as a text and success as an empty one.
 */
#include "tests/support/mounts.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tovik::test {

namespace {

bool write_proc(const std::string& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  // Closing flushes the text, so a write the kernel refuses shows in the stream state returned
  // below.
  out.close();
  return static_cast<bool>(out);
}

std::string system_reason(const std::string& step) { return step + ": " + std::strerror(errno); }

}  // namespace

std::string enter_private_mount_namespace() {
  // Both ids are read before unshare, since in a new user namespace they read as the overflow id
  // until a mapping exists.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return system_reason("unshare(CLONE_NEWNS)");
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return system_reason("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    // Without privileges the kernel accepts gid_map only once setgroups is denied, so the order
    // matters. A map line holds the inside id, the outside id and a length: "0 1000 1" makes user
    // 1000 root inside.
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "cannot map the user into its namespace";
    }
  }
  // Mount events must not travel back to the namespace the test came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return system_reason("make / private");
  return "";
}

std::string bind_mount(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return system_reason("bind " + from.string());
  return "";
}

}  // namespace tovik::test
