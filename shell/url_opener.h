// Opens an address with the desktop's default handler for its scheme
// (GIO's application for x-scheme-handler/<scheme>), never through a shell.
#pragma once

#include <string_view>

#include "desktop/app/seams.h"

namespace tovik::shell {

class GioUrlOpener : public desktop::UrlOpener {
 public:
  // Fails with GIO's text when no handler is registered or it cannot start.
  Status open_url(std::string_view url) override;
};

}  // namespace tovik::shell
