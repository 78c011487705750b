#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_queue.h"
#include "core/json/writer.h"
#include "tests/support/temp_dir.h"

namespace tovik::agent {
namespace {

QueuedDiagnostic record(std::string id, uint64_t queued_at, uint32_t retention_hours, json::Json event = json::Json::object()) {
  QueuedDiagnostic r;
  r.id = std::move(id);
  r.module_id = "m";
  r.version = "1";
  r.process_id = 7;
  r.event = std::move(event);
  r.queued_at = queued_at;
  r.next_upload_at = queued_at;
  r.retention_hours = retention_hours;
  return r;
}

std::vector<std::string> ids(const std::vector<QueuedDiagnostic>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

TEST(AgentQueueFile, PruneByRetention) {
  const uint64_t now = 1'000'000;
  struct Case {
    uint64_t age;
    uint32_t hours;
    bool stays;
  };
  const Case cases[] = {
      {3600, 0, true},          // 0 hours count as 1
      {3601, 0, false},
      {7200, 2, true},
      {7201, 2, false},
      {604800, 500, true},      // at most 168 hours
      {604801, 500, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::vector<QueuedDiagnostic> q = {record("a", now - cases[i].age, cases[i].hours)};
    prune_agent_queue(q, now);
    EXPECT_EQ(q.size(), cases[i].stays ? 1u : 0u);
  }
  // A record queued "in the future" has age 0.
  std::vector<QueuedDiagnostic> future = {record("f", now + 10'000'000, 1)};
  prune_agent_queue(future, now);
  EXPECT_EQ(future.size(), 1u);
}

TEST(AgentQueueFile, PruneDropsOldestWhileOverTwentyMebibytes) {
  // Three records; the second's event is sized so that the whole array is
  // exactly the bound, then one byte more.
  for (uint64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    std::vector<QueuedDiagnostic> q = {record("a", 100, 1), record("b", 100, 1, "x"), record("c", 100, 1)};
    const size_t size_now = json::write(q).size();
    q[1].event = std::string(1 + kMaxQueueBytes - size_now + extra, 'x');
    ASSERT_EQ(json::write(q).size(), kMaxQueueBytes + extra);
    prune_agent_queue(q, 100);
    const std::vector<std::string> kept = extra ? std::vector<std::string>{"b", "c"} : std::vector<std::string>{"a", "b", "c"};
    EXPECT_EQ(ids(q), kept);
  }
  // A single record larger than the bound leaves an empty queue.
  std::vector<QueuedDiagnostic> huge = {record("h", 100, 1, std::string(kMaxQueueBytes, 'x'))};
  prune_agent_queue(huge, 100);
  EXPECT_TRUE(huge.empty());
}

TEST(AgentQueueFile, SaveThenLoadAndBadFilesGiveAnEmptyQueue) {
  test::TempDir dir;
  const auto path = dir / "agent-queue.json";
  EXPECT_TRUE(load_agent_queue(path).empty());  // missing

  std::vector<QueuedDiagnostic> q = {record("a", 5, 1, json::Json{{"summary", "s"}}), record("b", 6, 2)};
  save_agent_queue(q, path);
  EXPECT_EQ(test::read_file(path),
            R"([{"id":"a","module_id":"m","version":"1","process_id":7,"event":{"summary":"s"},"queued_at":5,)"
            R"("next_upload_at":5,"retention_hours":1},{"id":"b","module_id":"m","version":"1","process_id":7,)"
            R"("event":{},"queued_at":6,"next_upload_at":6,"retention_hours":2}])");
  EXPECT_FALSE(std::filesystem::exists(dir / "agent-queue.tmp"));
  EXPECT_EQ(ids(load_agent_queue(path)), (std::vector<std::string>{"a", "b"}));

  for (std::string bad : {"", "{}", "[{\"id\":\"a\"}]", "[] x", "[1]"}) {
    SCOPED_TRACE(bad);
    test::write_file(path, bad);
    EXPECT_TRUE(load_agent_queue(path).empty());
  }
}

TEST(AgentQueueFile, FailedSaveLeavesTheFileAsItWas) {
  test::TempDir dir;
  const auto path = dir / "agent-queue.json";
  test::write_file(path, "[]");
  // The temporary sibling cannot be created: a folder stands in its place.
  std::filesystem::create_directory(dir / "agent-queue.tmp");
  save_agent_queue({record("a", 1, 1)}, path);
  EXPECT_EQ(test::read_file(path), "[]");
}

}  // namespace
}  // namespace tovik::agent
