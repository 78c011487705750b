// One display and one GTK for the process, then the tests.
#include <gtest/gtest.h>

#include "tests/shell/shell_harness.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tovik::test::ShellEnvironment);
  return RUN_ALL_TESTS();
}
