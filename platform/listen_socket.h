// Options of a listening TCP socket that a server library opens for us.
#pragma once

#include <cstdint>

namespace tovik::platform {

// A server's listening socket: its port may be bound again at once after
// the server ends (its old connections still closing), but never by two
// servers at the same time. POSIX: SO_REUSEADDR, and not SO_REUSEPORT,
// which would let a second server share the port. Windows:
// SO_EXCLUSIVEADDRUSE.
void set_exclusive_listen_options(intptr_t socket);

}  // namespace tovik::platform
