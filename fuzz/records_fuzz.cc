// The record readers of the wire and of the agent's queue file on any text:
// never a crash, and none accepts a text the strict reader refuses (bytes
// that are not UTF-8 or lone surrogates in a member it skips included).
#include <string>
#include <vector>

#include "agent/queued_diagnostic.h"
#include "base/json/record.h"
#include "fuzz/fuzz_check.h"
#include "protocol/control.h"
#include "protocol/pipe_message.h"
#include "protocol/tool_pipe.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace tovik;
  const std::string_view input = fuzz::as_text(data, size);
  const bool strict = static_cast<bool>(json::parse(input));
  const bool accepted[] = {
      static_cast<bool>(json::decode_tagged(input, protocol::kControlCommand)),
      static_cast<bool>(json::decode<protocol::ToolHello>(input)),
      static_cast<bool>(json::decode<protocol::ToolMessage>(input)),
      static_cast<bool>(json::decode<std::vector<agent::QueuedDiagnostic>>(input)),
  };
  const char* names[] = {"control command", "tool hello", "tool message", "agent queue"};
  for (size_t i = 0; i < std::size(accepted); ++i) {
    if (accepted[i] && !strict)
      fuzz::broken("a record reader accepted what the strict reader refuses", input, names[i]);
  }
  // The pipe's line reader is the strict reader behind its own context.
  TOVIK_FUZZ_CHECK(static_cast<bool>(protocol::decode_pipe_line(input)) == strict, input);
  return 0;
}
