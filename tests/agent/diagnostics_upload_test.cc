/*
 * Checks how queued runtime diagnostics reach the platform over HTTP, from a single post up to a
 * running agent. The lowest tests call post_platform_api against scripted servers and compare
 * error texts exactly, so the wording is fixed here too. Above them, UploadFixture drives
 * upload_runtime_batch with a queue and a clock that the test can change between rounds. A round
 * picks due records of one process, posts them, then removes or postpones just those. The rest
 * covers the upload thread, the agent process, the pause setting and the fake platform's own
 * strictness.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "agent/agent_queue.h"
#include "agent/diagnostics_upload.h"
#include "agent/platform_api.h"
#include "base/json/writer.h"
#include "tests/support/agent_process.h"
#include "tests/support/expect.h"
#include "tests/support/fake_platform.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"

namespace tovik::agent {
namespace {

using json::Json;
using namespace std::chrono_literals;
using test::FakePlatform;

const std::string kPath(kRuntimeDiagnosticsPath);

// Builds a new client on each call, so a test about connection reuse has to hold one over several
// posts. A temporary used as *client() lives until the post has returned.
std::shared_ptr<net::HttpClient> client(std::chrono::milliseconds timeout = kHttpTimeout) {
  net::HttpSettings settings = agent_http_settings();
  settings.timeout = timeout;
  auto c = net::HttpClient::create(settings);
  EXPECT_TRUE(c);
  return *c;
}

FakePlatform::Reply raw(int status, std::string body, std::string content_type = "application/json") {
  FakePlatform::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

TEST(PostPlatformApi, PostsCompactJsonAndReadsTheReply) {
  FakePlatform platform;
  platform.expect("POST", kPath, raw(200, R"({"accepted": 2})"));
  const Json body = Json::parse(R"({"process_id": 7, "events": [{"b": 1, "a": "中"}]})");
  auto reply = post_platform_api(platform.base_url(), *client(), kPath, body);
  ASSERT_TRUE(reply) << reply.error().one_line();
  EXPECT_EQ(*reply, Json({{"accepted", 2}}));
  const auto journal = platform.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].method, "POST");
  EXPECT_EQ(journal[0].target, "/api/v1/diagnostics/runtime");
  EXPECT_EQ(journal[0].content_type, "application/json");
  EXPECT_EQ(journal[0].authorization, "");  // the runtime endpoint takes no sign-in
  EXPECT_EQ(journal[0].body, R"({"events":[{"a":"中","b":1}],"process_id":7})");
}

TEST(PostPlatformApi, Failures) {
  FakePlatform platform;
  const std::string url = platform.base_url() + kPath;
  struct Case {
    FakePlatform::Reply reply;
    std::string chain;
  };
  // The status is judged before the body: 500, 404 and 400 fail alike whether or not the body is
  // JSON. 204 and 200 pass that step and fail on decoding, the 204 because an empty body is no
  // JSON value.
  const Case cases[] = {
      {raw(500, R"({"error":"down"})"), "HTTP status 500 for url (" + url + ")"},
      {raw(404, "not here", "text/plain"), "HTTP status 404 for url (" + url + ")"},
      {raw(400, "{}"), "HTTP status 400 for url (" + url + ")"},
      {raw(204, "", ""), "decode API response: EOF while parsing a value at line 1 column 0"},
      {raw(200, "<html>", "text/html"), "decode API response: expected value at line 1 column 1"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    platform.script("POST", kPath, cases[i].reply);
    EXPECT_EQ(test::chain_of(post_platform_api(platform.base_url(), *client(), kPath, Json::object())), cases[i].chain);
  }
  // Any other status with a JSON body is a success, and a redirect is not
  // followed.
  FakePlatform::Reply moved = raw(302, "{}");
  // Had the client followed this, the journal would hold a second entry below.
  moved.headers = {{"Location", "/elsewhere"}};
  platform.script("POST", kPath, moved);
  platform.clear_journal();
  EXPECT_EQ(test::message_of(post_platform_api(platform.base_url(), *client(), kPath, Json::object())), "<ok>");
  EXPECT_EQ(platform.journal().size(), 1u);
}

TEST(PostPlatformApi, NoReplyIsACallFailure) {
  std::string closed_url;
  {
    FakePlatform gone;
    closed_url = gone.base_url();
  }
  auto refused = post_platform_api(closed_url, *client(), kPath, Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "call Tovik API");
  EXPECT_EQ(refused.error().chain()[1].message, "error sending request for url (" + closed_url + kPath + ")");

  FakePlatform slow;
  FakePlatform::Reply late = raw(200, "{}");
  late.delay = 600ms;
  slow.script("POST", kPath, late);
  auto timed_out = post_platform_api(slow.base_url(), *client(100ms), kPath, Json::object());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "call Tovik API");
  // The missing first letter lets the search match both "Timed out" and "timed out".
  EXPECT_NE(timed_out.error().one_line().find("imed out"), std::string::npos) << timed_out.error().one_line();
}

// The platform's side of kept-alive connections that died: a request that
// arrives on a connection already used is taken and never answered.
TEST(PostPlatformApi, EveryPostGoesOutOnceOnAConnectionOfItsOwn) {
  test::RawHttpServer server([](const test::RawHttpServer::Request& r) -> std::optional<std::string> {
    // The count starts at 0 on each connection. A post on a reused connection would get no answer
    // and fail, so three successes mean three connections.
    if (r.on_connection > 0) return std::nullopt;
    return test::RawHttpServer::reply(200, "{}");
  });
  auto http = client();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(test::chain_of(post_platform_api(server.base_url(), *http, kPath, Json::object())), "<ok>");
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(requests[i].on_connection, 0);
}

// The first upload is answered and leaves its connection kept; the second
// is taken and never answered.
TEST(PostPlatformApi, AReplyThatNeverCameFailsTheCallAndIsNotSentAgain) {
  std::atomic<int> seen{0};
  test::RawHttpServer server([&](const test::RawHttpServer::Request&) -> std::optional<std::string> {
    if (seen++ == 0) return test::RawHttpServer::reply(200, "{}");
    return std::nullopt;
  });
  auto http = client();
  ASSERT_EQ(test::chain_of(post_platform_api(server.base_url(), *http, kPath, Json::object())), "<ok>");
  EXPECT_EQ(
      test::chain_of(post_platform_api(server.base_url(), *http, kPath, Json::object())),
      "call Tovik API: error sending request for url (" + server.base_url() + kPath + "): Empty reply from server");
  // One request for each call; a silent retry of the second would make it three, and could deliver
  // the same events twice.
  EXPECT_EQ(server.requests().size(), 2u);
}

// libcurl takes the address as a C string: cut at the NUL it would reach
// the runtime endpoint itself.
TEST(PostPlatformApi, AnAddressWithAControlCharacterIsNeverSent) {
  test::RawHttpServer server([](const test::RawHttpServer::Request&) { return test::RawHttpServer::reply(200, "{}"); });
  // The length is given because a std::string built from the bare literal would stop at the NUL: 7
  // counts the NUL and the six characters of "/other".
  for (const std::string& path : {kPath + std::string("\0/other", 7), kPath + "\r\nX-Injected: 1", kPath + "\x7f"}) {
    SCOPED_TRACE(path);
    auto posted = post_platform_api(server.base_url(), *client(), path, Json::object());
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().chain().back().message, "the address holds a control character");
  }
  EXPECT_EQ(
      test::chain_of(post_platform_api(server.base_url(), *client(), kPath + std::string("\0/x", 3), Json::object())),
      "call Tovik API: error sending request for url (" + server.base_url() + kPath +
          "%00/x): the address holds a control character");
  EXPECT_TRUE(server.requests().empty());
}

// With the defaults a record is due in UploadFixture, whose clock starts at 1000: next_upload_at
// 100 has passed, and the 950 seconds since queued_at are far less than 72 hours. Pass a later
// next_upload_at for a record that must wait.
QueuedDiagnostic record(std::string id, uint32_t process_id, Json event, uint64_t next_upload_at = 100) {
  QueuedDiagnostic r;
  r.id = std::move(id);
  r.module_id = "tool";
  r.version = "1.0";
  r.process_id = process_id;
  r.event = std::move(event);
  r.queued_at = 50;
  r.next_upload_at = next_upload_at;
  r.retention_hours = 72;
  return r;
}

// Holds what one upload round needs. settings.now captures this, so the fixture has to stay where
// it was built; now is atomic because an uploading thread may read it. Changing now moves time
// without sleeping.
struct UploadFixture {
  test::TempDir dir;
  FakePlatform platform;
  std::shared_ptr<net::HttpClient> http = client();
  AgentQueue queue;
  UploadSettings settings;
  std::atomic<uint64_t> now{1000};

  UploadFixture() {
    queue.path = dir / "agent-queue.json";
    settings.now = [this] { return now.load(); };
  }
  // True means that a batch was taken up, not that it was accepted: a round that ends in HTTP 500
  // gives true as well. False means that no record was due.
  bool round() { return upload_runtime_batch(platform.base_url(), *http, queue, settings); }
  std::vector<QueuedDiagnostic> saved() {
    auto records = json::decode<std::vector<agent::QueuedDiagnostic>>(test::read_file(queue.path));
    EXPECT_TRUE(records);
    return records ? *records : std::vector<QueuedDiagnostic>{};
  }
};

// A round sends the due records of one process. The first takes a and c for process 7 and passes
// over b, which lies between them; the second sends b for process 8. Events keep the order of the
// queue.
TEST(UploadRuntimeBatch, EachProcessInItsOwnRequestThenRemoved) {
  UploadFixture f;
  f.platform.script("POST", kPath, raw(200, "{}"), -1);
  f.queue.records = {record("a", 7, {{"summary", "one"}}), record("b", 8, {{"summary", "two"}}),
                     record("c", 7, {{"summary", "three"}})};
  EXPECT_TRUE(f.round());
  EXPECT_TRUE(f.round());
  EXPECT_FALSE(f.round());  // nothing left: no request
  const auto journal = f.platform.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].body, R"({"events":[{"summary":"one"},{"summary":"three"}],"process_id":7})");
  EXPECT_EQ(journal[1].body, R"({"events":[{"summary":"two"}],"process_id":8})");
  EXPECT_TRUE(f.queue.records.empty());
  EXPECT_EQ(test::read_file(f.queue.path), "[]");
}

// Two of the replies fail by their status and two because the body is not JSON. The record is kept
// and put off from the clock's 1000 to 1000 + 900 = 1900, in memory and in the file.
TEST(UploadRuntimeBatch, AFailedUploadWaitsNineHundredSeconds) {
  const FakePlatform::Reply failures[] = {raw(500, "{}"), raw(204, "", ""), raw(200, "ok", "text/plain"),
                                          raw(401, R"({"code":"INVALID_TOKEN"})")};
  for (size_t i = 0; i < std::size(failures); ++i) {
    SCOPED_TRACE(i);
    UploadFixture f;
    f.platform.script("POST", kPath, failures[i]);
    // The second record is of the same process but not due until 5000, so the failure of the batch
    // must leave its time alone.
    f.queue.records = {record("a", 7, {{"summary", "one"}}), record("not-due", 7, {{"summary", "x"}}, 5000)};
    EXPECT_TRUE(f.round());
    EXPECT_EQ(f.queue.records.size(), 2u);
    EXPECT_EQ(f.queue.records[0].next_upload_at, 1900u);
    EXPECT_EQ(f.queue.records[1].next_upload_at, 5000u);
    EXPECT_EQ(f.saved()[0].next_upload_at, 1900u);
    // Not offered again before then.
    f.now = 1899;
    EXPECT_FALSE(f.round());
  }
}

TEST(UploadRuntimeBatch, OutcomeAppliesOnlyToTheBatchsRecords) {
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    UploadFixture f;
    FakePlatform::Reply slow = raw(status, "{}");
    slow.delay = 300ms;
    f.platform.script("POST", kPath, slow);
    f.queue.records = {record("a", 7, {{"summary", "one"}})};
    std::thread uploader([&] { f.round(); });
    ASSERT_TRUE(test::eventually([&] { return f.platform.journal().size() == 1; }));
    {
      // Queued while the request is under way, due and of the same process.
      std::lock_guard lock(f.queue.mutex);
      // An outcome applied by process or by due time, not by the batch's own records, would delete
      // this one after the 200 or move it to 1900 after the 500.
      f.queue.records.push_back(record("new", 7, {{"summary", "two"}}, 900));
    }
    uploader.join();
    const size_t expected = status == 200 ? 1 : 2;
    ASSERT_EQ(f.queue.records.size(), expected);
    EXPECT_EQ(f.queue.records.back().id, "new");
    EXPECT_EQ(f.queue.records.back().next_upload_at, 900u);
  }
}

TEST(UploadRuntimeDiagnostics, ThreadUploadsAndSurvivesAnException) {
  UploadFixture f;
  f.platform.script("POST", kPath, raw(200, "{}"), -1);
  f.queue.records = {record("a", 7, {{"summary", "one"}})};
  f.settings.pause = 10ms;
  std::atomic<int> calls{0};
  // Replaces the fixture's clock with one that throws on its first call and gives 1000 afterwards.
  // The loop has to catch the exception, report it and carry on for the upload to be completed.
  f.settings.now = [&]() -> uint64_t {
    if (calls++ == 0) throw std::runtime_error("clock broke");
    return 1000;
  };
  testing::internal::CaptureStderr();
  {
    // At the end of the block the jthread's destructor requests a stop and joins, so the loop is
    // over before stderr is read and before the fixture it refers to goes away.
    std::jthread thread([&](std::stop_token stop) {
      // The loop takes a shared_ptr, but the queue is a member of the fixture; the empty deleter
      // keeps the pointer from deleting it.
      upload_runtime_diagnostics(f.platform.base_url(), f.http, std::shared_ptr<AgentQueue>(&f.queue, [](auto*) {}),
                                 f.settings, stop);
    });
    EXPECT_TRUE(test::eventually([&] { return f.platform.journal().size() == 1; }));
    // The request enters the journal before its reply has been handled, so the removal needs a
    // wait of its own, under the queue's mutex.
    EXPECT_TRUE(test::eventually([&] {
      std::lock_guard lock(f.queue.mutex);
      return f.queue.records.empty();
    }));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "diagnostics upload failed: clock broke\n");
}

}  // namespace
}  // namespace tovik::agent

namespace tovik::agent {
namespace {

TEST(AgentUploader, StartsWithTheAgentAndEmptiesTheQueueFile) {
  test::AgentWorld world;
  FakePlatform platform;
  // One upload, and none after it: the queue is empty then.
  platform.expect("POST", kPath, raw(200, "{}"));
  // A next_upload_at of 0 makes the record due at once on the agent's real clock. The helper's
  // queued_at of 50 would make it decades old against its 72 hours, so the next line sets the
  // present time.
  QueuedDiagnostic waiting = record("1-a", 7, {{"summary", "from the last run"}}, 0);
  waiting.queued_at = unix_now();
  std::filesystem::create_directories(world.queue_file().parent_path());
  save_agent_queue({waiting}, world.queue_file());

  // Trailing slashes of the address are dropped: one "/" before "api".
  test::AgentProcess agent(world, {"--server", platform.base_url() + "//"}, {{kUploadPauseVariable, "20"}});
  ASSERT_TRUE(agent.wait_until_serving());
  ASSERT_TRUE(test::eventually([&] { return platform.journal().size() == 1; }));
  const auto entry = platform.journal()[0];
  EXPECT_EQ(entry.target, "/api/v1/diagnostics/runtime");
  EXPECT_EQ(entry.body, R"({"events":[{"summary":"from the last run"}],"process_id":7})");
  EXPECT_TRUE(test::eventually([&] { return test::read_file(world.queue_file()) == "[]"; }));

  EXPECT_EQ(*test::control_exchange("{\"type\":\"shutdown\"}\n"), "{\"ok\":true}\n");
  EXPECT_EQ(agent.wait_exit(), 0);
  EXPECT_EQ(agent.standard_error(), "");
}

}  // namespace
}  // namespace tovik::agent

namespace tovik::agent {
namespace {

// Whole numbers from 1 to 5000 are taken, with nothing before or after the digits. 5000 equals the
// default, so the variable can shorten the pause but not lengthen it, and 0 cannot remove it.
TEST(UploadSettings, OnlyATestMayShortenThePause) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {std::nullopt, kUploadPause},
      {"20", std::chrono::milliseconds(20)},
      {"5000", kUploadPause},
      {"1", std::chrono::milliseconds(1)},
      // anything else keeps the five seconds
      {"0", kUploadPause},
      {"5001", kUploadPause},
      {"99999", kUploadPause},
      {"", kUploadPause},
      {"-5", kUploadPause},
      {"20ms", kUploadPause},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    test::ScopedEnv env(kUploadPauseVariable, cases[i].value);
    EXPECT_EQ(upload_settings_from_environment().pause, cases[i].pause);
  }
}

}  // namespace
}  // namespace tovik::agent

namespace tovik::agent {
namespace {

// The fake platform itself: strict once a test states what it expects.
TEST(FakePlatform, AnUnexpectedRequestFailsAtOnceAnUnmetOneAtTheEnd) {
  // The failure may be reported from the server's side rather than the test's thread, hence the
  // macro for all threads. It accepts exactly one failure, so the expected post must still be
  // made: otherwise the unmet expectation would add a second when platform is destroyed.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        FakePlatform platform;
        platform.expect("POST", kPath, raw(200, "{}"));
        auto reply = post_platform_api(platform.base_url(), *client(), "/api/v1/other", Json::object());
        EXPECT_EQ(test::chain_of(reply), "HTTP status 500 for url (" + platform.base_url() + "/api/v1/other)");
        platform.clear_journal();
        EXPECT_TRUE(post_platform_api(platform.base_url(), *client(), kPath, Json::object()));
      },
      "fake platform: unexpected request POST /api/v1/other, expected POST /api/v1/diagnostics/runtime");
  // The inner block ends within the macro's statement, so the failure that the destructor reports
  // on this thread is caught.
  EXPECT_NONFATAL_FAILURE(
      {
        FakePlatform platform;
        platform.expect("POST", kPath, raw(200, "{}"));
      },
      "fake platform: expected request never came: POST /api/v1/diagnostics/runtime");
}

}  // namespace
}  // namespace tovik::agent
