// Threads whose stack size the program chooses: the default of a new thread
// differs between systems (1 MiB on Windows, the stack limit here), and
// some work needs a known amount.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace tovik::platform {

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for
// it to end. A thread that cannot be started is the error "start a thread"
// over the system's reason; `body` then never runs. `body` must not throw.
Status run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& body);

}  // namespace tovik::platform
