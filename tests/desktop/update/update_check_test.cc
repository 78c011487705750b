// The update check against the fake platform's endpoint: the channel, the
// bearer header, the answers, and the background download it starts.
#include "desktop/update/check.h"

#include <gtest/gtest.h>

#include "desktop/app/command.h"
#include "desktop/services/preferences.h"
#include "desktop/update/commands.h"
#include "desktop/update/download.h"
#include "tests/desktop/update/update_world.h"
#include "tests/support/expect.h"
#include "tests/support/wait.h"

namespace tovik::desktop {
namespace {

using test::chain_of;
using test::FakePlatform;
using test::kPreviewEndpoint;
using test::kStableEndpoint;
using test::message_of;
using test::UpdateWorld;

// The update commands on the world's state, through the command form.
class UpdateCommands {
 public:
  // The aliasing constructor with an empty owner gives a pointer that counts no references and
  // frees nothing, so the world holding the state must outlive this object.
  explicit UpdateCommands(AppState& state) : state_(std::shared_ptr<AppState>(), &state) {
    add_update_commands(table_);
    dispatcher_ = std::make_unique<Dispatcher>(state_, table_, pool_);
  }
  // Returns the answer's JSON text or the error's message as one string, so a table of cases can
  // hold either in the same column.
  std::string text(std::string_view name) {
    auto r = call_command(*dispatcher_, name, json::Json::object());
    return r ? r->text() : r.error().message();
  }

 private:
  std::shared_ptr<AppState> state_;  // not owned
  CommandTable table_;
  WorkerPool pool_{2};
  // Declared last and therefore destroyed first, while the pool, the table and the state it was
  // built from still exist.
  std::unique_ptr<Dispatcher> dispatcher_;
};

// Matches the whole target and keeps the journal's order, which lets a test tell the first request
// from the second by index.
std::vector<FakePlatform::Entry> requests_to(FakePlatform& platform, const std::string& target) {
  std::vector<FakePlatform::Entry> out;
  for (const auto& e : platform.journal()) {
    if (e.target == target) out.push_back(e);
  }
  return out;
}

// An event is one string, its name, a space and the JSON payload, so a prefix can select by name
// and by the payload's first members.
bool has_event(UpdateWorld& world, const std::string& prefix) {
  for (const std::string& e : world.events().events()) {
    if (e.starts_with(prefix)) return true;
  }
  return false;
}

TEST(CheckDesktopUpdate, StartsTheDownloadReportsItAndIsReadyNextTime) {
  UpdateWorld world;
  // 200 * 1024 + 5 = 204805, the size in the answers and events below.
  const std::string installer(200 * 1024 + 5, 'i');
  world.offer(installer);
  world.serve(installer);
  // With no time passing, the limit of one event per second lets through the first "downloading"
  // event and no other.
  world.clock().step = std::chrono::milliseconds(0);  // steady time stands still
  UpdateCommands commands(world.state());

  EXPECT_EQ(commands.text("check_desktop_update"),
            R"({"version":"9.1.0","notes":"fixes","mandatory":false,"channel":"stable","size":204805,)"
            R"("ready":false,"downloading":true})");
  ASSERT_TRUE(test::eventually([&] { return has_event(world, "desktop-update-state {\"phase\":\"ready\""); }));
  // The ready event and this flag are separate signals. The second check below expects
  // "downloading":false, so it has to wait for the flag too.
  ASSERT_TRUE(test::eventually([&] { return !world.state().update.downloading; }));
  const auto events = world.events().events();
  // Events list their members sorted by key, unlike the command's answer, so the text is written
  // out again. Its downloading is false even while the download runs; the event's phase tells that
  // instead.
  const std::string update = R"({"channel":"stable","downloading":false,"mandatory":false,"notes":"fixes",)"
                             R"("ready":false,"size":204805,"version":"9.1.0"})";
  ASSERT_EQ(events.size(), 2u) << testing::PrintToString(events);
  // The clock never moved: one "downloading" event after the first piece.
  EXPECT_TRUE(events[0].starts_with(R"(desktop-update-state {"downloaded":)")) << events[0];
  // The size of the first piece isn't fixed, so the text before and after the downloaded count is
  // checked and the number is left open.
  EXPECT_TRUE(events[0].ends_with(R"(,"phase":"downloading","total":204805,"update":)" + update + "}")) << events[0];
  std::string ready = update;
  // 13 is the length of "ready":false with its quotes.
  ready.replace(ready.find("\"ready\":false"), 13, "\"ready\":true");
  EXPECT_EQ(events[1], R"(desktop-update-state {"phase":"ready","update":)" + ready + "}");
  EXPECT_EQ(test::read_file(world.installer()), installer);

  EXPECT_EQ(commands.text("check_desktop_update"),
            R"({"version":"9.1.0","notes":"fixes","mandatory":false,"channel":"stable","size":204805,)"
            R"("ready":true,"downloading":false})");
  // One request across both checks: the second one found the installer in the cache.
  EXPECT_EQ(world.platform().count("GET", "/files/installer"), 1u);
}

TEST(CheckDesktopUpdate, DownloadingEventsAtMostOncePerSecond) {
  UpdateWorld world;
  const std::string installer(10 * 16384, 'x');
  world.offer(installer);
  world.serve(installer);
  // Every reading of the clock is 400 ms later: one event in three pieces.
  world.clock().step = std::chrono::milliseconds(400);
  auto update = world.update_of(world.offer(installer));
  // Called directly, the download has finished when this returns, so nothing has to be waited for.
  // It reports progress only: the loop below accepts no other phase.
  ASSERT_EQ(chain_of(download_desktop_update(world.state(), world.cache(), update)), "<ok>");
  std::vector<uint64_t> downloaded;
  for (const std::string& e : world.events().events()) {
    auto payload = nlohmann::json::parse(e.substr(e.find(' ') + 1));
    ASSERT_EQ(payload["phase"], "downloading");
    EXPECT_EQ(payload["total"], installer.size());
    downloaded.push_back(payload["downloaded"]);
  }
  // The clock is read once per piece of at most 16 KiB; with 400 ms between
  // readings, the first piece and then every third is reported.
  const size_t pieces = world.clock().readings();
  EXPECT_GE(pieces, 10u);
  // Division rounded up. Ten readings give (10 + 2) / 3 = 4 events, at readings 1, 4, 7 and 10,
  // since three steps of 400 ms make 1200 ms and two make only 800.
  EXPECT_EQ(downloaded.size(), (pieces + 2) / 3);
  EXPECT_LE(downloaded.front(), 16384u);
  for (size_t i = 1; i < downloaded.size(); ++i) EXPECT_GT(downloaded[i], downloaded[i - 1]);
  EXPECT_LE(downloaded.back(), installer.size());
}

TEST(CheckDesktopUpdate, BearerOnlyWhenSignedIn) {
  UpdateWorld world;
  world.offer("bytes");
  world.serve("bytes");
  ASSERT_EQ(message_of(check_for_desktop_release(world.state(), "stable")), "<ok>");
  const std::string token = world.world().sign_in().access_token;
  auto offered = check_for_desktop_release(world.state(), "stable");
  ASSERT_TRUE(offered && *offered) << chain_of(offered);
  EXPECT_EQ((*offered)->version, "9.1.0");
  // The offer carries the bearer header along with it, besides the one sent to the endpoint.
  EXPECT_EQ((*offered)->headers, (Headers{{"Authorization", "Bearer " + token}}));
  const auto seen = requests_to(world.platform(), kStableEndpoint);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[1].authorization, "Bearer " + token);
}

TEST(CheckDesktopUpdate, NoUpdateAnswersNull) {
  struct Case {
    FakePlatform::Reply reply;
    std::string answer;
  };
  // The second and third replies have no digest and still answer null, because the version is
  // compared first. 9.0.0 is newer, so there the missing digest becomes the error.
  const Case cases[] = {
      {{204, "", "", {}, false, {}}, "null"},
      {FakePlatform::json_reply(200, {{"version", TOVIK_VERSION}, {"url", "u"}, {"signature", "s"}}), "null"},
      {FakePlatform::json_reply(200, {{"version", "1.0.0"}, {"url", "u"}, {"signature", "s"}}), "null"},
      {FakePlatform::json_reply(200, {{"version", "9.0.0"}, {"url", "u"}, {"signature", "s"}}),
       std::string(kNoValidDigest)},
      {FakePlatform::json_reply(503, {{"message", "down"}}), "update endpoint answered HTTP status 503"},
  };
  for (const Case& c : cases) {
    UpdateWorld world;
    world.platform().script("GET", kStableEndpoint, c.reply);
    UpdateCommands commands(world.state());
    EXPECT_EQ(commands.text("check_desktop_update"), c.answer);
    EXPECT_FALSE(world.state().update.downloading);
  }
}

TEST(CheckDesktopUpdate, PreviewOnlyForAdministrators) {
  struct Case {
    std::string who;  // empty: signed out
    std::string endpoint;
    bool preview_kept;
  };
  // The preference is saved as on for each row. Only the administrator's stays on; for a user or
  // when signed out the check asks the stable endpoint and switches it off.
  const Case cases[] = {
      {"admin@mail.com", kPreviewEndpoint, true},
      {"user@mail.com", kStableEndpoint, false},
      {"", kStableEndpoint, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    UpdateWorld world;
    Preferences preferences;
    preferences.preview_enabled = true;
    ASSERT_EQ(chain_of(save_preferences(world.state().config_dir, preferences)), "<ok>");
    if (!c.who.empty()) world.world().sign_in(c.who);
    world.platform().script("GET", c.endpoint, {204, "", "", {}, false, {}}, -1);
    EXPECT_EQ(chain_of(check_desktop_update(world.state())), "<ok>");
    EXPECT_EQ(requests_to(world.platform(), c.endpoint).size(), 1u);
    // Read back from the config directory, so this sees what the check saved and not a copy in
    // memory.
    EXPECT_EQ(load_preferences(world.state().config_dir).preview_enabled, c.preview_kept);
  }
}

TEST(CheckDesktopUpdate, PreviewOffWhenThePlatformCannotBeReached) {
  UpdateWorld world;
  world.world().sign_in("admin@mail.com");
  Preferences preferences;
  preferences.preview_enabled = true;
  ASSERT_EQ(chain_of(save_preferences(world.state().config_dir, preferences)), "<ok>");
  // Set after signing in, so there is a session, but the server at this address doesn't answer.
  world.state().server = "http://127.0.0.1:1";
  auto channel = select_update_channel(world.state());
  // Failing to learn the user's role is no error here: the channel falls back to stable and the
  // saved preference is cleared. The check itself fails later, on its own request to the endpoint.
  EXPECT_EQ(channel ? *channel : channel.error().one_line(), "stable");
  EXPECT_FALSE(load_preferences(world.state().config_dir).preview_enabled);
  EXPECT_TRUE(message_of(check_desktop_update(world.state())).starts_with("error sending request for url"));
}

TEST(CheckDesktopUpdate, RefusedDuringAMigrationAndSilentWhileADownloadRuns) {
  UpdateWorld world;
  world.offer("bytes");
  world.state().storage.migration_in_progress = true;
  EXPECT_EQ(message_of(check_desktop_update(world.state())), kStorageMigrating);
  // The refusal comes before any request is sent.
  EXPECT_EQ(world.platform().journal().size(), 0u);
  world.state().storage.migration_in_progress = false;

  // Set by hand, with no download behind it. The check still asks the endpoint and reports the
  // offer as downloading, but must not start a second download, so the installer is never
  // requested.
  world.state().update.downloading = true;  // a download runs
  auto status = check_desktop_update(world.state());
  ASSERT_TRUE(status && *status) << chain_of(status);
  EXPECT_FALSE((*status)->ready);
  EXPECT_TRUE((*status)->downloading);
  EXPECT_EQ(world.platform().count("GET", "/files/installer"), 0u);
  world.state().update.downloading = false;
}

TEST(CheckDesktopUpdate, EndpointThatIsNoUrlFails) {
  UpdateWorld world;
  // The endpoint's address is built from this value. Without a scheme it can't be parsed, so the
  // check fails before anything is sent and the journal stays empty.
  world.state().server = "no url";
  EXPECT_EQ(chain_of(check_desktop_update(world.state())), "relative URL without a base");
  EXPECT_TRUE(world.platform().journal().empty());
}

}  // namespace
}  // namespace tovik::desktop
