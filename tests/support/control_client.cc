/*
 * Makes one request and reads its reply on a fresh connection; an error at any step is returned in
 * place of whatever part of the reply had arrived.
 */
#include "tests/support/control_client.h"

#include "platform/pipe.h"

namespace tovik::test {

Result<std::string> control_exchange(std::string_view request) {
  auto stream = platform::connect_pipe("\\\\.\\pipe\\TovikPellacor.Agent.v1");
  TOVIK_TRY(stream);
  TOVIK_TRY(stream->write_all(request));
  TOVIK_TRY(stream->close_write());
  std::string reply;
  char buffer[4096];
  for (;;) {
    auto n = stream->read_some(buffer, sizeof(buffer));
    TOVIK_TRY(n);
    if (*n == 0) break;
    reply.append(buffer, *n);
  }
  return reply;
}

}  // namespace tovik::test
