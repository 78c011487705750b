#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/diagnostics/policy_sync.h"
#include "desktop/diagnostics/recording.h"
#include "desktop/diagnostics/store.h"
#include "desktop/diagnostics/upload.h"
#include "desktop/services/session.h"
#include "tests/desktop/platform_world.h"
#include "tests/support/expect.h"
#include "tests/support/fork.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tovik::desktop {
namespace {

using json::Json;
using test::FakePlatform;
using test::PlatformWorld;

constexpr const char* kUploadPath = "/api/v1/diagnostics/desktop";
constexpr const char* kPolicyPath = "/api/v1/diagnostics/desktop-policy?version=1.3.54";

void enable(AppState& state) {
  DesktopDiagnosticPolicy on;
  on.enabled = true;
  on.device_sampled = true;
  on.upload_interval_minutes = 1;
  apply_diagnostic_policy(state.diagnostics, on);
}

Json queue_file(PlatformWorld& world) {
  return json::parse(test::read_file(world / "diagnostics/desktop-queue.json")).value();
}

std::vector<FakePlatform::Entry> uploads(PlatformWorld& world) {
  std::vector<FakePlatform::Entry> out;
  for (auto& e : world.platform().journal()) {
    if (e.target == kUploadPath) out.push_back(e);
  }
  return out;
}

FakePlatform::Reply reply(int status, std::string body) {
  FakePlatform::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::shared_ptr<net::HttpClient> client() { return net::HttpClient::create({}).value(); }

// Records one event and moves the clock past its first upload time.
void record_due(PlatformWorld& world, Json event = Json{{"summary", "boom"}}) {
  record_desktop_diagnostic(world.state().diagnostics, event);
  world.clock().now += 73;
}

TEST(DiagnosticsUpload, TheAddressHasOneSlashBeforeApi) {
  for (const char* server : {"http://h:1", "http://h:1/", "http://h:1//"}) {
    EXPECT_EQ(diagnostics_upload_url(server), "http://h:1/api/v1/diagnostics/desktop") << server;
  }
}

TEST(DiagnosticsUpload, A2xxReplyRemovesTheBatch) {
  PlatformWorld world;
  const SessionData session = world.sign_in();
  enable(world.state());
  record_due(world, Json{{"summary", "boom"}, {"message", "mail bob@example.com"}});
  const Json event = queue_file(world)[0]["event"];
  world.platform().script("POST", kUploadPath, reply(204, ""));
  auto http = client();

  EXPECT_EQ(upload_diagnostics_cycle(world.state(), *http), UploadCycle::kUploaded);
  const auto sent = uploads(world);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].authorization, "Bearer " + session.access_token);
  EXPECT_EQ(sent[0].content_type, "application/json");
  EXPECT_EQ(sent[0].body, R"({"events":[)" + json::canonical(event) + R"(],"version":"1.3.54"})");
  EXPECT_NE(sent[0].body.find("[邮箱已脱敏]"), std::string::npos);
  EXPECT_EQ(queue_file(world), Json::array());
  // Nothing left: a quiet cycle sends nothing.
  EXPECT_EQ(upload_diagnostics_cycle(world.state(), *http), UploadCycle::kNothingDue);
  EXPECT_EQ(uploads(world).size(), 1u);
}

TEST(DiagnosticsUpload, AnyOtherOutcomeKeepsTheBatchFor900Seconds) {
  struct Case {
    const char* name;
    int status;
  };
  const Case cases[] = {{"server error", 500}, {"refused token", 401}, {"redirect", 302}};
  for (const Case& c : cases) {
    PlatformWorld world;
    world.sign_in();
    enable(world.state());
    record_due(world);
    world.platform().script("POST", kUploadPath, reply(c.status, "{}"));
    auto http = client();
    EXPECT_EQ(upload_diagnostics_cycle(world.state(), *http), UploadCycle::kDeferred) << c.name;
    const Json file = queue_file(world);
    ASSERT_EQ(file.size(), 1u) << c.name;
    EXPECT_EQ(file[0]["next_upload_at"], world.clock().now + 900) << c.name;
    // no refresh on a refused token, and no second try before its time
    EXPECT_EQ(world.platform().refreshes(), 0u) << c.name;
    world.clock().now += 899;
    EXPECT_EQ(upload_diagnostics_cycle(world.state(), *http), UploadCycle::kNothingDue) << c.name;
    world.clock().now += 1;
    EXPECT_EQ(upload_diagnostics_cycle(world.state(), *http), UploadCycle::kUploaded) << c.name;
    EXPECT_EQ(uploads(world).size(), 2u) << c.name;
  }
}

TEST(DiagnosticsUpload, TransportFailuresDefer) {
  PlatformWorld world;
  world.reopen("http://127.0.0.1:1");
  world.sign_in();
  enable(world.state());
  record_due(world);
  auto http = client();
  EXPECT_EQ(upload_diagnostics_cycle(world.state(), *http), UploadCycle::kDeferred);
  EXPECT_EQ(queue_file(world)[0]["next_upload_at"], world.clock().now + 900);

  // A token that is no header value is refused before anything is sent.
  world.reopen();
  world.state().session.current.with([](std::optional<SessionData>& s) {
    s.emplace();
    s->access_token = "abc\r\nX-Injected: 1";
  });
  enable(world.state());
  world.clock().now += 900;
  EXPECT_EQ(upload_diagnostics_cycle(world.state(), *http), UploadCycle::kDeferred);
  EXPECT_TRUE(uploads(world).empty());
}

TEST(DiagnosticsUpload, SixtyDueEventsGoAsFiftyThenTen) {
  PlatformWorld world;
  world.sign_in();
  enable(world.state());
  for (int i = 0; i < 60; ++i) record_desktop_diagnostic(world.state().diagnostics, Json{{"summary", i}});
  world.clock().now += 73;
  world.platform().script("POST", kUploadPath, reply(200, "{}"), -1);
  auto http = client();
  EXPECT_EQ(upload_diagnostics_cycle(world.state(), *http), UploadCycle::kUploaded);
  EXPECT_EQ(upload_diagnostics_cycle(world.state(), *http), UploadCycle::kUploaded);
  EXPECT_EQ(upload_diagnostics_cycle(world.state(), *http), UploadCycle::kNothingDue);
  const auto sent = uploads(world);
  ASSERT_EQ(sent.size(), 2u);
  const Json first = json::parse(sent[0].body).value();
  const Json second = json::parse(sent[1].body).value();
  EXPECT_EQ(first["events"].size(), 50u);
  EXPECT_EQ(first["events"][0]["summary"], 0);
  EXPECT_EQ(second["events"].size(), 10u);
  EXPECT_EQ(second["events"][0]["summary"], 50);
  EXPECT_EQ(queue_file(world), Json::array());
}

TEST(DiagnosticsUpload, SignedOutDefersAndRecordingOffEmpties) {
  PlatformWorld world;
  enable(world.state());
  record_due(world);
  auto http = client();
  EXPECT_EQ(upload_diagnostics_cycle(world.state(), *http), UploadCycle::kDeferredSignedOut);
  EXPECT_TRUE(uploads(world).empty());
  ASSERT_EQ(queue_file(world).size(), 1u);
  EXPECT_EQ(queue_file(world)[0]["next_upload_at"], world.clock().now + 900);

  // A start's default policy (recording off) empties the queue.
  world.reopen();
  ASSERT_EQ(queue_file(world).size(), 1u);
  EXPECT_EQ(upload_diagnostics_cycle(world.state(), *http), UploadCycle::kQueueCleared);
  EXPECT_EQ(test::read_file(world / "diagnostics/desktop-queue.json"), "[]");
}

TEST(DiagnosticsUpload, NoTokenInTheQueueFileOrOnStandardError) {
  PlatformWorld world;
  // Tokens of the platform's shape: a JWT and a long random text.
  SessionData session = world.sign_in();
  session.access_token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLTQyIiwiZXhwIjoxNzAwMDAwOTAwfQ.c2lnbmF0dXJlLWJ5dGVz";
  session.refresh_token = "rt_8f3a9c2e71b64d05a1c9e7f2b3d4c5a6";
  world.state().session.current.set(session);
  enable(world.state());
  testing::internal::CaptureStderr();
  record_desktop_diagnostic(world.state().diagnostics,
                            Json{{"message", "retry with Authorization: Bearer " + session.access_token},
                                 {"stack", "token=" + session.refresh_token},
                                 {"breadcrumbs", Json::array({Json{{"access_token", session.access_token}},
                                                              "Bearer " + session.access_token})}});
  world.clock().now += 73;
  world.platform().script("POST", kUploadPath, reply(500, "{}"));
  auto http = client();
  EXPECT_EQ(upload_diagnostics_cycle(world.state(), *http), UploadCycle::kDeferred);
  world.clock().now += 900;
  world.platform().script("POST", kUploadPath, reply(503, session.access_token));
  EXPECT_EQ(upload_diagnostics_cycle(world.state(), *http), UploadCycle::kDeferred);
  const std::string err = testing::internal::GetCapturedStderr();

  const std::string file = test::read_file(world / "diagnostics/desktop-queue.json");
  ASSERT_NE(file, "[]");
  for (const std::string& secret : {session.access_token, session.refresh_token}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << file;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
  }
  // The token did go out, in the header only.
  const auto sent = uploads(world);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].authorization, "Bearer " + session.access_token);
  EXPECT_EQ(sent[0].body.find(session.access_token), std::string::npos);
}

// Steps the loop's pauses in a millisecond; the world's clock tells the time.
class QuickPauses : public Clock {
 public:
  explicit QuickPauses(std::shared_ptr<const Clock> time) : time_(std::move(time)) {}
  uint64_t unix_seconds() const override { return time_->unix_seconds(); }
  void sleep_for(std::chrono::milliseconds pause) const override {
    if (pause != std::chrono::seconds(5)) other_pauses_.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Pauses asked for that were not the loop's five seconds.
  int other_pauses() const { return other_pauses_.load(); }

 private:
  std::shared_ptr<const Clock> time_;
  mutable std::atomic<int> other_pauses_{0};
};

TEST(DiagnosticsUpload, TheLoopUploadsAfterItsPause) {
  PlatformWorld world;
  world.sign_in();
  enable(world.state());
  record_due(world);
  world.platform().script("POST", kUploadPath, reply(204, ""));
  std::shared_ptr<AppState> state(std::shared_ptr<AppState>{}, &world.state());
  auto pauses = std::make_shared<QuickPauses>(world.state().diagnostics.queue->clock);
  state->clock = pauses;
  {
    std::jthread loop([state](std::stop_token stop) { upload_diagnostics_loop(state, stop); });
    EXPECT_TRUE(test::eventually([&] { return uploads(world).size() == 1u && queue_file(world).empty(); }));
  }
  EXPECT_EQ(uploads(world).size(), 1u);
  EXPECT_EQ(pauses->other_pauses(), 0);
}

// The version outlives a restart in session.dat, the policy does not: after
// an automatic sign-in the policy is fetched again, and the queue it allows
// is kept.
TEST(DiagnosticPolicySync, AnAutomaticSignInFetchesThePolicyAgain) {
  PlatformWorld world;
  ASSERT_TRUE(world.call(
      "login",
      Json{{"email", "user@mail.com"}, {"password", "secret"}, {"rememberCredentials", true}, {"autoLogin", true}}));
  const auto me = FakePlatform::json_reply(200, {{"user", Json::object()}, {"diagnostics_policy_version", 7}});
  const auto policy = FakePlatform::json_reply(
      200, {{"policy", {{"enabled", true}, {"device_sampled", true}, {"upload_interval_minutes", 1}}},
            {"policy_version", 7}});
  world.platform().script("GET", "/api/v1/auth/me", me, -1);
  world.platform().script("GET", kPolicyPath, policy, -1);
  EXPECT_EQ(world.text("validate_session"), R"({"valid":true})");
  EXPECT_EQ(desktop::load_session(world / "session.dat")->diagnostics_policy_version, 7u);
  record_desktop_diagnostic(world.state().diagnostics, Json{{"summary", "kept"}});
  ASSERT_EQ(queue_file(world).size(), 1u);

  world.reopen();  // the restart, signed in from session.dat
  ASSERT_EQ(world.state().session.current.copy()->diagnostics_policy_version, 7u);
  EXPECT_FALSE(current_diagnostic_policy(world.state().diagnostics).enabled);
  world.platform().clear_journal();
  EXPECT_EQ(world.text("validate_session"), R"({"valid":true})");
  EXPECT_EQ(world.platform().count("GET", kPolicyPath), 1u);
  EXPECT_TRUE(current_diagnostic_policy(world.state().diagnostics).enabled);
  auto http = client();
  EXPECT_EQ(upload_diagnostics_cycle(world.state(), *http), UploadCycle::kNothingDue);
  ASSERT_EQ(queue_file(world).size(), 1u);
  EXPECT_EQ(queue_file(world)[0]["event"]["summary"], "kept");

  // Applied by this process now: the same version needs no request.
  world.platform().clear_journal();
  EXPECT_EQ(world.text("validate_session"), R"({"valid":true})");
  EXPECT_EQ(world.platform().count("GET", kPolicyPath), 0u);
}

TEST(DiagnosticPolicySync, WhatTheReplyHolds) {
  struct Case {
    const char* name;
    Json me;
    Json reply;
    bool enabled;
    uint64_t stored;
  };
  const Json on = {{"enabled", true}, {"device_sampled", true}};
  const Case cases[] = {
      {"policy and version", Json{{"diagnostics_policy_version", 3}}, Json{{"policy", on}, {"policy_version", 4}}, true,
       4},
      {"no policy_version: the version of /auth/me", Json{{"diagnostics_policy_version", 3}}, Json{{"policy", on}},
       true, 3},
      {"policy_version not an integer", Json{{"diagnostics_policy_version", 3}},
       Json{{"policy", on}, {"policy_version", -1}}, true, 3},
      {"a policy that is a text: the disabled default", Json{{"diagnostics_policy_version", 3}},
       Json{{"policy", "on"}, {"policy_version", 4}}, false, 4},
      {"no version anywhere", Json::object(), Json{{"policy", on}}, true, 0},
  };
  for (const Case& c : cases) {
    PlatformWorld world;
    world.sign_in();
    enable(world.state());
    record_desktop_diagnostic(world.state().diagnostics, Json{{"summary", "x"}});
    world.platform().script("GET", kPolicyPath, FakePlatform::json_reply(200, c.reply));
    EXPECT_TRUE(sync_diagnostic_policy(world.state(), c.me)) << c.name;
    EXPECT_EQ(current_diagnostic_policy(world.state().diagnostics).enabled, c.enabled) << c.name;
    EXPECT_EQ(world.state().session.current.copy()->diagnostics_policy_version, c.stored) << c.name;
    EXPECT_EQ(queue_file(world).size(), c.enabled ? 1u : 0u) << c.name;
  }
}

// The policy is applied before the session file is written, so a failed
// write still leaves the policy in force and comes back as the error.
TEST(DiagnosticPolicySync, AFailedSessionWriteIsReturnedAfterThePolicyIsApplied) {
  PlatformWorld world;
  ASSERT_TRUE(world.call(
      "login",
      Json{{"email", "user@mail.com"}, {"password", "secret"}, {"rememberCredentials", true}, {"autoLogin", true}}));
  // session.dat turned into a folder that is not empty: it cannot be replaced
  std::filesystem::remove(world / "session.dat");
  std::filesystem::create_directory(world / "session.dat");
  test::write_file(world / "session.dat" / "keep", "x");
  world.platform().script("GET", kPolicyPath,
                          FakePlatform::json_reply(
                              200, {{"policy", {{"enabled", true}, {"device_sampled", true}}}, {"policy_version", 5}}));
  auto synced = sync_diagnostic_policy(world.state(), Json{{"diagnostics_policy_version", 5}});
  EXPECT_EQ(test::chain_of(synced), "replace " + (world / "session.dat").string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(current_diagnostic_policy(world.state().diagnostics).enabled);
  EXPECT_EQ(test::read_file(world / "session.dat" / "keep"), "x");
}

TEST(DiagnosticPolicySync, AVersionOfZeroIsFetchedEveryTime) {
  PlatformWorld world;
  world.sign_in();
  world.platform().script("GET", kPolicyPath, FakePlatform::json_reply(200, Json{{"policy", Json::object()}}), 2);
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(sync_diagnostic_policy(world.state(), Json{{"diagnostics_policy_version", 0}}));
  EXPECT_EQ(world.platform().count("GET", kPolicyPath), 2u);
  // the policy request's failure comes back unchanged
  world.platform().script("GET", kPolicyPath, FakePlatform::json_reply(500, {{"message", "down"}}));
  auto failed = sync_diagnostic_policy(world.state(), Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), R"({"message":"down"})");
}

// The start-up stops on a thread it cannot have; it is never an exception
// through the start. The child leaves itself no room for another thread's
// stack.
TEST(DiagnosticsUploadStart, AThreadThatCannotBeStartedIsAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need address space of their own";
#else
  auto state = std::make_shared<AppState>();
  const test::ChildEnd end = test::run_in_child_within(10, [&] {
    size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit tight{now + (rlim_t{1} << 20), now + (rlim_t{1} << 20)};
    if (setrlimit(RLIMIT_AS, &tight) != 0) return 2;
    // Stacks of threads that ended are kept for the next ones: use them up.
    for (int i = 0; i < 1000; ++i) {
      try {
        std::thread([] {
          for (;;) pause();
        }).detach();
      } catch (const std::system_error&) {
        break;
      }
    }
    const Status started = start_diagnostics_upload(state);
    const std::string got = started ? "<started>" : started.error().one_line();
    if (got == "start a thread: Resource temporarily unavailable (os error 11)") return 0;
    std::fprintf(stderr, "%s\n", got.c_str());
    return 1;
  });
  EXPECT_TRUE(end.exited) << "ended by signal " << end.code;
  EXPECT_EQ(end.code, 0);
#endif
}

}  // namespace
}  // namespace tovik::desktop
