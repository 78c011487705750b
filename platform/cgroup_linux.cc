/*
 * Finds this process's own cgroup v2 folder and makes child cgroups in it. own_cgroup_folder joins
 * the path in /proc/self/cgroup with a matching mount from /proc/self/mountinfo;
 * create_tool_cgroup makes a new folder there and returns it once both control files are open. The
 * caller must call remove_cgroup itself, since dropping a ToolCgroup closes its descriptors but
 * leaves the folder.
 */
#include "platform/cgroup_linux.h"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovik::platform {

namespace {

// "\040" and the like in /proc/self/mountinfo stand for the byte itself.
std::string unescape_mount_path(std::string_view text) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The folder of this process's own cgroup v2, where one is mounted.
std::optional<std::string> own_cgroup_folder() {
  std::string relative;
  {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("0::")) relative = line.substr(3);
    }
  }
  if (relative.empty() || relative.find("(deleted)") != std::string::npos) return std::nullopt;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point options... - type source options
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mount_point;
    if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
    root = unescape_mount_path(root);
    // The mount may show just a subtree: with root "/a" mounted at "/mnt", "/a/b" becomes
    // "/mnt/b". The added slash keeps "/ab" from matching "/a".
    if (root != "/" && !(relative == root || relative.starts_with(root + "/"))) continue;
    const std::string below = root == "/" ? relative : relative.substr(root.size());
    return unescape_mount_path(mount_point) + (below == "/" ? "" : below);
  }
  return std::nullopt;
}

}  // namespace

void remove_cgroup(const std::string& path, Clock::time_point deadline) {
  // Tries at least once, even past the deadline; an error other than EBUSY ends the loop
  // unreported.
  while (::rmdir(path.c_str()) != 0 && errno == EBUSY && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<ToolCgroup> create_tool_cgroup() {
  auto parent = own_cgroup_folder();
  if (!parent) return std::nullopt;
  static std::atomic<uint64_t> counter{0};
  ToolCgroup cgroup;
  // The process id separates running processes, the counter the calls within one.
  cgroup.path = *parent + "/TovikPellacor.Tool." + std::to_string(::getpid()) + "." + std::to_string(++counter);
  if (::mkdir(cgroup.path.c_str(), 0755) != 0) return std::nullopt;
  cgroup.procs = Fd(::open((cgroup.path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  cgroup.kill = Fd(::open((cgroup.path + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
  if (!cgroup.procs || !cgroup.kill) {
    ::rmdir(cgroup.path.c_str());
    return std::nullopt;
  }
  return cgroup;
}

}  // namespace tovik::platform
