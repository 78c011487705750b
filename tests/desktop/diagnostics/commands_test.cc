/*
 * Sends record_desktop_diagnostic through a dispatcher and checks both the answer and the number
 * of entries in the queue file. The policy is applied first so that events are kept, and the cases
 * share one queue, so their order matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json/record.h"
#include "desktop/app/command.h"
#include "desktop/app/pool.h"
#include "desktop/diagnostics/commands.h"
#include "desktop/diagnostics/store.h"
#include "tests/desktop/platform_world.h"
#include "tests/support/temp_dir.h"

namespace tovik::desktop {
namespace {

using json::Json;

TEST(RecordDesktopDiagnosticCommand, AnyValueIsRecordedAndTheKeyIsRequired) {
  test::PlatformWorld world;
  DesktopDiagnosticPolicy on;
  on.enabled = true;
  on.device_sampled = true;
  apply_diagnostic_policy(world.state().diagnostics, on);
  CommandTable table;
  add_diagnostics_commands(table);
  ASSERT_EQ(table.find("record_desktop_diagnostic")->runs, Runs::kNow);
  WorkerPool pool(1);
  // Aliases an empty owner, so the pointer refers to the world's state without owning or deleting
  // it; world is declared first and so outlives the dispatcher.
  Dispatcher dispatcher(std::shared_ptr<AppState>(std::shared_ptr<AppState>{}, &world.state()), table, pool);
  const auto queued = [&] {
    return json::parse(test::read_file(world / "diagnostics/desktop-queue.json")).value().size();
  };

  struct Case {
    Json args;
    std::string answer;
    size_t queued;
  };
  // The counts accumulate: three events give 1, 2 and 3, and the refused call leaves 3. A null
  // event counts as present; only an absent key is an error.
  const Case cases[] = {
      {Json{{"event", {{"summary", "boom"}}}}, "null", 1},
      {Json{{"event", "a text"}}, "null", 2},
      {Json{{"event", nullptr}}, "null", 3},
      {Json::object(), "invalid args `event` for command `record_desktop_diagnostic`: missing required key `event`", 3},
  };
  for (const Case& c : cases) {
    auto answer = call_command(dispatcher, "record_desktop_diagnostic", c.args);
    EXPECT_EQ(answer ? answer->text() : answer.error().message(), c.answer) << c.args.dump();
    EXPECT_EQ(queued(), c.queued) << c.args.dump();
  }
}

}  // namespace
}  // namespace tovik::desktop
