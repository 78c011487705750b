// The notice the desktop gives the agent when its window goes away, so that
// the agent ends once no tool runs any more.
#pragma once

namespace tovik::desktop {

// Sends {"type":"ui_closed"} through the desktop's agent request; the answer
// and every failure are dropped. Never starts the agent. A missing or busy
// agent costs the request's retries (about a second). Blocks.
void notify_agent_ui_closed();

}  // namespace tovik::desktop
