// Runs a check where permissions bite. Tests here often run as root, whom
// no mode bit stops; then the check runs in a forked child that becomes the
// user "nobody" (65534) after the test's folder is handed to that user.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "tests/support/fork.h"

namespace tovik::test {

// `owned`: the folder (with everything below it) the child works in. The
// body's result is the child's exit code; it should print what went wrong
// before it returns a failure.
ChildEnd run_unprivileged(const std::filesystem::path& owned, const std::function<int()>& body);
// The same with several such folders (a test on two file systems).
ChildEnd run_unprivileged(const std::vector<std::filesystem::path>& owned, const std::function<int()>& body);

}  // namespace tovik::test
