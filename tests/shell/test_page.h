// The test page: tests/shell/page with the program's own web/ files beside
// it, embedded like the program's interface.
#pragma once

#include "shell/web_assets.h"

namespace tovik::test {

shell::WebAssets test_page_assets();

}  // namespace tovik::test
