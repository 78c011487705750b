// Calls and events across the bridge, driven from the page as the
// interface makes them.
#include <gtest/gtest.h>

#include <httplib.h>

#include "base/json/writer.h"
#include "tests/shell/shell_harness.h"

namespace tovik::test {
namespace {

using namespace std::chrono_literals;

// An answer is an object with a single member: ok with the command's value, or error with a text.
// A failing command therefore still gives an answer to compare.
TEST(ShellBridge, InvokeAnswersWhatTheCommandFormAnswers) {
  ShellHarness harness;
  ASSERT_TRUE(harness.wait_ready());
  struct Case {
    std::string name;
    Json args;
    std::string answer;
  };
  // Members come back in byte order whatever order they were sent in, so text and list return as
  // list and text. Command names are matched with their case: Echo is not found although echo is.
  // A flag of "yes" is refused and not read as true, and a missing flag has a message of its own.
  const Case cases[] = {
      {"echo",
       {{"value", {{"text", "远程 ✓"}, {"list", {1, 2.5, nullptr, true}}}}},
       R"({"ok":{"list":[1,2.5,null,true],"text":"远程 ✓"}})"},
      {"echo", {{"value", nullptr}}, R"({"ok":null})"},
      {"desktop_version", Json::object(), R"({"ok":"1.3.54"})"},
      // The outermost message of the failure, its causes left out.
      {"fail", Json::object(), R"({"error":"保存失败"})"},
      {"missing_command", Json::object(), R"({"error":"command missing_command not found"})"},
      {"Echo", Json::object(), R"({"error":"command Echo not found"})"},
      {"echo_flag",
       {{"flag", "yes"}},
       R"({"error":"invalid args `flag` for command `echo_flag`: invalid type: string, expected a boolean"})"},
      {"echo_flag", Json::object(),
       R"({"error":"invalid args `flag` for command `echo_flag`: missing required key `flag`"})"},
      {"echo_flag", {{"flag", true}}, R"({"ok":{"flag":true}})"},
      {"open_external", {{"url", "mailto:x"}}, R"({"error":"仅允许打开 HTTPS 地址"})"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Comparing the written text also pins the order of the members and the form of numbers, such
    // as 1 beside 2.5.
    EXPECT_EQ(json::write(harness.invoke(cases[i].name, cases[i].args)), cases[i].answer);
  }
  // Without arguments the call has none: `args` defaults to {}.
  auto bare = harness.eval("return await window.bridge.invoke('desktop_version');");
  ASSERT_TRUE(bare) << bare.error().one_line();
  EXPECT_EQ(*bare, Json("1.3.54"));
  // A rejection is the error's text itself, not an Error object.
  auto rejected = harness.eval("return await window.bridge.invoke('fail').catch((e) => typeof e);");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(*rejected, Json("string"));
}

TEST(ShellBridge, SlowCommandsAnswerIndependently) {
  ShellHarness harness;
  ASSERT_TRUE(harness.wait_ready());
  // The script does not await the two calls. It returns null at once and leaves them to fill
  // window.settled later; awaiting them would keep eval waiting for a release that comes only
  // after it.
  ASSERT_TRUE(harness.eval(R"(
    window.settled = [];
    for (const key of ['a', 'b']) {
      window.bridge.invoke('hold', { key }).then((value) => window.settled.push(value));
    }
    return null;)"));
  // Both wait; the second is let go first and answers first.
  auto settled = [&] { return harness.read("window.settled"); };
  // Released in the reverse order of the calls. If the commands ran one after another, b would be
  // stuck behind a and the wait below could not succeed.
  harness.release("b");
  ASSERT_TRUE(run_until([&] { return settled() == Json::parse(R"(["b"])"); }));
  // A call made meanwhile is not stuck behind the one still waiting.
  EXPECT_EQ(json::write(harness.invoke("echo", {{"value", 7}})), R"({"ok":7})");
  // Still without a, which shows that the echo was answered while another call was pending.
  EXPECT_EQ(settled(), Json::parse(R"(["b"])"));
  harness.release("a");
  ASSERT_TRUE(run_until([&] { return settled() == Json::parse(R"(["b","a"])"); }));
}

TEST(ShellBridge, EventsFromAWorkerThreadArriveAllAndInOrder) {
  ShellHarness harness;
  ASSERT_TRUE(harness.wait_ready());
  // Recording starts before the first event is emitted, because the test expects the numbers from
  // 0 on without a gap.
  ASSERT_TRUE(harness.eval("window.record('counter'); return null;"));
  // The answer tells how many events were emitted, not that the page has received them, so the
  // list is polled afterwards.
  EXPECT_EQ(json::write(harness.invoke("emit_events", {{"count", 1000}})), R"({"ok":1000})");
  // Declared outside the lambda so that the last list read is still there for the failure message
  // and the final comparison.
  Result<Json> numbers = Json();
  const auto got = [&] {
    numbers = harness.eval("return window.received.counter.map((payload) => payload.n);");
    // A list that is too long ends the wait as well, and then fails the comparison below by its
    // length.
    return numbers && numbers->size() >= 1000;
  };
  ASSERT_TRUE(run_until(got)) << (numbers ? numbers->size() : 0) << " events arrived";
  // Equality of the two vectors covers loss, repetition and order at once: entry n must be n, from
  // 0 to 999.
  std::vector<uint64_t> expected(1000);
  for (uint64_t n = 0; n < 1000; ++n) expected[n] = n;
  EXPECT_EQ(numbers->get<std::vector<uint64_t>>(), expected);
}

TEST(ShellBridge, ListenersCanBeRemovedAndEachGetsItsOwnCopy) {
  ShellHarness harness;
  ASSERT_TRUE(harness.wait_ready());
  // The second listener stores the number before it throws, so its list shows the events that made
  // it fail too. It must go on receiving after that.
  ASSERT_TRUE(harness.eval(R"(
    window.seen = { first: [], second: [] };
    window.unlistenFirst = window.bridge.listen('counter', (payload) => window.seen.first.push(payload.n));
    window.bridge.listen('counter', (payload) => {
      window.seen.second.push(payload.n);
      if (payload.n === 0) throw new Error('a listener that fails stops no other');
    });
    return null;)"));
  EXPECT_EQ(json::write(harness.invoke("emit_events", {{"count", 2}})), R"({"ok":2})");
  // The wait is on the second list because that listener stays to the end; the first one stops
  // growing once it is removed.
  ASSERT_TRUE(run_until([&] { return harness.read("window.seen.second.length") == Json(2); }));
  ASSERT_TRUE(harness.eval("window.unlistenFirst(); return null;"));
  EXPECT_EQ(json::write(harness.invoke("emit_events", {{"count", 3}})), R"({"ok":3})");
  // Two events from the first round and three from the second make 5. Each round counts from 0
  // again, which is why the final list is 0, 1, 0, 1, 2.
  ASSERT_TRUE(run_until([&] { return harness.read("window.seen.second.length") == Json(5); }));
  EXPECT_EQ(json::write(*harness.eval("return window.seen;")), R"({"first":[0,1],"second":[0,1,0,1,2]})");
}

TEST(ShellBridge, EmitFailsOnceTheWindowIsGone) {
  // Declared outside the block so that the emitter outlives the harness, which is destroyed at the
  // inner closing brace.
  std::shared_ptr<desktop::EventEmitter> events;
  {
    ShellHarness harness;
    ASSERT_TRUE(harness.wait_ready());
    events = harness.state().events;
    ASSERT_NE(events, nullptr);
    EXPECT_TRUE(events->emit("counter", Json{{"n", 1}}));
  }
  // The shared pointer keeps the emitter itself alive, so the call is valid and has to report the
  // closed window as an error result.
  auto late = events->emit("counter", Json{{"n", 2}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the window is closed");
}

// A page of another origin in a frame, as the policy allows for the
// platform's web sites, tries every way to the bridge it has.
constexpr char kFramePage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
(async () => {
  const report = {};
  report.messageHandlers = typeof (window.webkit && window.webkit.messageHandlers);
  try {
    parent.document.dispatchEvent(new CustomEvent('tovik-bridge-invoke',
      { detail: JSON.stringify({ id: 'frame-1', name: 'sink', args: { who: 'frame via parent' } }) }));
    report.parentDocument = 'reached';
  } catch (error) {
    report.parentDocument = error.name;
  }
  // The same call in the frame's own document, as the bridge module would.
  let answered = false;
  document.addEventListener('tovik-bridge-reply', () => { answered = true; });
  document.dispatchEvent(new CustomEvent('tovik-bridge-invoke',
    { detail: JSON.stringify({ id: 'frame-2', name: 'sink', args: { who: 'frame itself' } }) }));
  parent.postMessage({ id: 'frame-3', name: 'sink', args: { who: 'frame message' } }, '*');
  await new Promise((resolve) => setTimeout(resolve, 200));
  report.answered = answered;
  parent.postMessage({ report }, '*');
})();
</script></body></html>)";

// The frame tries three ways to run sink: an event on the parent's document, the same event on its
// own document, and a posted message. Each carries a different name in who, so a call that got
// through could be told from the page's own.
TEST(ShellBridge, AFrameOfAnotherOriginGetsNoAnswerAndRunsNothing) {
  httplib::Server server;
  server.Get("/frame.html", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(kFramePage, "text/html");
  });
  // Binding comes before listening because the chosen port is needed for the frame's address and
  // for the list of allowed origins.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // Listening blocks until the server is stopped, so it needs a thread of its own.
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  {
    ShellHarness::Options options;
    // The origin has to be allowed as a frame, so that the test is about what a loaded frame can
    // reach and not about a frame that was blocked.
    options.extra_frame_origins = {origin};
    ShellHarness harness(options);
    ASSERT_TRUE(harness.wait_ready());
    ASSERT_TRUE(harness.eval("const frame = document.createElement('iframe'); frame.src = '" + origin +
                             "/frame.html'; document.body.append(frame); return null;"));
    Result<Json> messages = Json();
    ASSERT_TRUE(run_until([&] {
      messages = harness.eval("return window.frameMessages;");
      // Two messages are expected: the first is the frame's posted call, the second its report,
      // sent after it has waited 200 ms for a reply.
      return messages && messages->size() >= 2;
    }));
    ASSERT_TRUE(messages) << messages.error().one_line();
    // SecurityError is what the browser raises when a script touches the document of another
    // origin, so the first try ends there. The false for answered covers the event on the frame's
    // own document.
    EXPECT_EQ(json::write((*messages)[1]["data"]),
              R"({"report":{"answered":false,"messageHandlers":"undefined","parentDocument":"SecurityError"}})");
    // The origin shows that the report came from the frame and not from the page.
    EXPECT_EQ((*messages)[1]["origin"], origin);
    // The page's own call comes after the frame's tries; only it ran.
    EXPECT_EQ(json::write(harness.invoke("sink", {{"who", "page"}})), R"({"ok":null})");
    EXPECT_EQ(harness.sink_calls(), (std::vector<std::string>{"page"}));
  }
  // Has to come before the join, since the thread returns only when the server stops. The harness
  // is already gone by then, so no page is still using the server.
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace tovik::test
