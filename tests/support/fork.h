// Runs a function in a forked child and reports how the child ended.
// The child never returns into the test: it ends with _exit, either with
// the function's result or with the code a `_exit` inside it chose.
#pragma once

#include <functional>
#include <vector>

namespace tovik::test {

struct ChildEnd {
  bool exited = false;  // false: killed by a signal
  int code = -1;        // exit code, or the signal number
};

// `body` returns the child's exit code.
ChildEnd run_in_child(const std::function<int()>& body);

// The same with an alarm: a body still running after `seconds` ends by
// SIGALRM, so a call that blocks fails its test instead of hanging it.
ChildEnd run_in_child_within(unsigned seconds, const std::function<int()>& body);

// Forks `count` children that wait at one barrier and are released together,
// so they race for real; gives their ends in index order.
std::vector<ChildEnd> run_children_together(int count, const std::function<int(int index)>& body);

}  // namespace tovik::test
