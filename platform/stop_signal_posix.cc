/*
 * Blocks and later waits on the same signal set, so a stop request arriving before the wait stays
 * pending and ends it at once.
 */
#include "platform/stop_signal.h"

#include <pthread.h>
#include <signal.h>

namespace tovik::platform {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_stop_signal() {
  const sigset_t set = stop_signals();
  int received = 0;
  // A nonzero result is an error number and means no signal was taken, so wait again.
  while (sigwait(&set, &received) != 0) {
  }
}

}  // namespace tovik::platform
