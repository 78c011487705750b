// The cgroup of one tool's job (Linux, cgroup v2): created below this
// process's own cgroup where the system lets it (cgroup.kill present, the
// folder writable: as root, or in a subtree delegated to the user), entered
// by the child before exec and killed whole when the job closes. Never
// included above platform/.
#pragma once

#include <optional>
#include <string>

#include "platform/fd.h"
#include "platform/process_linux.h"

namespace tovik::platform {

struct ToolCgroup {
  std::string path;
  Fd procs;  // cgroup.procs, for the child to enter
  Fd kill;   // cgroup.kill
};

// A new cgroup below this process's own one, with cgroup.kill; none where
// the system does not allow it.
std::optional<ToolCgroup> create_tool_cgroup();

// Removes an emptied cgroup; its last processes may take a moment to go.
void remove_cgroup(const std::string& path, Clock::time_point deadline);

}  // namespace tovik::platform
