/*
 * Builds a component's download address by plain concatenation, so host, id and version go in
 * exactly as given.
 */
#include "desktop/tools/builtin_components.h"

namespace tovik::desktop {

std::string builtin_component_url(std::string_view download_host, std::string_view id, std::string_view version) {
  return "https://" + std::string(download_host) + "/downloads/components/" + std::string(id) + "/" +
         std::string(version) + ".tvcomp";
}

}  // namespace tovik::desktop
