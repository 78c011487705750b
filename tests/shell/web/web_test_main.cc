// The page's tests on one display for the process, of the size this
// program is built for.
#include <gtest/gtest.h>

#include "tests/shell/shell_harness.h"

#ifndef TOVIK_WEB_SCREEN
#error "TOVIK_WEB_SCREEN is the test display's WIDTHxHEIGHTxDEPTH"
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tovik::test::ShellEnvironment(TOVIK_WEB_SCREEN));
  return RUN_ALL_TESTS();
}
