/*
 * Checks the exact text of the event that emit_download_progress hands to the state's event sink,
 * member order included. A recording sink collects the payloads of the calls, and the whole list
 * is compared once at the end.
 */
#include "desktop/tools/download_progress.h"

#include <gtest/gtest.h>

#include "tests/desktop/recording_events.h"

namespace tovik::desktop {
namespace {

TEST(DownloadProgress, ElevenMembersInTheirOrder) {
  AppState app;
  auto events = std::make_shared<test::RecordingEvents>();
  app.events = events;
  // The rate is the largest unsigned 64-bit number, so a detour through a signed or floating type
  // would show in the text. The quote in the id must come out escaped.
  emit_download_progress(app, "m\"1", 10, 100, "download", 18446744073709551615ull, 9, "component",
                         "tovik-media-kit-x64", 2, 3);
  // A failed delivery is ignored, and so is a state without a window.
  events->fail = true;
  emit_download_progress(app, "m2", 100, 100, "verify", 0, 0, "tool", "", 0, 0);
  app.events.reset();
  // Only the state lets go of the sink here; the test's own pointer keeps the recorder readable
  // for the comparison.
  emit_download_progress(app, "m3", 1, 1, "launch", 0, 0, "tool", "", 0, 0);

  EXPECT_EQ(
      events->events(),
      (std::vector<std::string>{
          "tool-download-progress "
          R"({"module_id":"m\"1","downloaded":10,"total":100,"bytes_per_second":18446744073709551615,)"
          R"("eta_seconds":9,"phase":"download","resource_type":"component","resource_name":"tovik-media-kit-x64",)"
          R"("resource_index":2,"resource_total":3,"queue_position":0})",
          "tool-download-progress "
          R"({"module_id":"m2","downloaded":100,"total":100,"bytes_per_second":0,"eta_seconds":0,)"
          R"("phase":"verify","resource_type":"tool","resource_name":"","resource_index":0,"resource_total":0,)"
          R"("queue_position":0})",
      }));
}

}  // namespace
}  // namespace tovik::desktop
