/*
 * Builds both ends of a pipe connection on the calling thread, which is why the client connects
 * before accept is called.
 */
#include "tests/support/pipe_pair.h"

#include <gtest/gtest.h>

namespace tovik::test {

PipePair connect_pipe_pair(const std::string& name) {
  auto listener = platform::PipeListener::create(name);
  EXPECT_TRUE(listener) << listener.error().one_line();
  // EXPECT_TRUE records the failure but does not leave the function, so each step returns before
  // an empty result is used.
  if (!listener) return {};
  auto client = platform::connect_pipe(name);
  EXPECT_TRUE(client) << client.error().one_line();
  if (!client) return {};
  auto server = listener->accept();
  EXPECT_TRUE(server) << server.error().one_line();
  if (!server) return {};
  return PipePair{std::move(*listener), std::move(*client), std::move(*server)};
}

}  // namespace tovik::test
