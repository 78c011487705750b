// The development pipe as a developer tool meets it: a socket client, the
// gate, the four commands' replies, the approvals, and a pipe that keeps
// serving whatever a local client sends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/storage/storage_commands.h"
#include "desktop/tools/agent_process.h"
#include "desktop/tools/approvals.h"
#include "desktop/tools/development_pipe.h"
#include "desktop/tools/install.h"
#include "desktop/tools/local_test.h"
#include "storage/atomic_file.h"
#include "tests/desktop/tools/agent_link_fixtures.h"
#include "tests/desktop/tools/development_world.h"
#include "tests/support/fork.h"
#include "tests/support/temp_dir.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_reply;
using test::FakePlatform;
using test::package_request;

// Replies are compared as whole text, so the member order is part of the expectation:
// nlohmann::json sorts object keys, which puts "error" before "ok".
constexpr char kSignedOut[] = R"({"error":"请先登录Tovik Pellacor","ok":false})";
// The answer after sign_in(false): an account is signed in, but not as an administrator.
constexpr char kNotAdmin[] = R"({"error":"只有已登录的管理员可以使用本地直测","ok":false})";

class DevelopmentPipe : public ::testing::Test {
 protected:
  // Each test gets a fresh world whose pipe is already being served when its body starts. Tests
  // that must prepare something before serving use plain TEST with a world of their own.
  void SetUp() override { world_.serve(); }
  test::DevelopmentWorld world_;
};

// Sends the same four commands signed out and then signed in without administrator rights, to the
// same running pipe. The second round getting a different answer shows that the gate reads the
// account's state for each request, not once at the start.
TEST_F(DevelopmentPipe, EveryCommandPassesTheGateFirst) {
  const test::LocalPackage package = world_.tool_package_of("m", "1.0");
  // These are complete requests for a package that exists, so a refusal comes from the gate and
  // not from decoding or from a missing file.
  const json commands[] = {
      package_request("run", package, "m", "1.0"),
      {{"type", "status"}},
      {{"type", "stop"}, {"module_id", "m"}},
      package_request("approve", package, "m", "1.0"),
  };
  for (const json& command : commands) {
    EXPECT_EQ(world_.exchange(command), kSignedOut) << command;
  }
  world_.sign_in(false);
  for (const json& command : commands) {
    EXPECT_EQ(world_.exchange(command), kNotAdmin) << command;
  }
  // Nothing ran: no install, no platform request.
  EXPECT_FALSE(fs::exists(world_.root() / "dev"));
  EXPECT_EQ(world_.platform().count("POST", kDevelopmentApprovalsPath), 0u);
}

TEST_F(DevelopmentPipe, TheSocketIsTheUsersOnly) {
  EXPECT_EQ(world_.socket().filename(), "TovikPellacor.Dev.v1");
  EXPECT_EQ(fs::status(world_.socket()).type(), fs::file_type::socket);
  // Masking with perms::all (0777) leaves the plain access bits: the socket must be exactly 0600
  // and its directory exactly 0700, so one extra bit for group or others fails the test.
  EXPECT_EQ(fs::status(world_.socket()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(world_.socket().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Uses plain TEST because the leftover must be at the path before serve() runs, and the fixture's
// SetUp would already have served.
TEST(DevelopmentPipeStart, AStaleSocketFileIsReplaced) {
  // A socket nobody listens on, as a desktop that died leaves it, and a
  // plain file in its place.
  for (const bool socket : {true, false}) {
    test::DevelopmentWorld world;
    auto path = platform::pipe_socket_path(kDevelopmentPipeName);
    ASSERT_TRUE(path) << path.error().one_line();
    if (socket) {
      test::make_stale_socket(*path);
      ASSERT_EQ(fs::status(*path).type(), fs::file_type::socket);
      // Proves the setup: the file is a socket, yet connecting fails, so the later success can
      // only come from the new server.
      EXPECT_FALSE(platform::connect_pipe(kDevelopmentPipeName));
    } else {
      ASSERT_TRUE(storage::write_file_atomic(*path, "left by a desktop that died"));
    }
    world.serve();
    EXPECT_EQ(world.exchange({{"type", "status"}}), kSignedOut) << socket;
    // The leftover's own mode must not survive; the path ends up as 0600 whether a socket or a
    // plain file was there.
    EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(world.stop_serving());
  }
}

// A second client waits until the first one's command is done: it is
// answered by the state the first one left, not beside it.
TEST_F(DevelopmentPipe, OneConnectionIsServedAtATime) {
  // The first client connects and stays silent, which keeps the pipe occupied. The second then
  // sends its whole request while nobody is signed in, and sign_in(false) comes before the first
  // client's request. If the two were served side by side, the second could be answered with
  // kSignedOut; both getting kNotAdmin shows that it waited.
  auto first = platform::connect_pipe(kDevelopmentPipeName);
  ASSERT_TRUE(first) << first.error().one_line();
  auto second = platform::connect_pipe(kDevelopmentPipeName);
  ASSERT_TRUE(second) << second.error().one_line();
  ASSERT_TRUE(second->write_all("{\"type\":\"status\"}\n"));
  ASSERT_TRUE(second->close_write());
  // Served now, the second client would be told to sign in.
  world_.sign_in(false);
  ASSERT_TRUE(first->write_all("{\"type\":\"status\"}\n"));
  ASSERT_TRUE(first->close_write());
  EXPECT_EQ(test::read_to_end(*first), std::string(kNotAdmin) + "\n");
  EXPECT_EQ(test::read_to_end(*second), std::string(kNotAdmin) + "\n");
}

// A local client can send anything; the pipe answers and goes on serving.
TEST_F(DevelopmentPipe, ABadRequestIsAnsweredAndTheNextClientIsServed) {
  // Pairs the raw bytes sent with the start of the expected error text.
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The JSON text is 17 bytes long, so padding it with kMaxDevelopmentRequest - 18 spaces makes
  // the limit minus one. Adding "\n" then reaches the limit exactly, and adding " \n" goes one
  // byte over it. Changing the JSON text means changing the 18 as well.
  const std::string huge = R"({"type":"status"})" + std::string(kMaxDevelopmentRequest - 18, ' ');
  // Columns count from 1 and point at the byte where decoding gave up: in {"type":"launch"} the
  // closing quote of the value is byte 16, and in {"type":"status"} x the stray x is byte 19. In
  // the array form the length excludes the tag, so ["run","a","b"] has length 2 where 4 are
  // needed.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"not json\n", "expected ident at line 1 column 2"},
      {"{\"type\":\"launch\"}\n",
       "unknown variant `launch`, expected one of `run`, `status`, `stop`, `approve` at line 1 column 16"},
      {"{\"type\":\"stop\"}\n", "missing field `module_id`"},
      {"{\"type\":\"stop\",\"module_id\":\"a\",\"module_id\":\"b\"}\n", "duplicate field `module_id`"},
      {"{\"type\":\"stop\",\"module_id\":7}\n", "invalid type: integer `7`, expected a string"},
      // Null stands for absent in a status only.
      {"{\"type\":\"stop\",\"module_id\":null}\n", "invalid type: null, expected a string"},
      {"{\"type\":\"status\",\"module_id\":null,\"module_id\":\"m\"}\n", "duplicate field `module_id`"},
      {"[\"run\",\"a\",\"b\"]\n", "invalid length 2, expected struct variant DevelopmentCommand::Run with 4 elements"},
      {"[\"status\",null]\n", "invalid length 1, expected struct variant DevelopmentCommand::Status with 3 elements"},
      {"[\"stop\"]\n", "invalid length 0, expected struct variant DevelopmentCommand::Stop with 1 element"},
      {"{\"type\":\"status\"} x\n", "trailing characters at line 1 column 19"},
      {"{\"type\":\"stop\",\"module_id\":\"\xff\"}\n", "stream did not contain valid UTF-8"},
      // One byte past the limit, line feed included.
      {huge + " \n", kDevelopmentRequestTooLarge},
  };
  for (const Case& c : cases) {
    // Every case must yield one parseable JSON reply ending in a line feed, even when the request
    // was empty, oversized or not UTF-8.
    const std::string reply = world_.exchange_bytes(c.bytes);
    ASSERT_TRUE(reply.ends_with("\n")) << c.bytes.substr(0, 80);
    auto value = tovik::json::parse(reply);
    ASSERT_TRUE(value) << reply;
    EXPECT_EQ((*value)["ok"], false) << reply;
    // A prefix match, so further text may follow the listed error; the size limit's reply is
    // compared in full below.
    EXPECT_TRUE((*value)["error"].get<std::string>().starts_with(c.error)) << reply;
    // The limit's own text stands alone.
    if (c.error == kDevelopmentRequestTooLarge) {
      EXPECT_EQ(reply, error_reply(c.error) + "\n");
    }
    // The next client is served.
    EXPECT_EQ(world_.exchange({{"type", "status"}}), kSignedOut) << c.bytes.substr(0, 80);
  }
  // A line of exactly the limit is read and decoded.
  EXPECT_EQ(world_.exchange_bytes(huge + "\n"), std::string(kSignedOut) + "\n");
  EXPECT_TRUE(world_.stop_serving());
}

// A client that went away before its reply costs only that reply.
TEST_F(DevelopmentPipe, AClientGoneBeforeItsReplyLeavesThePipeServing) {
  // The holder connects first and sends nothing, so the client in the block below is still queued
  // when the block's end closes it. When its turn comes, the reply goes to a socket whose peer is
  // gone, which on POSIX fails with EPIPE or raises SIGPIPE; neither may end the serving.
  auto holder = platform::connect_pipe(kDevelopmentPipeName);
  ASSERT_TRUE(holder) << holder.error().one_line();
  {
    // Queued behind the holder, and closed before it is served.
    auto gone = platform::connect_pipe(kDevelopmentPipeName);
    ASSERT_TRUE(gone) << gone.error().one_line();
    ASSERT_TRUE(gone->write_all("{\"type\":\"status\"}\n"));
  }
  ASSERT_TRUE(holder->write_all("{\"type\":\"status\"}\n"));
  ASSERT_TRUE(holder->close_write());
  EXPECT_EQ(test::read_to_end(*holder), std::string(kSignedOut) + "\n");
  // Connects after the vanished client, so an answer here means the pipe got past it.
  EXPECT_EQ(world_.exchange({{"type", "status"}}), kSignedOut);
  EXPECT_TRUE(world_.stop_serving());
}

// A command may be an object with named members or an array whose first element is the type and
// whose other elements are members by position. Equal replies to both forms show that they decode
// to the same command.
TEST_F(DevelopmentPipe, TheTwoFormsAndNullForStatusDecode) {
  world_.sign_in(true);
  // Answers by request type. The ping entry is needed because the pipe pings the agent before it
  // forwards a status or a stop.
  test::FakeAgent agent(test::by_type({{"ping", test::line(R"({"ok":true})")},
                                       {"running_status", test::line(R"({"items":[],"ok":true})")},
                                       {"stop", test::line(R"({"ok":true,"stopped":true})")}}));
  const std::string status = R"({"approvals":{},"approved":false,"ok":true,"running":[]})";
  EXPECT_EQ(world_.exchange_bytes("[\"status\",null,\"m\",null]\n"), status + "\n");
  // Blanks around the object and null members are both accepted; null reads here like a member
  // left out.
  EXPECT_EQ(world_.exchange_bytes("  {\"type\":\"status\",\"module_id\":null,\"version\":null}  \n"), status + "\n");
  // This request ends without a line feed and is still decoded.
  EXPECT_EQ(world_.exchange_bytes("[\"stop\",\"m\"]"), std::string(R"({"ok":true,"stopped":true})") + "\n");
  // The client did not send development_only; the pipe adds it, which limits the stop to
  // development instances.
  EXPECT_EQ(agent.requests().back(), R"({"development_only":true,"module_id":"m","type":"stop"})"
                                     "\n");
  // Members the command does not have are ignored, whatever they hold.
  EXPECT_EQ(world_.exchange({{"type", "stop"}, {"module_id", "n"}, {"package", 7}, {"development_only", false}}),
            R"({"ok":true,"stopped":true})");
  // The client's development_only:false is ignored like the other extra members, and the agent is
  // still sent true. Passing the client's value through would let this pipe ask for a stop beyond
  // development instances.
  EXPECT_EQ(agent.requests().back(), R"({"development_only":true,"module_id":"n","type":"stop"})"
                                     "\n");
  EXPECT_EQ(world_.exchange({{"type", "status"}, {"module_id", "m"}, {"extra", {1, 2}}}), status);
}

// Checks the credentials test by itself: file modes are opened first, so they can no longer be
// what keeps the other user out.
TEST_F(DevelopmentPipe, AClientOfAnotherUserIsDroppedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Open the way for the other user, so only the credentials check is left.
  const fs::path runtime = world_.socket().parent_path();
  for (const fs::path& p : {world_.dir(), runtime.parent_path(), runtime, world_.socket()}) {
    fs::permissions(p, fs::perms::all, fs::perm_options::replace);
  }
  const std::string socket = world_.socket().string();
  // Done in a child process because giving up root cannot be undone and would affect the tests
  // that follow. The exit codes tell the failing step: 2 for switching user, 3 for connecting, 4
  // for anything but a silent close.
  const test::ChildEnd end = test::run_in_child_within(20, [&] {
    // The group is changed first; once the user id is no longer root, the process may not change
    // its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    auto client = platform::connect_pipe_path(socket, std::chrono::milliseconds(1000));
    if (!client) return 3;
    (void)client->write_all("{\"type\":\"status\"}\n");
    char c;
    auto n = client->read_some(&c, 1);
    // A read of 0 bytes is the end of the stream: the server closed the connection without sending
    // even an error reply.
    return n && *n == 0 ? 0 : 4;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  // The runtime directory goes back to 0700 before the owner's own client connects and shows that
  // the pipe still serves.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(world_.exchange({{"type", "status"}}), kSignedOut);
}

// A storage migration blocks the two commands that work on a package, while status and stop still
// reach the agent.
TEST_F(DevelopmentPipe, DuringAMigrationRunAndApproveWait) {
  world_.sign_in(true);
  test::FakeAgent agent(test::by_type({{"ping", test::line(R"({"ok":true})")},
                                       {"running_status", test::line(R"({"ok":true})")},
                                       {"stop", test::line(R"({"ok":true})")}}));
  // Set directly in the state the pipe is serving from, so it applies to the next request without
  // a real migration.
  world_.state().storage.migration_in_progress = true;
  const test::LocalPackage package = world_.tool_package_of("m", "1.0");
  const json members = {
      {"package", package.path}, {"package_sha256", package.sha256}, {"module_id", "m"}, {"version", "1.0"}};
  for (const char* type : {"run", "approve"}) {
    json command = members;
    command["type"] = type;
    EXPECT_EQ(world_.exchange(command), error_reply(std::string(kMigrationRunning))) << type;
  }
  // The agent's reply without `items` answers null.
  EXPECT_EQ(world_.exchange({{"type", "status"}}), R"({"approvals":{},"approved":false,"ok":true,"running":null})");
  EXPECT_EQ(world_.exchange({{"type", "stop"}, {"module_id", "m"}}), R"({"ok":true,"stopped":null})");
  // The exact list matters: one ping and one request each for status and stop. Had run or approve
  // reached the agent, their requests would stand in front.
  EXPECT_EQ(agent.request_types(), (std::vector<std::string>{"ping", "running_status", "ping", "stop"}));
  EXPECT_FALSE(fs::exists(world_.root() / "dev"));
}

// An approval is stored under "module_id@version" with the package's digest as its value, and
// "approved" is true only if the key exists and the digest is equal.
TEST_F(DevelopmentPipe, StatusComparesTheApprovalOfThatModuleVersionAndDigest) {
  world_.sign_in(true);
  const std::string items = R"([{"development":true,"healthy":true,"module_id":"m","pid":42}])";
  // The agent says ok:false here, yet the expected replies carry ok:true and its items unchanged:
  // for a status the pipe takes the list and not the agent's verdict.
  test::FakeAgent agent(test::by_type({{"ping", test::line(R"({"ok":true})")},
                                       {"running_status", test::line(R"({"items":)" + items + R"(,"ok":false})")}}));
  const std::string sha(64, 'a');
  ASSERT_TRUE(save_approvals(world_.location(), {{"m@1.0", sha}, {"n@2", std::string(64, 'b')}}));
  struct Case {
    json command;
    bool approved;
  };
  const Case cases[] = {
      {{{"type", "status"}, {"module_id", "m"}, {"version", "1.0"}, {"package_sha256", sha}}, true},
      {{{"type", "status"}, {"module_id", "m"}, {"version", "1.0"}, {"package_sha256", std::string(64, 'b')}}, false},
      {{{"type", "status"}, {"module_id", "m"}, {"version", "1.00"}, {"package_sha256", sha}}, false},
      {{{"type", "status"}, {"module_id", "m@1.0"}, {"version", ""}, {"package_sha256", sha}}, false},
      {{{"type", "status"}, {"module_id", "m"}, {"version", "1.0"}}, false},
      {{{"type", "status"}, {"module_id", "m"}, {"version", "1.0"}, {"package_sha256", nullptr}}, false},
  };
  for (const Case& c : cases) {
    // The whole approvals map is returned whatever module was asked about; the query changes just
    // the "approved" member.
    EXPECT_EQ(world_.exchange(c.command), R"({"approvals":{"m@1.0":")" + sha + R"(","n@2":")" + std::string(64, 'b') +
                                              R"("},"approved":)" + (c.approved ? "true" : "false") +
                                              R"(,"ok":true,"running":)" + items + "}")
        << c.command;
  }
}

TEST_F(DevelopmentPipe, StopAnswersTheAgentsRefusalOrItsOwnText) {
  world_.sign_in(true);
  std::string stop_reply;
  // Captures stop_reply by reference, so one agent serves all cases: the loop sets the next answer
  // before each exchange. Ping needs its own branch, or the pipe would get the stop's answer to
  // it.
  test::FakeAgent agent([&](const std::string& request) -> test::FakeAgent::Answer {
    if (test::type_of(request) == "ping") return test::line(R"({"ok":true})");
    return test::line(stop_reply);
  });
  struct Case {
    std::string agent_reply;
    std::string reply;
  };
  // An error text from the agent is passed on as it is. Without one, or with an error that is not
  // a string, the pipe uses its own text. The string "true" does not count as the boolean true, so
  // the last case is a refusal.
  const Case cases[] = {
      {R"({"ok":true,"stopped":false})", R"({"ok":true,"stopped":false})"},
      {R"({"error":"拒绝停止正式工具实例","ok":false})", error_reply("拒绝停止正式工具实例")},
      {R"({"ok":false})", error_reply(kStopLocalTestFailed)},
      {R"({"error":7,"ok":"true"})", error_reply(kStopLocalTestFailed)},
  };
  for (const Case& c : cases) {
    stop_reply = c.agent_reply;
    EXPECT_EQ(world_.exchange({{"type", "stop"}, {"module_id", "m"}}), c.reply) << c.agent_reply;
  }
}

TEST_F(DevelopmentPipe, ApproveNeedsTheMarkerOfARunHere) {
  world_.sign_in(true);
  const test::LocalPackage package = world_.tool_package_of("m", "1.0");
  const json approve = package_request("approve", package, "m", "1.0");
  EXPECT_EQ(world_.exchange(approve), error_reply(kNotRunHere));
  // A marker of another build, and one with a line end, are no run of this one.
  const fs::path marker = local_test_marker(world_.root(), "m", package.sha256);
  // The marker must hold the digest byte for byte; it is not trimmed, so even one trailing line
  // feed makes it invalid.
  for (const std::string& text : {std::string(64, 'c'), package.sha256 + "\n"}) {
    ASSERT_TRUE(storage::write_file_atomic(marker, text));
    EXPECT_EQ(world_.exchange(approve), error_reply(kNotRunHere));
  }
  // The package is checked before the marker, and must be the command's.
  json other = approve;
  // The marker on disk is still the invalid one from the loop, so getting a mismatch error instead
  // of kNotRunHere proves the order of the checks. The manifest says 1.0 and the command 1.1.
  other["version"] = "1.1";
  EXPECT_EQ(world_.exchange(other), error_reply(kApprovalMismatch));
  other = approve;
  other["package_sha256"] = std::string(64, '0');
  EXPECT_EQ(world_.exchange(other), error_reply(kLocalTestDigestMismatch));
  EXPECT_EQ(world_.platform().count("POST", kDevelopmentApprovalsPath), 0u);
  EXPECT_FALSE(fs::exists(approvals_path(world_.location())));
}

// The marker's path is formed from the module id only once it is one
// folder name: ".." would reach a marker outside dev/tools.
TEST_F(DevelopmentPipe, ApproveFormsNoMarkerPathFromAnIdThatIsNoFolderName) {
  world_.sign_in(true);
  const test::LocalPackage package = world_.tool_package_of("..", "1.0");
  // With ".." as the folder name, dev/tools/../<first 16 digits> resolves to dev/<first 16
  // digits>. A marker with the right digest waits exactly there, so an approval that formed the
  // path before checking the name would find it and go on.
  ASSERT_TRUE(
      storage::write_file_atomic(world_.root() / "dev" / package.sha256.substr(0, 16) / ".verified", package.sha256));
  EXPECT_EQ(world_.exchange(package_request("approve", package, "..", "1.0")), error_reply(kToolFolderNameInvalid));
  EXPECT_EQ(world_.platform().count("POST", kDevelopmentApprovalsPath), 0u);
}

TEST_F(DevelopmentPipe, APlatformRefusalRecordsNothing) {
  world_.sign_in(true);
  const test::LocalPackage package = world_.tool_package_of("m", "1.0");
  // A valid marker, so the request gets past the local checks and the refusal comes from the
  // platform.
  ASSERT_TRUE(storage::write_file_atomic(local_test_marker(world_.root(), "m", package.sha256), package.sha256));
  // An earlier approval gives the file contents to lose; an absent file could not show that a
  // refusal leaves existing records alone.
  ASSERT_TRUE(save_approvals(world_.location(), {{"k@1", std::string(64, 'd')}}));
  const std::string before = test::DevelopmentWorld::read_whole(approvals_path(world_.location()));
  world_.platform().script("POST", kDevelopmentApprovalsPath,
                           FakePlatform::json_reply(403, {{"code", "FORBIDDEN"}, {"message", "不可批准"}}));
  // The platform's code and message arrive as JSON text inside the error string, not as a nested
  // object.
  EXPECT_EQ(world_.exchange(package_request("approve", package, "m", "1.0")),
            error_reply(R"({"code":"FORBIDDEN","message":"不可批准"})"));
  EXPECT_EQ(test::DevelopmentWorld::read_whole(approvals_path(world_.location())), before);
}

// The platform has approved by then; the answer says the record failed.
TEST_F(DevelopmentPipe, AnApprovalThatCannotBeRecordedAnswersTheWritesError) {
  world_.sign_in(true);
  const test::LocalPackage package = world_.tool_package_of("m", "1.0");
  ASSERT_TRUE(storage::write_file_atomic(local_test_marker(world_.root(), "m", package.sha256), package.sha256));
  // Puts a directory with an entry in it where the approvals file belongs, so replacing that path
  // with a file fails.
  test::write_tree(approvals_path(world_.location()), {{"in the way", "x"}});
  // Makes the same kind of write once to learn the error's text, which the reply must then repeat;
  // this avoids fixing the system's wording in the test.
  auto refused = storage::write_file_atomic(approvals_path(world_.location()), "{}");
  ASSERT_FALSE(refused);
  world_.platform().script("POST", kDevelopmentApprovalsPath, FakePlatform::json_reply(200, {{"approved", true}}));
  EXPECT_EQ(world_.exchange(package_request("approve", package, "m", "1.0")), error_reply(refused.error().message()));
  // One request was sent, so the platform is asked before the record is written. A failed write
  // therefore leaves an approval on the platform with no local entry.
  EXPECT_EQ(world_.platform().count("POST", kDevelopmentApprovalsPath), 1u);
}

TEST_F(DevelopmentPipe, ApproveNeedsTheManifestsModuleAndVersionAsText) {
  world_.sign_in(true);
  for (const char* key : {"module_id", "version"}) {
    // Replaces one manifest member with an empty array while the command itself stays valid. A
    // value that is present but not text is reported as missing, and before the marker is looked
    // for, since none exists here.
    const test::LocalPackage package = world_.tool_package_of("m", "1.0", [&](json& m) { m[key] = json::array(); });
    EXPECT_EQ(world_.exchange(package_request("approve", package, "m", "1.0")),
              error_reply(std::string("发布清单缺少 ") + key));
  }
  EXPECT_EQ(world_.platform().count("POST", kDevelopmentApprovalsPath), 0u);
}

TEST_F(DevelopmentPipe, WithoutAnAgentToStartStatusAndStopAnswerWhy) {
  world_.sign_in(true);
  // No agent serves, and none lies beside the test program to be started.
  EXPECT_EQ(world_.exchange({{"type", "status"}}), error_reply(std::string(kAgentNotFound)));
  EXPECT_EQ(world_.exchange({{"type", "stop"}, {"module_id", "m"}}), error_reply(std::string(kAgentNotFound)));
}

TEST(DevelopmentPipeThread, APipeThatCannotBeServedIsReportedOnStandardError) {
  test::DevelopmentWorld world;
  DevelopmentPipeSettings settings;
  // The slashes make this no single file name, so the pipe fails at once, before anything listens.
  settings.pipe_name = "not/one/name";
  ::testing::internal::CaptureStderr();
  // The world owns the state, so the shared_ptr gets a deleter that does nothing; the default one
  // would free it a second time. Calling the thread's function directly works because it returns
  // when the pipe cannot be opened.
  development_pipe_thread(std::shared_ptr<AppState>(&world.state(), [](AppState*) {}), settings);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "development pipe stopped: CreateNamedPipeW failed: invalid pipe name: not/one/name\n");
}

TEST(Approvals, AnUnreadableFileReadsAsNone) {
  test::DevelopmentWorld world;
  EXPECT_EQ(approvals_path(world.location()), world.root() / "dev" / "approvals.json");
  EXPECT_TRUE(load_approvals(world.location()).empty());
  // One bad entry discards the whole file: in the fourth text "a@1" is valid, but the number under
  // "b@1" makes the result empty. The last text is well-formed JSON except for a byte that is not
  // UTF-8.
  for (const std::string text : {"", "not json", "[]", R"({"a@1":"x","b@1":2})", R"("a")", "{\"a@1\":\"\xff\"}"}) {
    ASSERT_TRUE(storage::write_file_atomic(approvals_path(world.location()), text));
    EXPECT_TRUE(load_approvals(world.location()).empty()) << text;
  }
  ASSERT_TRUE(storage::write_file_atomic(approvals_path(world.location()), R"({"b@2":"y","a@1":"x"})"));
  EXPECT_EQ(load_approvals(world.location()), (Approvals{{"a@1", "x"}, {"b@2", "y"}}));
  ASSERT_TRUE(save_approvals(world.location(), {{"b@2", "y"}, {"a@1", "x"}}));
  // Fixes the saved form: two-space indentation, no final line feed and sorted keys, so "b@2",
  // although given first, is written second.
  EXPECT_EQ(test::DevelopmentWorld::read_whole(approvals_path(world.location())),
            "{\n  \"a@1\": \"x\",\n  \"b@2\": \"y\"\n}");
}

}  // namespace
}  // namespace tovik::desktop
