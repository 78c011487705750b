#include <gtest/gtest.h>

#include "agent/tool_control.h"

namespace tovik::agent {
namespace {

using namespace std::chrono_literals;

TEST(StopWait, ChecksUntilTheProcessHasEndedAtMostThirtyTimes) {
  const struct {
    int running_for;  // checks that still find it running
    bool ended;
    int checks;
  } cases[] = {
      {0, true, 1},  // gone at the first look
      {5, true, 6},
      {29, true, 30},   // gone at the last look
      {30, false, 30},  // never seen gone: given up after thirty checks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running_for);
    int checks = 0;
    const bool ended = wait_for_process_end([&] { return checks++ < c.running_for; }, 30, 1ms);
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(checks, c.checks);
  }
}

}  // namespace
}  // namespace tovik::agent
