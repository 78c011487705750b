#include "desktop/services/records.h"

#include "base/json/writer.h"

namespace tovik::desktop {

Json desktop_update_status_value(const DesktopUpdateStatus& status) {
  // The writer's own text read back: the members cannot drift apart.
  return *json::parse(json::write(status));
}

}  // namespace tovik::desktop
