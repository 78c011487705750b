// Faults of the page that nothing caught reach the program's diagnostics,
// with where the user was, and the page goes on working.
#include <gtest/gtest.h>

#include "tests/shell/web/page_world.h"

namespace tovik::test {
namespace {

using json::Json;

TEST(PageFaults, AnUncaughtErrorAndARejectionAreRecorded) {
  struct Case {
    std::string fault;  // run in the page, outside any handler
    std::string exception_type;
    std::string summary;
  };
  const Case cases[] = {
      {"setTimeout(() => { throw new TypeError('坏的值'); })", "TypeError", "error: 坏的值"},
      {"(Promise.reject(new RangeError('越界')), true)", "RangeError", "unhandledrejection: 越界"},
      {"(Promise.reject('只有文字'), true)", "unhandledrejection", "unhandledrejection: 只有文字"},
  };
  PageWorld page;
  page.open();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].fault);
    ASSERT_TRUE(page.eval(cases[i].fault));
    ASSERT_TRUE(page.until([&] { return page.calls("record_desktop_diagnostic") == static_cast<int>(i) + 1; }));
    const Json event = page.call_args("record_desktop_diagnostic").back().at("event");
    EXPECT_EQ(event.at("category"), "web");
    EXPECT_EQ(event.at("stage"), "signed-out");
    EXPECT_EQ(event.at("exception_type"), cases[i].exception_type);
    EXPECT_EQ(event.at("summary"), cases[i].summary);
    EXPECT_EQ(event.at("severity"), "error");
    EXPECT_TRUE(event.at("breadcrumbs").is_array());
  }
  // Nothing of it is shown, and the form still works.
  EXPECT_EQ(page.eval("document.querySelectorAll('#toasts > *').length").value(), 0);
  EXPECT_TRUE(page.type("#signin-email", "li.na@example.com"));
  EXPECT_TRUE(page.visible("#signin-submit"));
}

TEST(PageFaults, AStormOfFaultsIsCutShort) {
  PageWorld page;
  page.open();
  ASSERT_TRUE(
      page.eval("(() => { for (let i = 0; i < 50; i++) setTimeout(() => { throw new Error('loop ' + i); }); "
                "return true; })()"));
  // Timers of the same delay run in order: all fifty have run before this one.
  ASSERT_TRUE(page.eval("new Promise((done) => setTimeout(() => done(true), 0))"));
  ASSERT_TRUE(page.until([&] { return page.calls("record_desktop_diagnostic") >= 10; }));
  EXPECT_EQ(page.calls("record_desktop_diagnostic"), 10) << "ten a minute at most";
}

}  // namespace
}  // namespace tovik::test
