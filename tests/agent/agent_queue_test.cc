#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include <sys/stat.h>

#include "agent/agent_queue.h"
#include "base/json/writer.h"
#include "tests/support/fork.h"
#include "tests/support/numbered.h"
#include "tests/support/temp_dir.h"

namespace tovik::agent {
namespace {

QueuedDiagnostic record(std::string id, uint64_t queued_at, uint32_t retention_hours,
                        json::Json event = json::Json::object()) {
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
      {3600, 0, true},                                                               // 0 hours count as 1
      {3601, 0, false},     {7200, 2, true}, {7201, 2, false}, {604800, 500, true},  // at most 168 hours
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
    const std::vector<std::string> kept =
        extra ? std::vector<std::string>{"b", "c"} : std::vector<std::string>{"a", "b", "c"};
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

TEST(AgentQueueFile, AFileBeyondTheQueuesBoundStartsEmpty) {
  // No queue the agent writes is larger than 20 MiB; one record padded with
  // white space to the bound is read, one byte more is not read at all.
  test::TempDir dir;
  const auto path = dir / "agent-queue.json";
  const std::string one = json::write(std::vector<QueuedDiagnostic>{record("a", 5, 1)});
  for (uint64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    test::write_file(path, one + std::string(kMaxQueueBytes - one.size() + extra, ' '));
    EXPECT_EQ(ids(load_agent_queue(path)), extra ? std::vector<std::string>{} : std::vector<std::string>{"a"});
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

// A link someone planted at the temporary name is removed, never written
// through, and the queue file is a file of its own afterwards.
TEST(AgentQueueFile, ALinkAtTheTemporaryNameIsNeverWrittenThrough) {
  test::TempDir dir;
  const auto path = dir / "agent-queue.json";
  test::write_file(dir / "victim", "untouched");
  std::filesystem::create_symlink(dir / "victim", dir / "agent-queue.tmp");
  save_agent_queue({record("a", 1, 1)}, path);
  EXPECT_EQ(test::read_file(dir / "victim"), "untouched");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
  EXPECT_EQ(ids(load_agent_queue(path)), std::vector<std::string>{"a"});
}

// A child ended by an alarm shows a load that blocked.
TEST(AgentQueueFile, AFifoInPlaceOfTheQueueIsNoQueueAndNeverBlocks) {
  test::TempDir dir;
  const auto path = dir / "agent-queue.json";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto end = test::run_in_child_within(5, [&] { return load_agent_queue(path).empty() ? 0 : 1; });
  EXPECT_TRUE(end.exited) << "ended by signal " << end.code;
  EXPECT_EQ(end.code, 0);
}

}  // namespace
}  // namespace tovik::agent

namespace tovik::agent {
namespace {

// A due record of one tool process whose event is `event_bytes` written.
QueuedDiagnostic due(std::string id, uint32_t process_id, uint64_t next_upload_at, size_t event_bytes = 2,
                     std::string module_id = "m", std::string version = "1") {
  // A JSON string of n - 2 characters is n bytes written.
  QueuedDiagnostic r = record(std::move(id), 1000, 168, std::string(event_bytes - 2, 'e'));
  r.module_id = std::move(module_id);
  r.version = std::move(version);
  r.process_id = process_id;
  r.next_upload_at = next_upload_at;
  return r;
}

struct QueueFixture {
  test::TempDir dir;
  AgentQueue queue;
  QueueFixture() { queue.path = dir / "agent-queue.json"; }
  std::vector<std::string> batch_ids(uint64_t now) { return ids(take_runtime_batch(queue, now)); }
};

TEST(RuntimeBatch, OneProcessPerBatchInQueueOrder) {
  QueueFixture f;
  const uint64_t now = 5000;
  f.queue.records = {due("a1", 1, now),
                     due("b1", 2, now - 1),
                     due("later", 1, now + 1),
                     due("a2", 1, 0),
                     due("other-version", 1, now, 2, "m", "2"),
                     due("other-module", 1, now, 2, "n")};
  EXPECT_EQ(f.batch_ids(now), (std::vector<std::string>{"a1", "a2"}));
  // Taken records are held for 300 seconds, in memory and in the file.
  EXPECT_EQ(f.queue.records[0].next_upload_at, now + 300);
  EXPECT_EQ(f.queue.records[3].next_upload_at, now + 300);
  EXPECT_EQ(f.queue.records[1].next_upload_at, now - 1);
  auto saved = json::decode<std::vector<agent::QueuedDiagnostic>>(test::read_file(f.queue.path));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)[0].next_upload_at, now + 300);
  // The held ones are not offered again; the next process's turn comes.
  EXPECT_EQ(f.batch_ids(now), (std::vector<std::string>{"b1"}));
  EXPECT_EQ(f.batch_ids(now), (std::vector<std::string>{"other-version"}));
  EXPECT_EQ(f.batch_ids(now), (std::vector<std::string>{"other-module"}));
  EXPECT_TRUE(f.batch_ids(now).empty());
  EXPECT_EQ(f.batch_ids(now + 1), (std::vector<std::string>{"later"}));
  EXPECT_EQ(f.batch_ids(now + 300), (std::vector<std::string>{"a1", "a2"}));  // the hold has passed
}

TEST(RuntimeBatch, FiftyRecordsAtMost) {
  QueueFixture f;
  for (int i = 0; i < 60; ++i) f.queue.records.push_back(due(test::numbered("r", i), 7, 10));
  const auto first = f.batch_ids(10);
  ASSERT_EQ(first.size(), 50u);
  EXPECT_EQ(first.front(), "r0");
  EXPECT_EQ(first.back(), "r49");
  EXPECT_EQ(f.batch_ids(10).size(), 10u);
}

TEST(RuntimeBatch, EventBytesStopTheWalk) {
  struct Case {
    std::vector<size_t> sizes;
    size_t taken;
  };
  const Case cases[] = {
      {{300000, 300000, 10}, 1},  // the third is not looked at
      {{262144, 262144, 10}, 2},  // exactly 524288 fits
      {{262144, 262145}, 1},
      {{524289, 10}, 0},  // a first record too large alone blocks the batch
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    QueueFixture f;
    for (size_t k = 0; k < cases[i].sizes.size(); ++k) {
      f.queue.records.push_back(due(test::numbered("r", k), 7, 10, cases[i].sizes[k]));
    }
    EXPECT_EQ(f.batch_ids(10).size(), cases[i].taken);
    // What was not taken stays due.
    for (size_t k = cases[i].taken; k < f.queue.records.size(); ++k) EXPECT_EQ(f.queue.records[k].next_upload_at, 10u);
  }
}

TEST(RuntimeBatch, PrunesFirstAndWritesTheFileWhenNothingIsDue) {
  QueueFixture f;
  test::write_file(f.queue.path, "stale");
  EXPECT_TRUE(f.batch_ids(10).empty());
  EXPECT_EQ(test::read_file(f.queue.path), "[]");

  QueuedDiagnostic expired = due("old", 7, 0);
  expired.queued_at = 0;
  expired.retention_hours = 1;
  f.queue.records = {expired, due("fresh", 7, 0)};
  EXPECT_EQ(f.batch_ids(3601), (std::vector<std::string>{"fresh"}));
  EXPECT_EQ(ids(f.queue.records), (std::vector<std::string>{"fresh"}));

  // The hold saturates instead of wrapping.
  f.queue.records = {due("end", 7, 0)};
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  f.queue.records[0].queued_at = max;
  EXPECT_EQ(f.batch_ids(max - 1).size(), 1u);
  EXPECT_EQ(f.queue.records[0].next_upload_at, max);
}

TEST(QueueRemoval, ByIdAndByModule) {
  std::vector<QueuedDiagnostic> q = {due("a", 1, 0), due("b", 1, 0, 2, "m", "2"), due("c", 1, 0, 2, "n"),
                                     due("d", 2, 0)};
  retain_not_uploaded(q, {});
  retain_not_uploaded(q, {"zzz"});
  EXPECT_EQ(ids(q), (std::vector<std::string>{"a", "b", "c", "d"}));
  retain_not_uploaded(q, {"c", "a"});
  EXPECT_EQ(ids(q), (std::vector<std::string>{"b", "d"}));

  q = {due("a", 1, 0), due("b", 1, 0, 2, "m", "2"), due("c", 1, 0, 2, "n"), due("d", 2, 0), due("e", 1, 0, 2, "M")};
  remove_module_diagnostics(q, "m", "1");
  EXPECT_EQ(ids(q), (std::vector<std::string>{"b", "c", "e"}));

  reschedule_records(q, {"c", "missing"}, 99);
  EXPECT_EQ(q[0].next_upload_at, 0u);
  EXPECT_EQ(q[1].next_upload_at, 99u);
}

}  // namespace
}  // namespace tovik::agent
