// With the real agent and the test tool: the road from a tool's event and
// its crash through the queue file to the platform's diagnostics endpoint.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "agent/agent_queue.h"
#include "agent/diagnostics_upload.h"
#include "base/json/writer.h"
#include "tests/support/agent_tools.h"
#include "tests/support/fake_platform.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tovik::test {
namespace {

namespace fs = std::filesystem;
using agent::QueuedDiagnostic;
using json::Json;
using namespace std::chrono_literals;

const std::string kRuntimePath(agent::kRuntimeDiagnosticsPath);

// The launch request's policy: recording on, first upload after about a
// minute, kept a day.
const Json kPolicy = {{"enabled", true},
                      {"device_sampled", true},
                      {"upload_interval_minutes", 1},
                      {"local_retention_hours", 24},
                      {"policy_version", 3}};

// What the tool sends, and what of it is queued.
const Json kToolEvent = Json::parse(R"({
  "category": "Network_Error", "stage": "upload", "severity": "error",
  "summary": "upload to https://files.example.com/a?token=abc failed",
  "message": "signed in as bob@example.com", "stack": "at /home/bob/tool.py:3",
  "password": "hunter2", "details": {"attempt": 2}
})");
const Json kQueuedEvent = Json::parse(R"({
  "category": "network_error", "stage": "upload", "severity": "error", "exception_type": "",
  "summary": "upload to [网址参数已脱敏] failed",
  "message": "signed in as [邮箱已脱敏]", "stack": "at [用户路径已脱敏]/tool.py:3"
})");
const Json kQueuedCrash = Json::parse(R"({
  "category": "crash", "stage": "运行中", "exception_type": "工具进程异常退出", "summary": "工具进程异常退出",
  "message": "Agent 检测到工具连接意外中断", "severity": "critical", "stack": ""
})");

FakePlatform::Reply reply(int status, std::string body) {
  FakePlatform::Reply r;
  r.status = status;
  r.content_type = body.empty() ? "" : "application/json";
  r.body = std::move(body);
  return r;
}

class RecordedDiagnostics : public AgentToolTest {
 protected:
  std::vector<QueuedDiagnostic> queue_file() {
    auto records = json::decode<std::vector<agent::QueuedDiagnostic>>(read_file(world_.queue_file()));
    EXPECT_TRUE(records) << records.error().one_line();
    return records ? *records : std::vector<QueuedDiagnostic>{};
  }

  // Launches a tool with the recording policy that sends one event and then
  // exits without a close, and waits for both records in the queue file.
  // The agent is shut down afterwards.
  std::vector<QueuedDiagnostic> queue_event_and_crash() {
    const uint64_t before = agent::unix_now();
    start_agent();
    // The tool stays until its event is queued: a tool gone before its
    // connection is checked fails its session instead.
    const fs::path go = world_.root() / "go";
    Json body = launch("reporter", "l-r",
                       tool_folder("reporter", Json::array({hello("reporter"),
                                                            {{"do", "event"}, {"event", kToolEvent}},
                                                            {{"do", "wait_file"}, {"path", go.string()}},
                                                            {{"do", "exit"}, {"code", 3}}})));
    body["diagnostics_policy"] = kPolicy;
    pid_ = pid_of(request(body));
    EXPECT_TRUE(eventually([&] { return queue_file().size() == 1; })) << read_file(world_.queue_file());
    write_file(go, "");
    EXPECT_TRUE(eventually([&] { return queue_file().size() == 2; })) << read_file(world_.queue_file());
    const uint64_t after = agent::unix_now();
    EXPECT_EQ(agent_->standard_error(), "");
    shutdown();

    std::vector<QueuedDiagnostic> records = queue_file();
    if (records.size() != 2) return records;
    EXPECT_EQ(records[0].event, kQueuedEvent);
    EXPECT_EQ(records[1].event, kQueuedCrash);
    for (const QueuedDiagnostic& r : records) {
      SCOPED_TRACE(r.id);
      EXPECT_TRUE(std::regex_match(r.id, std::regex("[0-9]+-[0-9a-f]{32}")));
      EXPECT_EQ(r.module_id, "reporter");
      EXPECT_EQ(r.version, "1.0");
      EXPECT_EQ(r.process_id, static_cast<uint32_t>(pid_));
      EXPECT_GE(r.queued_at, before);
      EXPECT_LE(r.queued_at, after);
      EXPECT_GE(r.next_upload_at, r.queued_at + 48);
      EXPECT_LE(r.next_upload_at, r.queued_at + 72);
      EXPECT_EQ(r.retention_hours, 24u);
    }
    return records;
  }

  // The agent reads the file back at start: make every record due at once.
  void make_due() {
    std::vector<QueuedDiagnostic> records = queue_file();
    for (QueuedDiagnostic& r : records) r.next_upload_at = 0;
    agent::save_agent_queue(records, world_.queue_file());
  }

  void start_agent_with(const FakePlatform& platform) {
    // Rounds every 20 ms instead of every five seconds.
    agent_ = std::make_unique<AgentProcess>(world_, std::vector<std::string>{"--server", platform.base_url()},
                                            std::map<std::string, std::string>{{agent::kUploadPauseVariable, "20"}});
    ASSERT_TRUE(agent_->wait_until_serving());
  }

  pid_t pid_ = 0;
};

TEST_F(RecordedDiagnostics, EventAndCrashAreQueuedThenUploaded) {
  ASSERT_EQ(queue_event_and_crash().size(), 2u);
  make_due();
  FakePlatform platform;
  // One upload of both records, and none after it.
  platform.expect("POST", kRuntimePath, reply(200, "{}"));
  start_agent_with(platform);
  ASSERT_TRUE(eventually([&] { return platform.journal().size() == 1; }));
  const FakePlatform::Entry posted = platform.journal()[0];
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.target, "/api/v1/diagnostics/runtime");
  EXPECT_EQ(posted.body, json::canonical(Json{{"events", {kQueuedEvent, kQueuedCrash}}, {"process_id", pid_}}));
  EXPECT_TRUE(eventually([&] { return read_file(world_.queue_file()) == "[]"; }));
  shutdown();
  EXPECT_EQ(agent_->standard_error(), "");
}

TEST_F(RecordedDiagnostics, AFailedUploadWaitsFifteenMinutes) {
  const std::vector<QueuedDiagnostic> queued = queue_event_and_crash();
  ASSERT_EQ(queued.size(), 2u);
  for (const FakePlatform::Reply& failure : {reply(500, R"({"error":"down"})"), reply(204, "")}) {
    SCOPED_TRACE(failure.status);
    make_due();
    FakePlatform platform;
    platform.script("POST", kRuntimePath, failure);
    const uint64_t before = agent::unix_now();
    start_agent_with(platform);
    ASSERT_TRUE(eventually([&] { return platform.journal().size() == 1; }));
    // Taken into the batch the records are held for 300 s; the failure
    // moves them to 900 s after it.
    EXPECT_TRUE(eventually([&] {
      const auto records = queue_file();
      return records.size() == 2 && records[0].next_upload_at >= before + 900 &&
             records[1].next_upload_at >= before + 900;
    }));
    const uint64_t after = agent::unix_now();
    const std::vector<QueuedDiagnostic> kept = queue_file();
    ASSERT_EQ(kept.size(), 2u);
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].id, queued[i].id);
      EXPECT_LE(kept[i].next_upload_at, after + 900);
    }
    shutdown();
    EXPECT_EQ(agent_->standard_error(), "");
  }

  // A later launch of the same tool whose request carries no recording
  // policy drops them once its hello is accepted.
  start_agent();
  pid_of(request(
      launch("reporter", "l-quiet", tool_folder("quiet", Json::array({hello("reporter"), {{"do", "sleep"}}})))));
  EXPECT_TRUE(eventually([&] { return read_file(world_.queue_file()) == "[]"; }));
  shutdown();
}

}  // namespace
}  // namespace tovik::test
