/*
 * Sends the storage status and migration commands through a dispatcher to an app state on
 * temporary folders, and compares whole answers and error messages. StorageWorld prepares an old
 * root, records it in storage.json, in the settings and in memory, and replaces the agent's
 * shutdown with a counter; the tests then check which of these a command changed. Gate stops a
 * migration inside that shutdown call, so a test can look at the state while a move is under way.
 * One test calls run_storage_migration directly from two threads to check the lock without the
 * flag, and the last runs the command-line runner as a separate process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command.h"
#include "desktop/app/pool.h"
#include "desktop/storage/current_root.h"
#include "desktop/storage/settings.h"
#include "desktop/storage/storage_commands.h"
#include "desktop/storage/storage_root.h"
#include "tests/desktop/desktop_world.h"
#include "tests/desktop/recording_events.h"
#include "tests/support/expect.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"
#include "tests/support/unprivileged.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

using test::RecordingEvents;

// Holds whoever calls `pass` until `release`.
class Gate {
 public:
  // Sets entered_ before it waits, so the tester can know the caller has arrived. The wait gives
  // up the mutex; otherwise release could never get in to set released_.
  void pass() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  // The predicate is checked before sleeping, so it makes no difference whether pass was entered
  // before or after this call. Neither flag is ever set back: a gate serves one stop, and a pass
  // after release goes straight through.
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  // Both waits share one condition variable, hence notify_all and a predicate for each of them.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// A desktop state with the storage commands, a prepared storage root holding
// a little of everything, and an agent whose shutdown is counted.
class StorageWorld {
 public:
  StorageWorld() {
    StartOptions options;
    options.config_dir = local_.config();
    options.server = "http://127.0.0.1:1";
    auto opened = open_app_state(options);
    EXPECT_TRUE(opened) << opened.error().one_line();
    state_ = *opened;
    state_->events = events_;
    // Captures this, so the callback may run only while the world lives. A test that needs another
    // shutdown replaces the callback, and then neither the counter nor the flag below changes.
    state_->neighbours.shutdown_agent = [this] {
      // The agent goes before anything moves.
      shutdown_saw_files_in_place = fs::exists(old_root() / "tools" / "m" / "tool");
      ++shutdowns;
      return Status{};
    };
    // Must come before write_tree: preparing refuses a folder that already has content but no
    // valid marker.
    auto prepared = desktop::prepare_storage_root(old_root(), local_.config());
    EXPECT_TRUE(prepared) << prepared.error().one_line();
    // Lengths of 4, 2 and 1 bytes differ, so a count put in the wrong group shows. They are the
    // arguments of usage_text(4, 2, 1) in the tests.
    test::write_tree(old_root(), {{"tools/m/tool", "1234"}, {"data/m/save", "12"}, {"dev/approvals.json", "1"}});
    // The root is now kept in three places: storage.json, the StorageRoot setting and the location
    // in memory. A finished move must change each of them, and a failed one is checked against
    // them.
    EXPECT_TRUE(desktop::save_storage_config(local_.config(), old_root()));
    EXPECT_TRUE(desktop::save_storage_root_setting(old_root()));
    state_->storage.location.set(old_root());
    dispatcher_ = std::make_unique<Dispatcher>(state_, table(), commands_);
  }

  fs::path old_root() const { return disk_ / "old-root"; }
  fs::path new_root() const { return disk_ / "new-root"; }
  fs::path config() const { return local_.config(); }
  AppState& state() { return *state_; }
  RecordingEvents& events() { return *events_; }

  // Waits for the command and gives the answer text on success or the error message on failure.
  // The two are not marked apart, so a test has to compare the exact text it expects.
  std::string text(std::string_view name, Json args = Json::object()) {
    auto r = call_command(*dispatcher_, name, std::move(args));
    return r ? r->text() : r.error().message();
  }
  // Starts a command and gives its text when it ends.
  std::future<std::string> start(std::string_view name, Json args) {
    // A promise can only be moved, and the callback may run after this function has returned.
    // Sharing it lets the lambda be copied and keeps the promise alive until the result is set.
    auto promise = std::make_shared<std::promise<std::string>>();
    std::future<std::string> done = promise->get_future();
    dispatcher_->invoke(name, std::move(args),
                        [promise](Result<Answer> r) { promise->set_value(r ? r->text() : r.error().message()); });
    return done;
  }
  // Returns when the whole migration has ended. A test that looks at one midway has to use start
  // instead.
  std::string migrate(const std::string& destination) {
    return text("migrate_storage_location", Json{{"destination", destination}});
  }

  // Builds the exact bytes of the answer, so the field order counts too. Paths go in without JSON
  // escaping, which is enough while they hold no quotes, backslashes or control characters.
  std::string status_text(const fs::path& root, const std::string& usage, bool migrating = false) const {
    return R"({"root":")" + root.string() + R"(","config_root":")" + config().string() + R"(","usage":)" + usage +
           R"(,"migration_in_progress":)" + (migrating ? "true" : "false") + "}";
  }
  // The total is the sum of the three arguments: (4, 2, 1) gives total_bytes 7. Components and
  // update cache are fixed at 0, so a tree that has those folders needs another expectation.
  static std::string usage_text(uint64_t tools, uint64_t data, uint64_t dev) {
    return R"({"total_bytes":)" + std::to_string(tools + data + dev) + R"(,"components_bytes":0,"tools_bytes":)" +
           std::to_string(tools) + R"(,"data_bytes":)" + std::to_string(data) + R"(,"development_bytes":)" +
           std::to_string(dev) + R"(,"update_cache_bytes":0})";
  }

  int shutdowns = 0;
  // Written again on each shutdown, so it tells about the latest one. It stays false if the agent
  // was stopped after the files had left the old root.
  bool shutdown_saw_files_in_place = false;

 private:
  // Built on first use and kept until the process ends, so it outlives each world's dispatcher and
  // is shared by them.
  static const CommandTable& table() {
    static const CommandTable t = [] {
      CommandTable table;
      add_storage_commands(table);
      return table;
    }();
    return t;
  }

  // Members are destroyed in reverse order: the dispatcher goes before the state and the pool it
  // was given, and the temporary folders go last.
  test::DesktopWorld local_;
  test::TempDir disk_;
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  WorkerPool commands_{4};
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// Folds the three outcomes into one string: a failed read, a setting that is absent, and its
// value. A failure therefore shows its message in the comparison instead of looking like an absent
// setting.
std::string setting(std::string_view name) {
  auto value = desktop::read_setting(name);
  if (!value) return "<error " + value.error().message() + ">";
  return *value ? **value : "<none>";
}

TEST(StorageStatus, ReportsTheCurrentRootAndItsUsage) {
  StorageWorld world;
  // icons is not one of the counted folders, so these 11 bytes must not appear in the total of 7.
  test::write_tree(world.old_root(), {{"icons/x.png", "not counted"}});
  // If the link were followed, the length of storage.json would be added to data_bytes, which must
  // stay 2.
  fs::create_symlink(world.config() / "storage.json", world.old_root() / "data" / "link");
  EXPECT_EQ(world.text("storage_status"), world.status_text(world.old_root(), StorageWorld::usage_text(4, 2, 1)));
  // The flag as it stands: another migration running shows.
  world.state().storage.migration_in_progress = true;
  EXPECT_EQ(world.text("storage_status"), world.status_text(world.old_root(), StorageWorld::usage_text(4, 2, 1), true));
}

// No caller hands the state a pool: the one for blocking work comes with it.
TEST(StorageStatus, AStateAsOpenedCountsOnItsOwnBlockingPool) {
  test::DesktopWorld local;
  StartOptions options;
  options.config_dir = local.config();
  options.server = "http://127.0.0.1:1";
  auto opened = open_app_state(options);
  ASSERT_TRUE(opened) << opened.error().one_line();
  // This folder is neither prepared nor recorded. Setting the location in memory is enough for the
  // status to count it.
  test::write_tree(local / "storage", {{"tools/m/tool", "123"}});
  (*opened)->storage.location.set(local / "storage");
  CommandTable table;
  add_storage_commands(table);
  WorkerPool commands(1);
  Dispatcher dispatcher(*opened, table, commands);
  auto status = call_command(dispatcher, "storage_status", Json::object());
  ASSERT_TRUE(status) << status.error().message();
  // The comma is part of the search, so that 3 does not also match 30 or 300.
  EXPECT_NE(status->text().find(R"("tools_bytes":3,)"), std::string::npos) << status->text();
}

TEST(StorageStatus, ACountThatFailsFailsTheCommand) {
  test::TempDir owned;
  // Root can list a folder whatever its mode, so the check runs as an unprivileged user, who must
  // be able to enter this directory.
  chmod(owned.path().c_str(), 0755);
  auto end = test::run_unprivileged(owned.path(), [&] {
    test::ScopedEnv lad("LOCALAPPDATA", (owned / "lad").string());
    // Built inside the callback, so the files belong to the user who runs it; the chmod below
    // needs that ownership.
    StorageWorld world;
    fs::create_directories(world.old_root() / "dev" / "closed");
    chmod((world.old_root() / "dev" / "closed").c_str(), 0);
    const std::string text = world.text("storage_status");
    // The verdict goes back as an exit code. An unexpected text is printed, since the code alone
    // would not tell what went wrong.
    if (text == "Permission denied (os error 13)") return 0;
    std::cerr << text << "\n";
    return 1;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST(MigrateStorageLocation, MovesRecordsSwitchesAndAnnounces) {
  StorageWorld world;
  world.events().fail = true;  // a failed emit changes nothing
  // The spaces in front and the tab behind must be trimmed, or the path would not count as
  // absolute and the move would be refused.
  EXPECT_EQ(world.migrate("  " + world.new_root().string() + "\t"),
            world.status_text(world.new_root(), StorageWorld::usage_text(4, 2, 1)));
  EXPECT_EQ(world.shutdowns, 1);
  EXPECT_TRUE(world.shutdown_saw_files_in_place);
  EXPECT_EQ(read_file(world.new_root() / "tools" / "m" / "tool"), "1234");
  // The old root folder itself is gone, not merely emptied.
  EXPECT_FALSE(fs::exists(world.old_root()));
  EXPECT_EQ(world.state().storage.location.current(), world.new_root());
  EXPECT_EQ(setting("StorageRoot"), world.new_root().string());
  EXPECT_EQ(**desktop::load_storage_config(world.config()), world.new_root());
  EXPECT_EQ(world.events().events(),
            (std::vector<std::string>{"storage-location-changed {\"root\":\"" + world.new_root().string() + "\"}"}));
  EXPECT_FALSE(world.state().storage.migration_in_progress);
  // The next status sees the new root without a restart.
  EXPECT_EQ(world.text("storage_status"), world.status_text(world.new_root(), StorageWorld::usage_text(4, 2, 1)));
}

TEST(MigrateStorageLocation, TheSameRootOnlyPreparesItAndStillAnswersAsAMove) {
  StorageWorld world;
  // The trailing slash disappears when the path is normalised, so source and destination are the
  // same root and no file has to move.
  EXPECT_EQ(world.migrate(world.old_root().string() + "/"),
            world.status_text(world.old_root(), StorageWorld::usage_text(4, 2, 1)));
  // A destination equal to the current root takes no short cut: the agent is still stopped once
  // and one event is still sent.
  EXPECT_EQ(world.shutdowns, 1);
  EXPECT_EQ(read_file(world.old_root() / "tools" / "m" / "tool"), "1234");
  EXPECT_EQ(world.events().events().size(), 1u);
  EXPECT_EQ(setting("StorageRoot"), world.old_root().string());
}

TEST(MigrateStorageLocation, RefusalsBeforeAnythingMoves) {
  StorageWorld world;
  // The white space rows cover U+3000 and U+00A0 besides ASCII, so trimming has to know more than
  // spaces and tabs. The second row meets two refusals at once and expects the one for an empty
  // destination, which fixes the order of the checks.
  struct Case {
    const char* what;
    std::function<void(AppState&)> arrange;
    std::string destination;
    std::string message;
    bool flag_after;
  } cases[] = {
      {"only white space", [](AppState&) {}, " \t\u3000\u00a0", "请选择新的存储位置", false},
      // The flag belongs to the migration that runs; an empty destination
      // leaves it alone.
      {"white space while a migration runs", [](AppState& s) { s.storage.migration_in_progress = true; }, "  ",
       "请选择新的存储位置", true},
      {"a migration runs", [](AppState& s) { s.storage.migration_in_progress = true; }, world.new_root().string(),
       "存储位置正在迁移，请稍候", true},
      {"an update installs", [](AppState& s) { s.update.installing = true; }, world.new_root().string(),
       "Pellacor正在更新，请等待更新完成后再更改存储位置", false},
      {"an update downloads", [](AppState& s) { s.update.downloading = true; }, world.new_root().string(),
       "Pellacor正在更新，请等待更新完成后再更改存储位置", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppState& s = world.state();
    // One world serves all the rows, so the flags an earlier row set are cleared before the next
    // is arranged.
    s.storage.migration_in_progress = false;
    s.update.installing = false;
    s.update.downloading = false;
    c.arrange(s);
    EXPECT_EQ(world.migrate(c.destination), c.message);
    // A refused call must leave the flag as it found it. Where the row set it to true, clearing it
    // would let another migration start beside the running one.
    EXPECT_EQ(s.storage.migration_in_progress.load(), c.flag_after);
  }
  world.state().storage.migration_in_progress = false;
  // Checked once after the loop: the counter never goes back, so a single row that reached the
  // shutdown would show here.
  EXPECT_EQ(world.shutdowns, 0);
  EXPECT_FALSE(fs::exists(world.new_root()));
  EXPECT_EQ(world.state().storage.location.current(), world.old_root());

  // The argument rules of the command form, before any step.
  EXPECT_TRUE(world.text("migrate_storage_location")
                  .starts_with("invalid args `destination` for command `migrate_storage_location`"));
  // A number is refused like a missing argument, not turned into text. The comparison stops after
  // the common beginning, as the reasons that follow may differ.
  EXPECT_TRUE(world.text("migrate_storage_location", Json{{"destination", 7}})
                  .starts_with("invalid args `destination` for command `migrate_storage_location`"));
  EXPECT_TRUE(world.events().events().empty());
}

TEST(MigrateStorageLocation, FailuresLeaveTheRootAndTheSettingAndClearTheFlag) {
  StorageWorld world;
  struct Case {
    const char* what;
    std::function<Status()> shutdown;
    std::string destination;
    std::string message;
  } cases[] = {
      {"the agent does not stop", [] { return Error("后台授权服务未能退出，请重新尝试更新"); },
       world.new_root().string(), "后台授权服务未能退出，请重新尝试更新"},
      {"the migration refuses", [] { return Status{}; }, "relative/root", "存储位置必须使用完整路径"},
      {"the background task throws", []() -> Status { throw std::runtime_error("boom"); }, world.new_root().string(),
       "task failed: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row fails at a different point: the agent's answer, the check of the destination, or an
    // exception, which has to come back as an error message instead of ending the process.
    world.state().neighbours.shutdown_agent = c.shutdown;
    EXPECT_EQ(world.migrate(c.destination), c.message);
    EXPECT_FALSE(world.state().storage.migration_in_progress);
    EXPECT_EQ(world.state().storage.location.current(), world.old_root());
    EXPECT_EQ(setting("StorageRoot"), world.old_root().string());
    EXPECT_EQ(read_file(world.old_root() / "tools" / "m" / "tool"), "1234");
    EXPECT_FALSE(fs::exists(world.new_root()));
    // The migration lock is free again, also after the throw.
    ASSERT_TRUE(world.state().storage.location.migration_lock().try_lock());
    // The successful try_lock above took the lock. Without this unlock the next row's migration
    // would wait for it without end.
    world.state().storage.location.migration_lock().unlock();
  }
  EXPECT_TRUE(world.events().events().empty());
}

TEST(MigrateStorageLocation, ASettingThatCannotBeSavedStillSwitchesTheRoot) {
  StorageWorld world;
  // A settings file that is not a settings object is never overwritten.
  const fs::path settings = world.config().parent_path() / "TovikPellacor-user" / "settings.json";
  // Cut off in the middle, this is not valid JSON, so saving the setting fails. By then the files
  // have moved and storage.json names the new root.
  write_file(settings, "{\"StorageRoot\": ");
  // The command reports an error although the move is done, so a caller must not take a failure as
  // proof that the old root is still in use.
  EXPECT_EQ(world.migrate(world.new_root().string()), "无法保存Pellacor本地设置");
  EXPECT_EQ(read_file(world.new_root() / "tools" / "m" / "tool"), "1234");
  EXPECT_EQ(**desktop::load_storage_config(world.config()), world.new_root());
  // Installs from now on go where the data is.
  EXPECT_EQ(world.state().storage.location.current(), world.new_root());
  EXPECT_EQ(read_file(settings), "{\"StorageRoot\": ");
  // The event belongs to a migration that succeeds as a whole; after a failed save none is sent.
  EXPECT_TRUE(world.events().events().empty());
  EXPECT_FALSE(world.state().storage.migration_in_progress);
}

TEST(MigrateStorageLocation, OverlappingMigrations) {
  StorageWorld world;
  Gate gate;
  world.state().neighbours.shutdown_agent = [&] {
    gate.pass();
    return Status{};
  };
  auto first = world.start("migrate_storage_location", Json{{"destination", world.new_root().string()}});
  // Without this wait the call below could get in before the first command has set the flag, and
  // would then be the one that migrates.
  gate.wait_entered();
  // One migration at a time, by the flag and by the lock.
  EXPECT_EQ(world.migrate((world.new_root().parent_path() / "third").string()), "存储位置正在迁移，请稍候");
  EXPECT_FALSE(world.state().storage.location.migration_lock().try_lock());
  // The status can be asked for meanwhile: the old root, and the flag.
  EXPECT_EQ(world.text("storage_status"), world.status_text(world.old_root(), StorageWorld::usage_text(4, 2, 1), true));
  // The checks before this line must not leave the test early: the first command would stay held
  // in the gate, with nobody to release it.
  gate.release();
  // get also waits for the command to end, so the gate, which the shutdown callback refers to, is
  // no longer needed when the test returns.
  EXPECT_EQ(first.get(), world.status_text(world.new_root(), StorageWorld::usage_text(4, 2, 1)));
  EXPECT_FALSE(world.state().storage.migration_in_progress);
  EXPECT_FALSE(fs::exists(world.new_root().parent_path() / "third"));
  EXPECT_EQ(world.events().events().size(), 1u);
}

TEST(RunStorageMigration, WholeMigrationsNeverOverlap) {
  StorageWorld world;
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> order;
  // Called from both migration threads and from the test itself, hence the mutex around the
  // vector.
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  // Written by the second thread and read after its join, which orders the two accesses without a
  // lock.
  bool second_saw_the_move_done = false;
  StorageLocation& location = world.state().storage.location;
  std::thread first([&] {
    auto r = run_storage_migration(
        location,
        [&] {
          note("first shutdown");
          gate.pass();
          return Status{};
        },
        world.config(), world.old_root(), world.new_root());
    EXPECT_TRUE(r) << r.error().one_line();
  });
  gate.wait_entered();
  // Started once the first migration is inside its shutdown and so holds the lock. Its source is
  // already the new root, which is right only if the first move has finished by the time it runs.
  std::thread second([&] {
    auto r = run_storage_migration(
        location,
        [&] {
          note("second shutdown");
          second_saw_the_move_done =
              !fs::exists(world.old_root()) && fs::exists(world.new_root() / "tools" / "m" / "tool");
          return Status{};
        },
        world.config(), world.new_root(), world.new_root());
    EXPECT_TRUE(r) << r.error().one_line();
  });
  // The second waits for the whole first migration, not only for its agent.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // If the second did not wait, the pause above would give it time to note its shutdown before
  // this entry. A slow machine can hide such an overlap but cannot make a correct run fail.
  note("released");
  gate.release();
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first shutdown", "released", "second shutdown"}));
  EXPECT_TRUE(second_saw_the_move_done);
}

// The command runner serves the storage commands on the root storage.json
// records.
TEST(RunCommandTool, StorageStatusOfTheRecordedRoot) {
  test::DesktopWorld world;
  test::TempDir disk;
  ASSERT_TRUE(desktop::prepare_storage_root(disk / "root", world.config()));
  // packages counts as tools, so these 5 bytes are expected in tools_bytes and not in a group of
  // their own.
  test::write_tree(disk / "root", {{"packages/p", "12345"}});
  ASSERT_TRUE(desktop::save_storage_config(world.config(), disk / "root"));
  // The runner's error output is joined to this text, so an unexpected message shows up in the
  // comparison.
  std::string output;
  FILE* pipe =
      popen((std::string(TOVIK_RUN_COMMAND) + " " + world.config().string() + " storage_status 2>&1").c_str(), "r");
  ASSERT_TRUE(pipe);
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // pclose waits for the process to end and gives its status. It comes after reading to the end,
  // so the runner is not cut off while it still writes.
  EXPECT_EQ(WEXITSTATUS(pclose(pipe)), 0);
  EXPECT_EQ(output, R"({"root":")" + (disk / "root").string() + R"(","config_root":")" + world.config().string() +
                        R"(","usage":)" + StorageWorld::usage_text(5, 0, 0) + R"(,"migration_in_progress":false})" +
                        "\n");
}

}  // namespace
}  // namespace tovik::desktop
