// The one-at-a-time launch queue: positions, the turn, and release on
// every path, through the events the web interface sees.
#include "desktop/tools/download_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/desktop/recording_events.h"
#include "tests/support/wait.h"

namespace tovik::desktop {
namespace {

using namespace std::chrono_literals;

// Builds the expected payload by hand, so a change in member order or spelling fails the
// comparison. The one number fills both downloaded and total, and the id goes in unescaped, which
// suits plain ids only.
std::string event(const std::string& id, const std::string& phase, const std::string& type, int numbers,
                  size_t position) {
  const std::string n = std::to_string(numbers);
  return "tool-download-progress {\"module_id\":\"" + id + "\",\"downloaded\":" + n + ",\"total\":" + n +
         ",\"bytes_per_second\":0,\"eta_seconds\":0,\"phase\":\"" + phase + "\",\"resource_type\":\"" + type +
         "\",\"resource_name\":\"\",\"resource_index\":0,\"resource_total\":0,\"queue_position\":" +
         std::to_string(position) + "}";
}
std::string queued(const std::string& id, size_t position) { return event(id, "queued", "queue", 0, position); }
std::string failed(const std::string& id) { return event(id, "failed", "tool", 0, 0); }

// Gives each test a fresh state whose events are recorded, with looks into the shared queue and
// launches that run on threads. Tests compare the full event list and clear it between phases, so
// an extra event fails them as much as a lost one.
class Queue : public ::testing::Test {
 protected:
  Queue() { app.events = events; }

  // The lambda returns by value, so the caller compares a copy and not the live list.
  std::vector<std::string> ids() {
    return app.downloads.queue.with([](DownloadQueue& q) { return q.module_ids; });
  }
  bool turn_held() {
    return app.downloads.queue.with([](DownloadQueue& q) { return q.turn_held; });
  }

  // A launch on a thread of its own: joins, waits for its turn and tells
  // when it has it (true) or gave up (false), then holds its slot until
  // `end` is set.
  struct Launch {
    std::promise<bool> turn;
    std::promise<void> end;
    std::stop_source stop;
    std::thread thread;
  };
  // Returns only after the launch has joined the queue, so successive calls fix the order of the
  // places. The thread uses the Launch through a plain pointer, so the test must join the thread
  // before it lets the Launch go.
  std::unique_ptr<Launch> start(const std::string& id) {
    auto launch = std::make_unique<Launch>();
    // Shared with the thread, because start may return while set_value is still finishing on the
    // other side.
    auto joined = std::make_shared<std::promise<void>>();
    auto ready = joined->get_future();
    launch->thread = std::thread([this, id, l = launch.get(), joined] {
      auto slot = DownloadSlot::join(app, id);
      ASSERT_TRUE(slot) << slot.error().one_line();
      joined->set_value();
      const bool took = slot->wait_for_turn(l->stop.get_token());
      l->turn.set_value(took);
      // The slot lives until the lambda ends, so joining the thread also waits for the slot's
      // release. A launch that gave up skips this wait and releases at once.
      if (took) l->end.get_future().wait();
    });
    ready.wait();
    return launch;
  }

  AppState app;
  std::shared_ptr<test::RecordingEvents> events = std::make_shared<test::RecordingEvents>();
};

TEST_F(Queue, AnEmptyQueueGivesTheTurnAtOnceAndACompletedLaunchNoFailure) {
  {
    // The inner block ends the slot's life before the events are compared, so anything its
    // destructor sent would be in the list.
    auto slot = DownloadSlot::join(app, "a");
    ASSERT_TRUE(slot);
    ASSERT_TRUE(slot->wait_for_turn());
    EXPECT_TRUE(slot->holds_turn());
    EXPECT_TRUE(turn_held());
    emit_download_complete(*slot);
    EXPECT_TRUE(slot->finished());
  }
  // Two equal queued events come first, one for joining and one for taking the turn. The first is
  // spelled out in full and so checks the helper too. No failed event follows the completion.
  EXPECT_EQ(
      events->events(),
      (std::vector<std::string>{
          "tool-download-progress "
          R"({"module_id":"a","downloaded":0,"total":0,"bytes_per_second":0,"eta_seconds":0,"phase":"queued",)"
          R"("resource_type":"queue","resource_name":"","resource_index":0,"resource_total":0,"queue_position":0})",
          queued("a", 0),
          "tool-download-progress "
          R"({"module_id":"a","downloaded":1,"total":1,"bytes_per_second":0,"eta_seconds":0,"phase":"complete",)"
          R"("resource_type":"tool","resource_name":"","resource_index":0,"resource_total":0,"queue_position":0})",
      }));
  EXPECT_TRUE(ids().empty());
  EXPECT_FALSE(turn_held());
}

TEST_F(Queue, ALaunchThatFailsAfterJoiningSendsOneFailureAndFreesEverything) {
  {
    auto slot = DownloadSlot::join(app, "a");
    ASSERT_TRUE(slot);
    ASSERT_TRUE(slot->wait_for_turn());
    // A move hands the release on; the moved-from slot releases nothing.
    DownloadSlot moved(std::move(*slot));
    // Drops the events of joining and taking the turn, so that only what the two destructors send
    // remains.
    events->clear();
  }
  // Exactly one failure, although two slot objects were destroyed. With nobody left in the queue,
  // no position event follows it.
  EXPECT_EQ(events->events(), std::vector<std::string>{failed("a")});
  EXPECT_TRUE(ids().empty());
  EXPECT_FALSE(turn_held());
  // The turn is free for the next one.
  auto next = DownloadSlot::join(app, "b");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->wait_for_turn());
}

TEST_F(Queue, ADuplicateIsRefusedAndTheFirstKeepsItsPlace) {
  auto first = DownloadSlot::join(app, "a");
  ASSERT_TRUE(first);
  auto other = DownloadSlot::join(app, "b");
  ASSERT_TRUE(other);
  events->clear();
  auto again = DownloadSlot::join(app, "a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "该工具已在等待或启动中");
  // A refused join is silent: it announces neither a failure nor new positions, which would
  // mislead the launch already queued under that id.
  EXPECT_TRUE(events->events().empty());
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
  // Ids are compared byte for byte.
  EXPECT_TRUE(DownloadSlot::join(app, "A"));
}

TEST_F(Queue, LaunchesTakeTheTurnInTheOrderTheyJoined) {
  auto a = start("a");
  // Waits until a has the turn, so b and c are sure to find it taken and the event order below is
  // fixed.
  ASSERT_EQ(a->turn.get_future().get(), true);
  auto b = start("b");
  auto c = start("c");
  // A promise gives out its future only once, so both are kept for the timed look here and the
  // final get later.
  auto b_turn = b->turn.get_future();
  auto c_turn = c->turn.get_future();
  EXPECT_EQ(b_turn.wait_for(50ms), std::future_status::timeout);
  // Each change announces the position of every queued launch, so the list grows as 1 + 1 + 2 + 3
  // = 7 events.
  EXPECT_EQ(events->events(), (std::vector<std::string>{queued("a", 0), queued("a", 0),  // a joins, takes it
                                                        queued("a", 0), queued("b", 1),  // b joins
                                                        queued("a", 0), queued("b", 1), queued("c", 2)}));
  events->clear();

  a->end.set_value();
  // The join makes sure that a's release is over before the queue is looked at.
  a->thread.join();
  ASSERT_EQ(b_turn.get(), true);
  EXPECT_EQ(c_turn.wait_for(50ms), std::future_status::timeout);
  // a's release (no completion: "failed"), then b's turn.
  EXPECT_EQ(events->events(),
            (std::vector<std::string>{failed("a"), queued("b", 0), queued("c", 1), queued("b", 0), queued("c", 1)}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c"}));

  b->end.set_value();
  b->thread.join();
  ASSERT_EQ(c_turn.get(), true);
  c->end.set_value();
  c->thread.join();
  EXPECT_TRUE(ids().empty());
}

// Giving up in the middle must close the gap without passing the turn on: c moves from position 2
// to 1 while a stays at 0.
TEST_F(Queue, ADroppedWaitingLaunchLeavesTheQueueAndTheHolderKeepsTheTurn) {
  auto a = start("a");
  ASSERT_EQ(a->turn.get_future().get(), true);
  auto b = start("b");
  auto c = start("c");
  auto c_turn = c->turn.get_future();
  events->clear();

  b->stop.request_stop();
  EXPECT_EQ(b->turn.get_future().get(), false);
  // The launch reports false before its slot is destroyed, so the failure event is sure to be
  // recorded only after this join.
  b->thread.join();
  EXPECT_EQ(events->events(), (std::vector<std::string>{failed("b"), queued("a", 0), queued("c", 1)}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(turn_held());
  // The departure of b must not be taken for a release of the turn, so c still waits.
  EXPECT_EQ(c_turn.wait_for(50ms), std::future_status::timeout);

  a->end.set_value();
  a->thread.join();
  EXPECT_EQ(c_turn.get(), true);
  c->end.set_value();
  c->thread.join();
}

// A signal given after the waiter armed, before it waits, is not lost.
TEST(DownloadNotify, ASignalBetweenTheLookAndTheWaitStillWakes) {
  Notifier notify;
  const Notifier::Armed armed = notify.arm();
  // Joined at once, so the signal is over before the wait below begins. A wait that noticed only
  // signals arriving during it would hang here.
  std::thread([&] { notify.notify_all(); }).join();
  EXPECT_TRUE(notify.wait(armed));
  // Armed after the signal: only a later one wakes it, or a stop.
  std::stop_source stop;
  const Notifier::Armed later = notify.arm();
  std::thread stopper([&] { stop.request_stop(); });
  // False tells a stop from a signal. The stop may come before or during the wait, and the result
  // is the same.
  EXPECT_FALSE(notify.wait(later, stop.get_token()));
  stopper.join();
}

}  // namespace
}  // namespace tovik::desktop
