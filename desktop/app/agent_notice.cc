#include "desktop/app/agent_notice.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/pipe.h"

namespace tovik::desktop {

namespace {

constexpr int kOpens = 50;
constexpr auto kPause = std::chrono::milliseconds(20);

bool worth_another_open(const Error& error) {
  return error.has_code(std::errc::no_such_file_or_directory) || error.has_code(std::errc::connection_refused) ||
         error.has_code(std::errc::resource_unavailable_try_again);
}

}  // namespace

void notify_agent_ui_closed() {
  for (int open = 1;; ++open) {
    auto stream = platform::connect_pipe(kAgentPipeName);
    if (!stream) {
      if (open == kOpens || !worth_another_open(stream.error())) return;
      std::this_thread::sleep_for(kPause);
      continue;
    }
    if (!stream->write_all("{\"type\":\"ui_closed\"}") || !stream->write_all("\n")) return;
    // The answer carries nothing the window needs; reading it waits until
    // the agent has taken the notice.
    char buffer[512];
    for (;;) {
      auto n = stream->read_some(buffer, sizeof(buffer));
      if (!n || *n == 0) return;
      if (std::string_view(buffer, *n).find('\n') != std::string_view::npos) return;
    }
  }
}

}  // namespace tovik::desktop
