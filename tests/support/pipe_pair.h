// Both ends of one connection to a new pipe server, for tests of what
// passes over pipes.
#pragma once

#include <string>

#include "platform/pipe.h"

namespace tovik::test {

struct PipePair {
  platform::PipeListener listener;
  platform::PipeStream client;
  platform::PipeStream server;  // the accepted end
};

// Serves `name` in the runtime folder, connects and accepts. A step that
// fails fails the test; the ends are then closed.
PipePair connect_pipe_pair(const std::string& name);

}  // namespace tovik::test
