/*
 * Checks the way of a tool's diagnostic from raw event to saved queue record. An event is reduced
 * to a fixed set of masked text members, bounded in size, given an id and a spread upload time,
 * and appended to the queue, which is pruned and written to disk. The policy steers this:
 * normalised, it sits in the session's slot, decides whether anything is recorded, and changes or
 * removes what the same module and version queued before. Slot and queue have a mutex each, and
 * the order in which they are taken matters.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "agent/diagnostics_intake.h"
#include "agent/tool_diagnostics.h"
#include "base/json/writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tovik::agent {
namespace {

using json::Json;

// The last three numbers are the interval in minutes, the retention in hours and the version.
// Nothing is clamped here, so values out of range reach the tested code unchanged.
protocol::DiagnosticPolicy policy(bool enabled, std::optional<bool> sampled, uint32_t rate, uint32_t interval,
                                  uint32_t retention, uint64_t version = 0) {
  protocol::DiagnosticPolicy p;
  p.enabled = enabled;
  p.device_sampled = sampled;
  p.sample_rate_bps = rate;
  p.upload_interval_minutes = interval;
  p.local_retention_hours = retention;
  p.policy_version = version;
  return p;
}

// Compares field by field so that a failure names the field that differs; a field added to the
// policy goes unchecked until it gets a line here.
void expect_policy(const protocol::DiagnosticPolicy& actual, const protocol::DiagnosticPolicy& expected) {
  EXPECT_EQ(actual.enabled, expected.enabled);
  EXPECT_EQ(actual.device_sampled, expected.device_sampled);
  EXPECT_EQ(actual.sample_rate_bps, expected.sample_rate_bps);
  EXPECT_EQ(actual.upload_interval_minutes, expected.upload_interval_minutes);
  EXPECT_EQ(actual.local_retention_hours, expected.local_retention_hours);
  EXPECT_EQ(actual.policy_version, expected.policy_version);
}

// Normalising limits the rate to 10000, the interval to 1..1440 minutes and the retention to
// 1..168 hours, and turns `enabled` off when `device_sampled` is false. An unset `device_sampled`
// leaves `enabled` alone, and the version passes through.
TEST(DiagnosticsPolicy, Normalisation) {
  struct Case {
    protocol::DiagnosticPolicy given;
    protocol::DiagnosticPolicy expected;
  };
  const Case cases[] = {
      {policy(true, std::nullopt, 0, 0, 0), policy(true, std::nullopt, 0, 1, 1)},
      {policy(true, true, 10000, 1440, 168, 7), policy(true, true, 10000, 1440, 168, 7)},
      {policy(true, true, 10001, 1441, 169), policy(true, true, 10000, 1440, 168)},
      {policy(true, std::nullopt, UINT32_MAX, UINT32_MAX, UINT32_MAX), policy(true, std::nullopt, 10000, 1440, 168)},
      // a device that is not sampled never records
      {policy(true, false, 5, 15, 72), policy(false, false, 5, 15, 72)},
      {policy(false, true, 5, 15, 72), policy(false, true, 5, 15, 72)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    expect_policy(protocol::normalize_diagnostics_policy(cases[i].given), cases[i].expected);
  }
  // These policies are not normalised first, so the check has to look at `device_sampled` itself:
  // false stops recording even with `enabled` true, while unset does not.
  EXPECT_FALSE(protocol::records_diagnostics(policy(true, false, 0, 15, 72)));
  EXPECT_TRUE(protocol::records_diagnostics(policy(true, std::nullopt, 0, 15, 72)));
  EXPECT_TRUE(protocol::records_diagnostics(policy(true, true, 0, 15, 72)));
  EXPECT_FALSE(protocol::records_diagnostics(policy(false, true, 0, 15, 72)));
  // The disabled policy keeps its zeros; the clamps would have made interval and retention 1.
  expect_policy(protocol::disabled_diagnostics_policy(), policy(false, std::nullopt, 0, 0, 0));
}

// The marker is no JSON text, so a dropped event cannot be mistaken for a reduced one.
std::string reduced_text(const Json& event) {
  auto reduced = reduce_tool_event(event);
  return reduced ? json::canonical(*reduced) : std::string("<dropped>");
}

// Matching ignores case but not surrounding space, hence "crash " is unknown. A category that is
// unknown, no text or missing turns into "other", so a bad category does not cost the event.
TEST(ReduceToolEvent, CategoryTable) {
  struct Case {
    Json category;
    std::string expected;
  };
  const Case cases[] = {
      {"CRASH", "crash"},
      {"Network_Error", "network_error"},
      {"page_adaptation_failure", "page_adaptation_failure"},
      {"crash ", "other"},
      {"exploit", "other"},
      {5, "other"},
      {nullptr, "other"},
      {Json::array({"crash"}), "other"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto reduced = reduce_tool_event(Json{{"category", cases[i].category}});
    ASSERT_TRUE(reduced);
    EXPECT_EQ((*reduced)["category"], cases[i].expected);
  }
  auto missing = reduce_tool_event(Json{{"summary", "s"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["category"], "other");
}

TEST(ReduceToolEvent, KeepsTheSevenTextMembersRedacted) {
  EXPECT_EQ(
      reduced_text(Json{{"summary", "only this"}}),
      R"({"category":"other","exception_type":"","message":"","severity":"","stack":"","stage":"","summary":"only this"})");

  const Json event = Json::parse(R"({
    "category": "Crash", "stage": "login", "exception_type": "IOException",
    "summary": "mail alice@example.com", "message": "token=abc123 failed",
    "stack": "at /home/alice/app.py line 3", "severity": 3,
    "user": "alice", "password": "hunter2", "details": {"x": 1}
  })");
  EXPECT_EQ(
      reduced_text(event),
      R"({"category":"crash","exception_type":"IOException","message":"[敏感信息已脱敏] failed",)"
      R"("severity":"","stack":"at [用户路径已脱敏]/app.py line 3","stage":"login","summary":"mail [邮箱已脱敏]"})");

  // A kept member that is no text becomes empty.
  EXPECT_EQ((*reduce_tool_event(Json{{"message", Json::object()}}))["message"], "");
}

TEST(ReduceToolEvent, DropsWhatIsNoObject) {
  for (const Json& event : {Json("crash"), Json::array({1}), Json(nullptr), Json(3)}) {
    SCOPED_TRACE(event.dump());
    EXPECT_FALSE(reduce_tool_event(event));
  }
}

TEST(ReduceToolEvent, AnEventItsAllowanceCannotCoverIsDropped) {
  // Dropped as the size bound drops one: never queued half masked, nor as
  // an event of masks.
  const Json event{{"category", "crash"}, {"message", "mail a@b.example"}, {"detail", {{"token", "x"}}}};
  // The event is tiny, so it is the allowance of zero seconds and not the size bound that drops
  // it; the same event passes with a minute.
  EXPECT_EQ(reduce_tool_event(event, RedactionAllowance(std::chrono::seconds(0))), std::nullopt);
  auto reduced = reduce_tool_event(event, RedactionAllowance(std::chrono::minutes(1)));
  ASSERT_TRUE(reduced);
  EXPECT_EQ((*reduced)["message"], "mail [邮箱已脱敏]");
}

TEST(ReduceToolEvent, SixteenKibibyteBound) {
  // With its texts empty the reduced event is 102 bytes, and each ASCII `x` adds one, so the
  // message below fills the canonical text to exactly the bound, or to one byte more.
  const size_t empty_size = reduced_text(Json::object()).size();
  for (size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    const Json event{{"message", std::string(kMaxQueuedEventBytes - empty_size + extra, 'x')}};
    auto reduced = reduce_tool_event(event);
    if (extra == 0) {
      ASSERT_TRUE(reduced);
      EXPECT_EQ(json::canonical(*reduced).size(), kMaxQueuedEventBytes);
    } else {
      EXPECT_FALSE(reduced);
    }
  }
  // Each member cut to 16384 bytes on its own is still too much together.
  EXPECT_FALSE(reduce_tool_event(Json{{"stack", std::string(20000, 's')}}));
  // Neither text passes 16384 bytes alone, but together they make 18000 before the member names
  // are added: the bound holds for the whole event.
  EXPECT_FALSE(reduce_tool_event(Json{{"stack", std::string(9000, 's')}, {"message", std::string(9000, 'm')}}));
  // Escapes count as written: 3000 line feeds are 6000 bytes.
  EXPECT_TRUE(reduce_tool_event(Json{{"stack", std::string(3000, '\n')}}));
}

// The delay lies between 0.8 and 1.2 times the interval in seconds, so 720 to 1080 for 15 minutes.
// It is derived from module, version and summary: the same failure gets the same delay, while
// different ones do not all fall due at one moment.
TEST(FirstUploadDelay, WithinTwentyPercentAndStablePerSummary) {
  for (uint32_t interval : {1u, 15u, 1440u}) {
    SCOPED_TRACE(interval);
    std::set<uint64_t> seen;
    for (int i = 0; i < 200; ++i) {
      const Json event{{"summary", "failure " + std::to_string(i)}};
      const uint64_t delay = first_upload_delay("tool", "1.0", event, interval);
      EXPECT_GE(delay, interval * 60 * 8 / 10);
      EXPECT_LE(delay, interval * 60 * 12 / 10);
      seen.insert(delay);
    }
    // One minute allows just the 25 whole seconds from 48 to 72, so more than 50 distinct delays
    // are out of reach there.
    if (interval >= 15) {
      EXPECT_GT(seen.size(), 50u);  // different summaries spread
    }
  }
  // Only module, version and summary count.
  const Json a{{"summary", "same"}, {"message", "one"}};
  const Json b{{"summary", "same"}, {"message", "two"}};
  EXPECT_EQ(first_upload_delay("tool", "1.0", a, 15), first_upload_delay("tool", "1.0", b, 15));
  std::set<uint64_t> by_module;
  for (int i = 0; i < 20; ++i) by_module.insert(first_upload_delay("tool" + std::to_string(i), "1.0", a, 15));
  EXPECT_GT(by_module.size(), 10u);
  // An interval beyond any policy still gives a finite delay.
  EXPECT_GE(first_upload_delay("tool", "1.0", a, UINT32_MAX), uint64_t{UINT32_MAX} * 48);
}

TEST(NewQueuedDiagnostic, FieldsIdAndSaturation) {
  const Json event{{"summary", "s"}};
  const protocol::DiagnosticPolicy p = protocol::normalize_diagnostics_policy(policy(true, std::nullopt, 0, 15, 500));
  const QueuedDiagnostic r = new_queued_diagnostic("tool", "2.1", 4242, event, 1'700'000'000, p);
  // The id is the queue time in seconds, a dash and 32 hex digits laid out as a version 4 UUID
  // without its dashes; the 4 and the [89ab] are the version and variant digits.
  EXPECT_TRUE(std::regex_match(r.id, std::regex("1700000000-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << r.id;
  EXPECT_EQ(r.module_id, "tool");
  EXPECT_EQ(r.version, "2.1");
  EXPECT_EQ(r.process_id, 4242u);
  // The event is stored as given, without the empty members that reduction would add, so reducing
  // it is up to the caller.
  EXPECT_EQ(r.event, event);
  EXPECT_EQ(r.queued_at, 1'700'000'000u);
  EXPECT_EQ(r.next_upload_at, 1'700'000'000u + first_upload_delay("tool", "2.1", event, 15));
  EXPECT_EQ(r.retention_hours, 168u);
  // Both ids share the time 5, so the part after the dash has to keep them apart.
  EXPECT_NE(new_diagnostic_id(5), new_diagnostic_id(5));

  const uint64_t late = std::numeric_limits<uint64_t>::max() - 10;
  // Ten seconds below the maximum, even the shortest delay of 720 seconds would wrap to a time
  // long past and make the record due at once; the sum stops at the maximum instead.
  EXPECT_EQ(new_queued_diagnostic("tool", "2.1", 1, event, late, p).next_upload_at,
            std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace tovik::agent

namespace tovik::agent {
namespace {

// The record is due from the moment it is queued, and its retention is stored without clamping.
QueuedDiagnostic queued(std::string id, std::string module_id, std::string version, uint64_t queued_at,
                        uint32_t retention_hours) {
  QueuedDiagnostic r;
  r.id = std::move(id);
  r.module_id = std::move(module_id);
  r.version = std::move(version);
  r.process_id = 1;
  r.event = Json::object();
  r.queued_at = queued_at;
  r.next_upload_at = queued_at;
  r.retention_hours = retention_hours;
  return r;
}

std::vector<std::string> ids_in(const AgentQueue& queue) {
  std::vector<std::string> out;
  for (const auto& r : queue.records) out.push_back(r.id);
  return out;
}

// The new record's `queued_at` serves as the clock for pruning: at 10000 the record from 0 is past
// its hour, while the one from 9000 is 1000 seconds old and stays. The new record goes to the end.
TEST(QueueIntake, AppendPrunesWithTheRecordsTimeAndSaves) {
  test::TempDir dir;
  AgentQueue queue;
  queue.path = dir / "agent-queue.json";
  queue.records = {queued("old", "m", "1", 0, 1), queued("kept", "m", "1", 9000, 1)};
  append_queued_diagnostic(queue, queued("new", "m", "1", 10000, 1));
  EXPECT_EQ(ids_in(queue), (std::vector<std::string>{"kept", "new"}));
  auto saved = json::decode<std::vector<agent::QueuedDiagnostic>>(test::read_file(queue.path));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 2u);
  EXPECT_EQ(saved->back().id, "new");
}

// A recording policy rewrites the retention of records with the same module and version; one that
// does not record removes them. Other tools' records keep their 72 hours, and expired ones are
// pruned in either case.
TEST(QueueIntake, APolicyReachesOnlyItsToolsRecords) {
  const uint64_t now = 100000;
  struct Case {
    protocol::DiagnosticPolicy policy;
    std::vector<std::string> kept;
    // The zeros in the table are compared with nothing, as no record of the tool is left in those
    // cases.
    uint32_t retention_of_own;  // when kept
  };
  const Case cases[] = {
      {protocol::normalize_diagnostics_policy(policy(true, std::nullopt, 0, 15, 24)),
       {"own", "own-2", "other-version", "other"},
       24},
      {protocol::normalize_diagnostics_policy(policy(true, true, 0, 15, 500)),
       {"own", "own-2", "other-version", "other"},
       168},
      // off, or a device not sampled: the tool's records go
      {protocol::normalize_diagnostics_policy(policy(false, std::nullopt, 0, 15, 24)), {"other-version", "other"}, 0},
      {protocol::normalize_diagnostics_policy(policy(true, false, 0, 15, 24)), {"other-version", "other"}, 0},
      {protocol::disabled_diagnostics_policy(), {"other-version", "other"}, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    test::TempDir dir;
    AgentQueue queue;
    queue.path = dir / "agent-queue.json";
    // Each neighbour differs from "tool" 1.0 in one part, the version or the module. "expired" is
    // 100000 seconds old with one hour allowed, so it goes under each of the policies.
    queue.records = {queued("own", "tool", "1.0", now, 72), queued("other-version", "tool", "2.0", now, 72),
                     queued("own-2", "tool", "1.0", now - 10, 72), queued("other", "tool2", "1.0", now, 72),
                     queued("expired", "tool3", "1.0", 0, 1)};
    apply_policy_to_queue(queue, "tool", "1.0", cases[i].policy, now);
    std::vector<std::string> kept = ids_in(queue);
    // Sorted on both sides, so the test does not depend on the order of the remaining records.
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> expected = cases[i].kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected);
    for (const auto& r : queue.records) {
      EXPECT_EQ(r.retention_hours, r.module_id == "tool" && r.version == "1.0" ? cases[i].retention_of_own : 72u)
          << r.id;
    }
    auto saved = json::decode<std::vector<agent::QueuedDiagnostic>>(test::read_file(queue.path));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), queue.records.size());
  }
}

const std::regex kRecordId("[0-9]+-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");

// A session of one tool with a clock the tests can move. The clock lambda holds `this`, so a
// copied or moved fixture would still read the first one's `now`; use it where it was built.
struct SessionFixture {
  test::TempDir dir;
  uint64_t now = 1'700'000'000;
  ToolDiagnosticsContext context{
      .module_id = "tool", .version = "1.0", .process_id = 4242, .queue = std::make_shared<AgentQueue>()};

  SessionFixture() {
    context.queue->path = dir / "agent-queue.json";
    context.now = [this] { return now; };
  }
  std::vector<QueuedDiagnostic>& records() { return context.queue->records; }
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // has a result. After a failed decode the caller gets an empty list.
  std::vector<QueuedDiagnostic> saved() const {
    auto records = json::decode<std::vector<agent::QueuedDiagnostic>>(test::read_file(context.queue->path));
    EXPECT_TRUE(records);
    return records ? *records : std::vector<QueuedDiagnostic>{};
  }
};

TEST(RecordToolDiagnostic, NothingUntilARecordingPolicyIsApplied) {
  SessionFixture f;
  // A new session's slot holds the disabled policy: not even a crash.
  record_tool_diagnostic(f.context, crash_event());
  record_tool_diagnostic(f.context, Json{{"summary", "s"}});
  EXPECT_TRUE(f.records().empty());
  // A refused event does not touch the disk either: not even an empty queue is written.
  EXPECT_FALSE(std::filesystem::exists(f.context.queue->path));

  struct Case {
    protocol::DiagnosticPolicy policy;
    bool records;
  };
  const Case cases[] = {
      {policy(true, std::nullopt, 0, 15, 72), true}, {policy(true, true, 0, 15, 72), true},
      {policy(true, false, 0, 15, 72), false},  // a device not sampled, whatever `enabled` says
      {policy(false, true, 0, 15, 72), false},       {policy(false, std::nullopt, 0, 15, 72), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    apply_session_diagnostics_policy(f.context, cases[i].policy);
    record_tool_diagnostic(f.context, crash_event());
    EXPECT_EQ(f.records().size(), cases[i].records ? 1u : 0u);
    // A policy that does not record drops what the tool queued before,
    // so each case starts from an empty queue.
    apply_session_diagnostics_policy(f.context, policy(false, std::nullopt, 0, 15, 72));
    EXPECT_TRUE(f.records().empty());
  }
}

TEST(RecordToolDiagnostic, QueuesTheReducedEventWithItsTimes) {
  SessionFixture f;
  // One minute gives a narrow window for the upload time, and 500 hours show that the clamped
  // retention is what reaches the record.
  apply_session_diagnostics_policy(f.context, policy(true, std::nullopt, 0, 1, 500));
  const Json event = Json::parse(R"({"category":"CRASH","summary":"mail bob@example.com","message":"token=abc1",
                                     "password":"hunter2","details":{"x":1}})");
  record_tool_diagnostic(f.context, event);
  ASSERT_EQ(f.records().size(), 1u);
  const QueuedDiagnostic& r = f.records()[0];
  EXPECT_TRUE(std::regex_match(r.id, kRecordId)) << r.id;
  EXPECT_TRUE(r.id.starts_with("1700000000-")) << r.id;
  EXPECT_EQ(r.module_id, "tool");
  EXPECT_EQ(r.version, "1.0");
  EXPECT_EQ(r.process_id, 4242u);
  EXPECT_EQ(json::canonical(r.event),
            R"({"category":"crash","exception_type":"","message":"[敏感信息已脱敏]","severity":"","stack":"",)"
            R"("stage":"","summary":"mail [邮箱已脱敏]"})");
  EXPECT_EQ(r.queued_at, f.now);
  // One minute, give or take a fifth.
  EXPECT_GE(r.next_upload_at, f.now + 48);
  EXPECT_LE(r.next_upload_at, f.now + 72);
  EXPECT_EQ(r.retention_hours, 168u);  // the normalised retention
  // Recording saves the queue before it returns, so file and memory agree byte for byte.
  EXPECT_EQ(test::read_file(f.context.queue->path), json::write(f.records()));

  // Dropped: what is no object, and an event too long once reduced.
  for (const Json& dropped : {Json("boom"), Json::array({event}), Json(nullptr), Json(7),
                              Json{{"stack", std::string(kMaxQueuedEventBytes, 's')}}}) {
    record_tool_diagnostic(f.context, dropped);
  }
  EXPECT_EQ(f.records().size(), 1u);

  // The clock moves so that the second `queued_at` must come from a fresh reading and not from the
  // first record or the session's start.
  f.now += 10;
  record_tool_diagnostic(f.context, crash_event());
  ASSERT_EQ(f.records().size(), 2u);
  EXPECT_EQ(json::canonical(f.records()[1].event),
            R"({"category":"crash","exception_type":"工具进程异常退出","message":"Agent 检测到工具连接意外中断",)"
            R"("severity":"critical","stack":"","stage":"运行中","summary":"工具进程异常退出"})");
  EXPECT_EQ(f.records()[1].queued_at, f.now);
  EXPECT_EQ(f.saved().size(), 2u);
}

TEST(RecordToolDiagnostic, WorksWithTheSlotsPolicyNormalised) {
  SessionFixture f;
  {
    // Only apply_session_diagnostics_policy fills the slot, and it
    // normalises; recording keeps the bounds on its own all the same.
    std::lock_guard slot(f.context.policy->mutex);
    // Written straight into the slot to get the zeros past the normalising call. The lock has to
    // end with this block, since recording takes the same mutex and would otherwise wait for ever.
    f.context.policy->policy = policy(true, std::nullopt, 0, 0, 0);
  }
  record_tool_diagnostic(f.context, Json{{"summary", "s"}});
  ASSERT_EQ(f.records().size(), 1u);
  // Zero hours and zero minutes are both raised to 1, hence a delay of 48 to 72 seconds instead of
  // an upload at once.
  EXPECT_EQ(f.records()[0].retention_hours, 1u);
  EXPECT_GE(f.records()[0].next_upload_at, f.now + 48);
  EXPECT_LE(f.records()[0].next_upload_at, f.now + 72);
}

TEST(ApplySessionDiagnosticsPolicy, NormalisesStoresAndReachesOnlyItsToolsRecords) {
  SessionFixture f;
  // Only "own" matches both module and version. "expired" is 73 hours old with 72 allowed, so it
  // leaves although the policy is not meant for its tool.
  f.records() = {queued("own", "tool", "1.0", f.now, 72), queued("other-version", "tool", "2.0", f.now, 72),
                 queued("other-tool", "tool2", "1.0", f.now, 72),
                 queued("expired", "tool3", "1.0", f.now - 73 * 3600, 72)};  // pruned with the session's clock
  apply_session_diagnostics_policy(f.context, policy(true, true, 0, 0, 500));
  {
    std::lock_guard slot(f.context.policy->mutex);
    const protocol::DiagnosticPolicy& stored = f.context.policy->policy;
    EXPECT_TRUE(stored.enabled);
    EXPECT_EQ(stored.device_sampled, true);
    EXPECT_EQ(stored.upload_interval_minutes, 1u);
    EXPECT_EQ(stored.local_retention_hours, 168u);
  }
  ASSERT_EQ(f.records().size(), 3u);
  // The tool's record gets the same clamped value as the slot, 168 from 500; the other version and
  // the other tool keep their 72.
  EXPECT_EQ(f.records()[0].retention_hours, 168u);
  EXPECT_EQ(f.records()[1].retention_hours, 72u);
  EXPECT_EQ(f.records()[2].retention_hours, 72u);
  EXPECT_EQ(f.saved().size(), 3u);

  // A device that is not sampled: stored as off, and the tool's records go.
  apply_session_diagnostics_policy(f.context, policy(true, false, 0, 15, 72));
  {
    std::lock_guard slot(f.context.policy->mutex);
    // The policy arrived with `enabled` true; normalising turned it off before it was stored.
    EXPECT_FALSE(f.context.policy->policy.enabled);
  }
  ASSERT_EQ(f.records().size(), 2u);
  EXPECT_EQ(f.records()[0].id, "other-version");
  EXPECT_EQ(f.records()[1].id, "other-tool");
  EXPECT_EQ(f.saved().size(), 2u);
}

TEST(ApplySessionDiagnosticsPolicy, ReleasesTheQueueBeforeTakingTheSlot) {
  // Recording takes the slot and then the queue; applying must never hold
  // the queue while it waits for the slot.
  SessionFixture f;
  f.records() = {queued("own", "tool", "1.0", f.now, 72)};
  // Taken before the thread starts, so the applier is certain to find the slot held and has to
  // wait there.
  std::unique_lock slot(f.context.policy->mutex);
  std::thread applier([&] { apply_session_diagnostics_policy(f.context, policy(false, std::nullopt, 0, 15, 72)); });
  // While the slot is still ours, the queue's part gets done (the file
  // written) and its mutex free again.
  const bool queue_done = test::eventually([&] {
    // The records above were put in memory only, so the file is missing until the applier has
    // saved. Without this check, a try made before the applier even ran would find the mutex free
    // and prove nothing.
    if (!std::filesystem::exists(f.context.queue->path)) return false;
    // A plain lock would hang the test if the applier kept the queue while waiting for the slot;
    // trying lets the poll give up and report false.
    std::unique_lock queue(f.context.queue->mutex, std::try_to_lock);
    return queue.owns_lock();
  });
  // Must come before the join, because the applier needs the slot to finish.
  slot.unlock();
  applier.join();
  EXPECT_TRUE(queue_done);
  EXPECT_EQ(test::read_file(f.context.queue->path), "[]");
  std::lock_guard stored(f.context.policy->mutex);
  // Shows that the policy was stored once the slot came free: the wait delayed that step and did
  // not skip it.
  EXPECT_EQ(f.context.policy->policy.upload_interval_minutes, 15u);
}

}  // namespace
}  // namespace tovik::agent
