// The desktop's one lock around tool installs: every install of the launch
// road, every local test install and every pruning hold it, so no install
// extracts, moves or deletes while another does. A holder that fails or
// throws releases it on the way out; it may be held for minutes (downloads).
#pragma once

#include <mutex>

namespace tovik::desktop {

inline std::mutex TOOL_INSTALL_LOCK;

}  // namespace tovik::desktop
