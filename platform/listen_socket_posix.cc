/*
 * Sets the address-reuse option on a socket, which takes effect only if set before bind.
 */
#include "platform/listen_socket.h"

#include <sys/socket.h>

namespace tovik::platform {

void set_exclusive_listen_options(intptr_t socket) {
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace tovik::platform
