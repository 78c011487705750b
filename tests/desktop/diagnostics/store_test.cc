#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/json/writer.h"
#include "desktop/diagnostics/recording.h"
#include "desktop/diagnostics/store.h"
#include "tests/desktop/diagnostics/diagnostics_world.h"
#include "tests/support/expect.h"
#include "tests/support/numbered.h"
#include "tests/support/temp_dir.h"

namespace tovik::desktop {
namespace {

using json::Json;
using test::DiagnosticsWorld;

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

QueuedDiagnostic entry(std::string id, uint64_t queued_at, uint64_t next_upload_at, std::string version = "1.3.54",
                       Json event = Json{{"summary", "s"}}) {
  return {std::move(id), std::move(version), std::move(event), queued_at, next_upload_at, 72};
}

std::vector<std::string> ids_of(const std::vector<QueuedDiagnostic>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

TEST(DiagnosticsStore, AnEnabledPolicyQueuesTheRedactedEvent) {
  DiagnosticsWorld world;
  world.enable(/*interval_minutes=*/1);
  Json breadcrumbs = Json::array();
  for (int i = 0; i < 41; ++i) breadcrumbs.push_back("crumb " + std::to_string(i));
  breadcrumbs[0] = Json{{"cmd", "login"}, {"password", "hunter2"}};
  record_desktop_diagnostic(world.store(), Json{{"message", "mail bob@example.com " + repeat("x", 5000)},
                                                {"summary", "boom"},
                                                {"category", 5},
                                                {"stage", true},
                                                {"exception_type", repeat("中", 1700)},
                                                {"stack", Json::array({"not a text"})},
                                                {"breadcrumbs", breadcrumbs},
                                                {"extra", "dropped"}});

  const Json file = world.file_json();
  ASSERT_EQ(file.size(), 1u) << world.file_text();
  const Json& e = file[0];
  const uint64_t now = world.clock().now;
  const std::string event_text = json::canonical(e["event"]);
  EXPECT_EQ(e["id"], std::to_string(now) + "-" + sha256_hex(event_text).substr(0, 12));
  EXPECT_TRUE(std::regex_match(e["id"].get<std::string>(), std::regex("1700000000-[0-9a-f]{12}")));
  EXPECT_EQ(e["version"], "1.3.54");
  EXPECT_EQ(e["queued_at"], now);
  // an interval of one minute: 60 - 12 + a jitter of 0 to 24 seconds
  const uint64_t wait = e["next_upload_at"].get<uint64_t>() - e["queued_at"].get<uint64_t>();
  EXPECT_GE(wait, 48u);
  EXPECT_LE(wait, 72u);
  // the jitter comes from the digest of "<fingerprint>:<version>:<summary as
  // JSON>", the summary with its quotes: first four bytes, big-endian, mod 25
  const Sha256Digest jitter_digest = [] {
    Sha256 h;
    h.update(std::string(test::kTestFingerprint) + ":1.3.54:\"boom\"");
    return h.finish();
  }();
  const uint64_t jitter_bytes = uint64_t{jitter_digest[0]} << 24 | uint64_t{jitter_digest[1]} << 16 |
                                uint64_t{jitter_digest[2]} << 8 | uint64_t{jitter_digest[3]};
  EXPECT_EQ(wait, 48 + jitter_bytes % 25);
  EXPECT_EQ(e["retention_hours"], 72);

  const Json& event = e["event"];
  EXPECT_EQ(event.size(), 9u) << event_text;
  EXPECT_EQ(event["category"], 5);
  EXPECT_EQ(event["stage"], true);
  EXPECT_EQ(event["stack"], "");
  // 5100 bytes of 3-byte characters: cut to 3999, on a character boundary
  EXPECT_EQ(event["exception_type"], repeat("中", 1333));
  EXPECT_EQ(event["severity"], "");
  EXPECT_EQ(event["summary"], "boom");
  EXPECT_EQ(event["message"], ("mail [邮箱已脱敏] " + repeat("x", 5000)).substr(0, 4000));
  ASSERT_EQ(event["breadcrumbs"].size(), 40u);
  EXPECT_EQ(event["breadcrumbs"][0], (Json{{"cmd", "login"}, {"password", "[已脱敏]"}}));
  EXPECT_EQ(event["breadcrumbs"][39], "crumb 39");
  // the file holds the members in their sorted order
  EXPECT_TRUE(event_text.starts_with(R"({"breadcrumbs":[)")) << event_text;
}

TEST(DiagnosticsStore, TheGateDecidesWhatIsRecorded) {
  // Where this device falls in the sample: the digest the gate uses.
  const Sha256Digest digest = [] {
    Sha256 h;
    h.update(std::string(test::kTestFingerprint) + ":1.3.54");
    return h.finish();
  }();
  const uint32_t place = static_cast<uint32_t>((digest[0] << 8 | digest[1]) % 10000);

  struct Case {
    bool enabled;
    std::optional<bool> sampled;
    uint32_t rate;
    bool records;
  };
  const Case cases[] = {
      {false, true, 10000, false},        {true, false, 10000, false},         {true, true, 0, true},
      {true, std::nullopt, 10000, true},  {true, std::nullopt, 0, false},      {true, std::nullopt, place + 1, true},
      {true, std::nullopt, place, false}, {false, std::nullopt, 10000, false},
  };
  for (const Case& c : cases) {
    DiagnosticsWorld world;
    DesktopDiagnosticPolicy policy;
    policy.enabled = c.enabled;
    policy.device_sampled = c.sampled;
    policy.sample_rate_bps = c.rate;
    apply_diagnostic_policy(world.store(), policy);
    record_desktop_diagnostic(world.store(), Json{{"summary", "x"}});
    EXPECT_EQ(world.file_json().size(), c.records ? 1u : 0u)
        << c.enabled << " " << (c.sampled ? std::to_string(*c.sampled) : "absent") << " " << c.rate;
  }
  // recording off keeps the file at "[]"
  DiagnosticsWorld off;
  record_desktop_diagnostic(off.store(), Json{{"summary", "x"}});
  EXPECT_EQ(off.file_text(), "[]");
}

TEST(DiagnosticsStore, ANonObjectEventIsRecordedEmpty) {
  DiagnosticsWorld world;
  world.enable();
  record_desktop_diagnostic(world.store(), Json("just a text"));
  const Json file = world.file_json();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(
      json::canonical(file[0]["event"]),
      R"({"breadcrumbs":[],"category":"","exception_type":"","message":"","occurred_at":"","severity":"","stack":"","stage":"","summary":""})");
}

TEST(DiagnosticsStore, TheEventSizeLimitIsInclusive) {
  const std::string empty_event =
      R"({"breadcrumbs":[],"category":"","exception_type":"","message":"","occurred_at":"","severity":"","stack":"","stage":"","summary":""})";
  for (size_t size : {size_t{16384}, size_t{16385}}) {
    DiagnosticsWorld world;
    world.enable();
    // Plain letters, no pattern in them, spread over five members.
    size_t pad = size - empty_event.size();
    Json event = Json::object();
    for (const char* key : {"message", "stack", "summary", "exception_type", "severity"}) {
      const size_t here = std::min<size_t>(pad, 4000);
      event[key] = repeat("x", here);
      pad -= here;
    }
    ASSERT_EQ(pad, 0u);
    record_desktop_diagnostic(world.store(), event);
    EXPECT_EQ(world.file_json().size(), size == 16384 ? 1u : 0u) << size;
  }
}

TEST(DiagnosticsStore, StartUpReadsPrunesAndRewritesTheFile) {
  struct Case {
    std::string content;
    std::string after;
  };
  const std::string kept = json::write(entry("new", 1'700'000'000 - 3600, 0));
  const std::string old = json::write(entry("old", 1'700'000'000 - 72 * 3600 - 1, 0));
  const std::string edge = json::write(entry("edge", 1'700'000'000 - 72 * 3600, 0));
  const std::string future = json::write(entry("future", 1'800'000'000, 0));
  const Case cases[] = {
      {"", "[]"},
      {"{}", "[]"},
      {"not json", "[]"},
      {"[1]", "[]"},
      {"[" + kept + "] x", "[]"},
      {"[" + kept + "," + kept.substr(0, kept.size() - 1) + "]", "[]"},
      {" [" + old + "," + kept + "," + edge + "," + future + "]\n", "[" + kept + "," + edge + "," + future + "]"},
  };
  for (const Case& c : cases) {
    DiagnosticsWorld world;
    test::write_file(world.queue_file(), c.content);
    world.reload();
    EXPECT_EQ(world.file_text(), c.after) << c.content;
    EXPECT_FALSE(std::filesystem::exists(world.queue_file().parent_path() / "desktop-queue.tmp"));
  }
}

TEST(DiagnosticsStore, LoadFailsWhenTheFolderCannotBeMade) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  auto loaded = load_desktop_diagnostics(dir / "file", "1.3.54", "fp");
  EXPECT_EQ(test::chain_of(loaded),
            "create " + (dir / "file" / "diagnostics").string() + ": Not a directory (os error 20)");
}

TEST(DiagnosticsStore, APlantedTemporaryLinkIsNotWrittenThrough) {
  DiagnosticsWorld world;
  const std::filesystem::path victim = world.config() / "victim";
  test::write_file(victim, "keep");
  std::filesystem::create_symlink(victim, world.queue_file().parent_path() / "desktop-queue.tmp");
  world.enable();
  record_desktop_diagnostic(world.store(), Json{{"summary", "x"}});
  EXPECT_EQ(test::read_file(victim), "keep");
  EXPECT_EQ(world.file_json().size(), 1u);
}

TEST(DiagnosticsStore, PoliciesRestampPruneOrEmpty) {
  DiagnosticsWorld world;
  const uint64_t now = world.clock().now;
  world.add_entry(entry("a", now - 7201, 0));
  world.add_entry(entry("b", now - 7200, 0));
  world.add_entry(entry("c", now, 0));
  // recording on with 2 hours: every entry re-stamped, the older one gone
  world.enable(15, 2);
  auto entries = world.entries();
  EXPECT_EQ(ids_of(entries), (std::vector<std::string>{"b", "c"}));
  for (const auto& e : entries) EXPECT_EQ(e.retention_hours, 2u);
  EXPECT_EQ(world.file_json().size(), 2u);
  // enabled but the device not sampled: applied as off, the queue emptied
  DesktopDiagnosticPolicy unsampled;
  unsampled.enabled = true;
  unsampled.device_sampled = false;
  apply_diagnostic_policy(world.store(), unsampled);
  EXPECT_FALSE(current_diagnostic_policy(world.store()).enabled);
  EXPECT_EQ(world.file_text(), "[]");
  record_desktop_diagnostic(world.store(), Json{{"summary", "x"}});
  EXPECT_EQ(world.file_text(), "[]");
}

TEST(DiagnosticsStore, TheLimitsOfAnAppliedPolicy) {
  DiagnosticsWorld world;
  DesktopDiagnosticPolicy wide{true, true, 20000, 0, 500, 0, 1, 9};
  apply_diagnostic_policy(world.store(), wide, 9);
  EXPECT_EQ(current_diagnostic_policy(world.store()),
            (DesktopDiagnosticPolicy{true, true, 10000, 1, 168, 1, uint64_t{1} << 20, 9}));
  EXPECT_EQ(synced_diagnostic_policy_version(world.store()), 9u);
  // the agent's form for a tool launch: the same switch, sampling and numbers
  const protocol::DiagnosticPolicy tool = tool_diagnostics_policy(world.store());
  EXPECT_EQ(
      json::write(tool),
      R"({"enabled":true,"device_sampled":true,"sample_rate_bps":10000,"upload_interval_minutes":1,"local_retention_hours":168,"policy_version":9})");

  DesktopDiagnosticPolicy narrow{false, std::nullopt, 1, 5000, 0, 500, uint64_t{6} << 30, 0};
  apply_diagnostic_policy(world.store(), narrow);
  EXPECT_EQ(current_diagnostic_policy(world.store()),
            (DesktopDiagnosticPolicy{false, std::nullopt, 1, 1440, 1, 90, uint64_t{5} << 30, 0}));
  EXPECT_EQ(synced_diagnostic_policy_version(world.store()), std::nullopt);
  EXPECT_FALSE(tool_diagnostics_policy(world.store()).enabled);
}

TEST(DiagnosticsStore, BatchesTakeDueEntriesOfOneVersion) {
  DiagnosticsWorld world;
  const uint64_t now = world.clock().now;
  world.add_entry(entry("later", now, now + 1));
  world.add_entry(entry("old-version", now, now, "1.3.53"));
  for (int i = 0; i < 60; ++i) world.add_entry(entry(test::numbered("e", i), now, now - 1));

  // the first due entry's version only, 50 at most
  auto first = take_diagnostic_batch(world.queue());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->version, "1.3.53");
  EXPECT_EQ(first->ids, std::vector<std::string>{"old-version"});
  auto second = take_diagnostic_batch(world.queue());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->version, "1.3.54");
  ASSERT_EQ(second->ids.size(), 50u);
  EXPECT_EQ(second->ids.front(), "e0");
  EXPECT_EQ(second->events.front(), (Json{{"summary", "s"}}));
  auto third = take_diagnostic_batch(world.queue());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->ids.size(), 10u);
  EXPECT_EQ(third->ids.front(), "e50");
  // everything taken waits 900 seconds, in memory and in the file
  EXPECT_FALSE(take_diagnostic_batch(world.queue()));
  for (const Json& e : world.file_json()) {
    if (e["id"] != "later") {
      EXPECT_EQ(e["next_upload_at"], now + 900) << e["id"];
    }
  }
  world.clock().now = now + 1;
  auto due_again = take_diagnostic_batch(world.queue());
  ASSERT_TRUE(due_again);
  EXPECT_EQ(due_again->ids, std::vector<std::string>{"later"});
}

TEST(DiagnosticsStore, ABatchHoldsAtMost512KiBOfEvents) {
  DiagnosticsWorld world;
  const uint64_t now = world.clock().now;
  // events of 16000 bytes each: 2 + 32 * 16000 + 31 commas fit, a 33rd not
  const Json big{{"m", repeat("x", 16000 - 8)}};
  ASSERT_EQ(json::canonical(big).size(), 16000u);
  for (int i = 0; i < 40; ++i) world.add_entry(entry(test::numbered("b", i), now, now, "1.3.54", big));
  auto batch = take_diagnostic_batch(world.queue());
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->ids.size(), 32u);
  EXPECT_EQ(take_diagnostic_batch(world.queue())->ids.size(), 8u);
}

TEST(DiagnosticsStore, DeferRemoveAndClear) {
  DiagnosticsWorld world;
  const uint64_t now = world.clock().now;
  for (const char* id : {"a", "b", "c", "d"}) world.add_entry(entry(id, now, now));
  defer_diagnostic_batch(world.queue(), {"b", "d", "unknown"});
  auto entries = world.entries();
  EXPECT_EQ(entries[0].next_upload_at, now);
  EXPECT_EQ(entries[1].next_upload_at, now + 900);
  EXPECT_EQ(entries[3].next_upload_at, now + 900);
  remove_uploaded_diagnostics(world.queue(), {"c", "a"});
  EXPECT_EQ(ids_of(world.entries()), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(world.file_json().size(), 2u);
  // the retry time saturates
  world.clock().now = UINT64_MAX - 10;
  defer_diagnostic_batch(world.queue(), {"b"});
  EXPECT_EQ(world.entries()[0].next_upload_at, UINT64_MAX);
  clear_diagnostic_queue(world.queue());
  EXPECT_EQ(world.file_text(), "[]");
}

TEST(DiagnosticsStore, TheQueueIsCappedAt20MiB) {
  const uint64_t now = 1'700'000'000;
  std::vector<QueuedDiagnostic> entries;
  for (int i = 0; i < 1400; ++i) {
    entries.push_back(entry("big" + std::to_string(i), now, now, "1.3.54", Json{{"m", repeat("y", 16000)}}));
  }
  const size_t one = json::write(entries[0]).size();
  prune_diagnostic_queue(entries, 72, now);
  const size_t total = json::write(entries).size();
  EXPECT_LE(total, 20971520u);
  EXPECT_GT(total + one + 1, 20971520u);    // one more would not fit
  EXPECT_EQ(entries.back().id, "big1399");  // the oldest went
}

}  // namespace
}  // namespace tovik::desktop
