/*
 * Runs a caller's function on a new POSIX thread with a chosen stack size and blocks until it
 * ends.
 */
#include "platform/thread.h"

#include <pthread.h>

namespace tovik::platform {

namespace {

void* run_body(void* body) {
  (*static_cast<const std::function<void()>*>(body))();
  return nullptr;
}

Error start_failed(int code) { return errno_error(code).context("start a thread"); }

}  // namespace

Status run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attributes;
  if (int code = pthread_attr_init(&attributes)) return start_failed(code);
  int code = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (code == 0) {
    // Passing only the address is enough, because the join below keeps this call, and with it the
    // caller's function, waiting until the thread ends.
    code = pthread_create(&thread, &attributes, run_body, const_cast<std::function<void()>*>(&body));
  }
  pthread_attr_destroy(&attributes);
  if (code) return start_failed(code);
  if (int joined = pthread_join(thread, nullptr)) return start_failed(joined);
  return {};
}

}  // namespace tovik::platform
