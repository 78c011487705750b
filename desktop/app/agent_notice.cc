#include "desktop/app/agent_notice.h"

#include "desktop/tools/agent_client.h"

namespace tovik::desktop {

void notify_agent_ui_closed() {
  // The answer carries nothing the window needs; waiting for it means the
  // agent has taken the notice before the window ends.
  (void)agent_request(ui_closed_request());
}

}  // namespace tovik::desktop
