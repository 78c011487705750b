/*
 * Checks that run_on_thread_with_stack gives its body a new thread with the requested stack and
 * returns once the body is done, or returns an error without running it.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstddef>
#include <limits>
#include <thread>

#include "platform/thread.h"
#include "tests/support/expect.h"

namespace tovik::platform {
namespace {

constexpr size_t kEightMiB = size_t{8} << 20;

// Reports on the calling thread, so it has to be called inside the body; 0 stands for failure and
// fails the lower bound in the test.
size_t own_stack_size() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

TEST(ThreadWithStack, RunsTheBodyOnAnotherThreadWithThatStackAndWaits) {
  size_t seen = 0;
  std::thread::id where;
  // A recursion that needs several MiB: it would overflow a small default.
  std::function<size_t(size_t)> deep = [&](size_t depth) -> size_t {
    // With 4 KiB in each of 1001 frames the recursion needs about 3.9 MiB. The innermost call
    // returns 0 and each level adds 1, so deep(1000) gives 1000.
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    return depth == 0 ? frame[0] : deep(depth - 1) + 1;
  };
  size_t depth = 0;
  ASSERT_TRUE(run_on_thread_with_stack(kEightMiB, [&] {
    seen = own_stack_size();
    where = std::this_thread::get_id();
    depth = deep(1000);  // about 4 MiB of frames
  }));
  EXPECT_GE(seen, kEightMiB);
  EXPECT_LT(seen, 2 * kEightMiB);
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_EQ(depth, 1000u);
}

TEST(ThreadWithStack, AStackThatCannotBeHadIsAnErrorAndNothingRuns) {
  bool ran = false;
  // Half the range of size_t is far more than the address space can hold, so creating the thread
  // fails.
  auto started = run_on_thread_with_stack(std::numeric_limits<size_t>::max() / 2, [&] { ran = true; });
  EXPECT_EQ(test::chain_of(started), "start a thread: Resource temporarily unavailable (os error 11)");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tovik::platform
