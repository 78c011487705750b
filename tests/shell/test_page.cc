/*
 * Pairs the test page's compiled-in GResource bundle with the resource path its files sit under.
 */
#include "tests/shell/test_page.h"

extern "C" {
#include "tests/shell/tovik_test_page.h"
}

namespace tovik::test {

shell::WebAssets test_page_assets() {
  return shell::WebAssets(tovik_test_page_get_resource(), "/com/tovik/pellacor/test-page");
}

}  // namespace tovik::test
