// The notice the desktop gives the agent when its window goes away, so that
// the agent ends once no tool runs any more.
#pragma once

#include <string_view>

namespace tovik::desktop {

inline constexpr std::string_view kAgentPipeName = "\\\\.\\pipe\\TovikPellacor.Agent.v1";

// Sends {"type":"ui_closed"} on the agent's control pipe and reads its
// answer; the answer and every failure are dropped. Never starts the agent.
// An agent that is not there (or busy) is tried 50 times, 20 ms apart, so
// the call takes about a second without one. Blocks.
//
// A stand-in for the desktop's general agent request, which the tools side
// brings; this one exchange is all the window needs of it.
void notify_agent_ui_closed();

}  // namespace tovik::desktop
