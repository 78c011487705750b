/*
 * Moves storage roots with migrate_storage, takes interrupted moves up again with
 * resume_storage_migration, and checks both sides afterwards. A test usually builds a marked old
 * root with make_old_root, runs one call, then compares snapshots or digests taken before it with
 * what is on disk. The choice of target decides the path taken: disk_ to disk_ is a rename, disk_
 * to shm_ a copy, a comparison and a deletion. The journal and the recorded root both live in
 * config_, so a test that runs several moves in a loop shares them between passes unless it clears
 * that folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "desktop/storage/migration.h"
#include "desktop/storage/storage_root.h"
#include "desktop/storage/tree.h"
#include "tests/desktop/storage/storage_fixture.h"
#include "tests/support/expect.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"
#include "tests/support/unprivileged.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using test::chain_of;

class Migration : public TwoVolumeTest {
 protected:
  // An old root as an earlier start left it: marked, with managed folders.
  fs::path make_old_root(const fs::path& root, const test::TreeLayout& layout) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(prepare_storage_root(root, config_, hooks_));
    test::write_tree(root, layout);
    return root;
  }
  fs::path journal() const { return config_ / "storage-migration.json"; }
  std::string recorded_root() const {
    auto loaded = load_storage_config(config_, hooks_);
    return loaded && *loaded ? (*loaded)->native() : std::string("<none>");
  }
  // No copy of anything left in the old place, no partial folder.
  static void expect_no_leftovers(const fs::path& root) {
    // A retired root is gone, and directory_iterator would throw on it. Only the top level is
    // searched, as the partial and removing folders sit directly in a root.
    if (!fs::exists(root)) return;
    for (const auto& entry : fs::directory_iterator(root)) {
      EXPECT_EQ(entry.path().filename().string().find(".migration-"), std::string::npos) << entry.path();
    }
  }

  const test::TreeLayout layout_ = test::mixed_tree("old");
};

TEST_F(Migration, SameRootWrittenDifferentlyOnlyPrepares) {
  const fs::path root = make_old_root(disk_ / "root", layout_);
  const auto before = test::snapshot(root);
  // Nothing here creates x, so the path has to be reduced by its text: root/x/../root/./ style
  // detours must compare equal to the plain root before any move is considered.
  auto moved = migrate_storage(config_, root, disk_.path().string() + "/x/../root/./", hooks_);
  ASSERT_TRUE(moved) << moved.error().one_line();
  EXPECT_EQ(*moved, root);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(recorded_root(), "<none>");
  EXPECT_EQ(test::snapshot(root), before);
}

TEST_F(Migration, RefusesANewRootInsideAManagedFolder) {
  const fs::path root = make_old_root(disk_ / "root", layout_);
  const auto before = test::snapshot(root);
  // The last target is written through data but reduces to root/dev/x, so it is refused for lying
  // in dev. A comparison of the raw text would see the wrong folder.
  for (const fs::path& target : {root / "tools", root / "tools" / "x", root / "data" / ".." / "dev" / "x"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(chain_of(migrate_storage(config_, root, target, hooks_)), "新的存储位置不能放在原存储目录的受管子目录中");
  }
  // The refusal comes before any change: no folder has moved, and there is no journal for a later
  // start to resume.
  EXPECT_EQ(test::snapshot(root), before);
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(Migration, ANewRootElsewhereInsideTheOldOneTakesTheFolders) {
  const fs::path root = make_old_root(disk_ / "root", layout_);
  // Taken before the move, since afterwards the old root contains the new one and its files would
  // be listed under other/.
  const auto digests = test::file_digests(root);
  auto moved = migrate_storage(config_, root, root / "other", hooks_);
  ASSERT_TRUE(moved) << moved.error().one_line();
  auto after = test::file_digests(root / "other");
  // Both roots have a marker of their own, so it is left out on both sides and only the files of
  // the managed folders are compared.
  after.erase(".tovik-storage-v1");
  auto expected = digests;
  expected.erase(".tovik-storage-v1");
  EXPECT_EQ(after, expected);
  // the old root still holds the new one, so it stays with its marker
  EXPECT_TRUE(has_storage_marker(root));
  EXPECT_EQ(recorded_root(), (root / "other").native());
}

TEST_F(Migration, AMissingOldRootOnlyPreparesAndRecords) {
  auto moved = migrate_storage(config_, disk_ / "gone", disk_ / "new", hooks_);
  ASSERT_TRUE(moved) << moved.error().one_line();
  EXPECT_TRUE(has_storage_marker(disk_ / "new"));
  EXPECT_EQ(recorded_root(), (disk_ / "new").native());
  // Here a missing source completes the move. A resumed journal with a missing source is treated
  // differently and is kept; see AJournalOutlivesAnUnreachableOldRootButNotARetiredOne.
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(Migration, WithinOneFileSystemEveryFolderMovesByRename) {
  const fs::path old_root = make_old_root(disk_ / "old", layout_);
  const auto digests = test::file_digests(old_root);
  struct stat before {};
  // Read before the move, while the file is still at its old path; a rename keeps the inode
  // number, a copy gets a new one.
  ASSERT_EQ(stat((old_root / "tools" / "m1" / "1.0" / "tool").c_str(), &before), 0);
  auto moved = migrate_storage(config_, old_root, disk_ / "new", hooks_);
  ASSERT_TRUE(moved) << moved.error().one_line();
  EXPECT_EQ(test::file_digests(disk_ / "new"), digests);
  struct stat after {};
  ASSERT_EQ(stat((disk_ / "new" / "tools" / "m1" / "1.0" / "tool").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // renamed, not copied
  // file_digests lists files only, so a folder has to be checked by itself.
  EXPECT_TRUE(fs::is_directory(disk_ / "new" / "tools" / "m2"));
  EXPECT_FALSE(fs::exists(old_root));  // retired: only its marker was left
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(recorded_root(), (disk_ / "new").native());
}

TEST_F(Migration, AcrossFileSystemsEveryFolderIsCopiedComparedAndDeleted) {
  const fs::path old_root = make_old_root(disk_ / "old", layout_);
  // An executable bit gives the copy a mode to carry over; the snapshots compared below include
  // it.
  fs::permissions(old_root / "tools" / "m1" / "1.0" / "tool", fs::perms(0755));
  test::write_tree(old_root, {{"icons/tool.png", "png"}});
  const auto before = test::snapshot(old_root);
  auto moved = migrate_storage(config_, old_root, shm_ / "new", hooks_);
  ASSERT_TRUE(moved) << moved.error().one_line();
  EXPECT_EQ(*moved, shm_ / "new");
  auto after = test::snapshot(shm_ / "new");
  for (const auto& [relative, entry] : before) {
    // The prefix covers both the folder entry "icons" and "icons/tool.png", neither of which is
    // expected in the new root.
    if (relative.starts_with("icons")) continue;
    // operator[] yields an empty string for a missing entry, so a lost file is reported by name
    // instead of throwing.
    EXPECT_EQ(after[relative], entry) << relative;  // content, modes and empty folders
  }
  EXPECT_FALSE(fs::exists(shm_ / "new" / "icons"));  // not managed: stays behind
  // The old root keeps its icons, and with them its marker.
  EXPECT_EQ(test::snapshot(old_root),
            (std::map<std::string, std::string>{{".tovik-storage-v1", before.at(".tovik-storage-v1")},
                                                {"icons", before.at("icons")},
                                                {"icons/tool.png", before.at("icons/tool.png")}}));
  expect_no_leftovers(shm_ / "new");
  expect_no_leftovers(old_root);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(recorded_root(), (shm_ / "new").native());
}

// A folder without write permission keeps its entries on POSIX; the
// deletion of a moved source gives itself that permission, as Windows
// deletes read-only entries. Permissions bite only without root.
TEST_F(Migration, ReadOnlyFoldersOfAMovedSourceAreDeleted) {
  const fs::path old_root = make_old_root(disk_ / "old", {{"tools/m/1.0/tool", "1"}, {"tools/m/1.0/lib/a.so", "22"}});
  // A deletion cut short earlier left a read-only remainder of data.
  ASSERT_TRUE(prepare_storage_root(shm_ / "new", config_, hooks_));
  // The same content as the remainder below. A remainder is deleted only when its files are found
  // in the destination, so without this file the move would stop at data.
  test::write_tree(shm_ / "new", {{"data/m/save", "333"}});
  test::write_tree(old_root, {{".data.migration-removing/m/save", "333"}});
  // Permissions are taken away only after all files are written, because a folder with mode 0555
  // takes no new entries from an ordinary user.
  for (const fs::path& file : {old_root / "tools/m/1.0/lib/a.so", old_root / ".data.migration-removing/m/save"}) {
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  }
  for (const char* folder : {"tools/m/1.0/lib", "tools/m/1.0", "tools", ".data.migration-removing/m"}) {
    ASSERT_EQ(chmod((old_root / folder).c_str(), 0555), 0) << folder;
  }
  // The paths in the map are relative to tools, so it can be compared with the digests of tools in
  // the new root. It has to be read now, as the source is gone after the move.
  const auto moved_before = test::file_digests(old_root / "tools");
  // The outcome comes back as an exit code and a line on stderr, because a failed expectation
  // inside the child would not be counted in this process.
  auto end = test::run_unprivileged({disk_.path(), shm_.path()}, [&] {
    auto moved = migrate_storage(config_, old_root, shm_ / "new", hooks_);
    if (moved) return 0;
    std::cerr << chain_of(moved) << "\n";
    return 1;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(test::file_digests(shm_ / "new" / "tools"), moved_before);
  EXPECT_EQ(test::read_file(shm_ / "new" / "data" / "m" / "save"), "333");
  EXPECT_FALSE(fs::exists(old_root / "tools"));
  expect_no_leftovers(old_root);
  expect_no_leftovers(shm_ / "new");
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(Migration, OnlyTheFoldersThatExistMove) {
  const fs::path old_root = make_old_root(disk_ / "old", {{"tools/a", "1"}});
  ASSERT_TRUE(migrate_storage(config_, old_root, shm_ / "new", hooks_));
  // Two files: the marker of the new root and tools/a. The other five managed folders must not
  // appear even as empty ones.
  EXPECT_EQ(test::file_digests(shm_ / "new").size(), 2u);
  for (const char* name : {"components", "packages", "data", "dev", "desktop-update-cache"}) {
    EXPECT_FALSE(fs::exists(shm_ / "new" / name)) << name;
  }
}

// A destination folder counts as moved only if it equals the source; otherwise both stay as they
// are, and nothing is added to or taken from either.
TEST_F(Migration, ADestinationAlreadyThereIsComparedNeverMerged) {
  const test::TreeLayout tools = {{"tools/a", "1"}, {"tools/b/c", "22"}};
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool matches;
  };
  // The changed byte turns "22" into "23", which keeps the size, so only a comparison of content
  // finds it. The extra file is empty, so only the list of names gives it away.
  const Case cases[] = {
      {"exactly the source's files", [](const fs::path&) {}, true},
      {"a file more", [](const fs::path& d) { test::write_file(d / "tools" / "extra", ""); }, false},
      {"a file less", [](const fs::path& d) { fs::remove(d / "tools" / "a"); }, false},
      {"one byte changed", [](const fs::path& d) { test::write_file(d / "tools" / "b" / "c", "23"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(disk_ / "old");
    fs::remove_all(shm_ / "new");
    // The cases that do not match leave their journal here, and the next case must not start with
    // it.
    fs::remove_all(config_);
    const fs::path old_root = make_old_root(disk_ / "old", tools);
    ASSERT_TRUE(prepare_storage_root(shm_ / "new", config_, hooks_));
    test::write_tree(shm_ / "new", tools);
    // Changed after the marker and the files are in place and before the snapshots, so the
    // snapshots show the state the move meets.
    c.change(shm_ / "new");
    const auto source_before = test::snapshot(old_root);
    const auto destination_before = test::snapshot(shm_ / "new");
    auto moved = migrate_storage(config_, old_root, shm_ / "new", hooks_);
    if (c.matches) {
      ASSERT_TRUE(moved) << moved.error().one_line();
      EXPECT_EQ(test::snapshot(shm_ / "new"), destination_before);
      EXPECT_FALSE(fs::exists(old_root));
      continue;
    }
    EXPECT_EQ(chain_of(moved), "迁移Pellacor目录失败：tools: 迁移后的文件校验不一致，原数据已保留");
    // Neither side was touched, and the journal stays so that a later start can try the same move
    // again.
    EXPECT_EQ(test::snapshot(old_root), source_before);
    EXPECT_EQ(test::snapshot(shm_ / "new"), destination_before);
    EXPECT_TRUE(fs::exists(journal()));
  }
}

TEST_F(Migration, ALinkOrFifoInAFolderStopsTheMoveThere) {
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "link");
    // Only the two roots are built anew. The journal of the link pass is still in config_ when the
    // fifo pass begins, and it names the same two roots.
    fs::remove_all(disk_ / "old");
    fs::remove_all(shm_ / "new");
    const fs::path old_root = make_old_root(disk_ / "old", layout_);
    if (fifo) {
      // A FIFO is refused with the same message as a link. Opening it to copy its content could
      // block until a writer came.
      ASSERT_EQ(mkfifo((old_root / "data" / "m1" / "pipe").c_str(), 0600), 0);
    } else {
      fs::create_directory_symlink("/etc", old_root / "data" / "m1" / "etc");
    }
    auto moved = migrate_storage(config_, old_root, shm_ / "new", hooks_);
    EXPECT_EQ(chain_of(moved), "迁移Pellacor目录失败：data: 存储目录包含目录连接或符号链接，不能自动迁移");
    // Folders are handled one after the other: those before data are complete in the new root and
    // gone from the old one, while data and the ones after it have not been started.
    for (const char* name : {"components", "tools", "packages"}) {
      EXPECT_TRUE(fs::exists(shm_ / "new" / name)) << name;
      EXPECT_FALSE(fs::exists(old_root / name)) << name;
    }
    for (const char* name : {"data", "dev", "desktop-update-cache"}) {
      EXPECT_FALSE(fs::exists(shm_ / "new" / name)) << name;
      EXPECT_TRUE(fs::exists(old_root / name)) << name;
    }
    EXPECT_TRUE(fs::exists(journal()));
  }
}

TEST_F(Migration, ALeftoverPartialCopyIsBuiltAgain) {
  const fs::path old_root = make_old_root(disk_ / "old", {{"tools/a", "1"}});
  ASSERT_TRUE(prepare_storage_root(shm_ / "new", config_, hooks_));
  // One file with wrong content and one that the source does not have: if the copy went on from
  // this folder instead of starting over, z would end up in tools.
  test::write_tree(shm_ / "new", {{".tools.migration-partial/a", "half"}, {".tools.migration-partial/z", "junk"}});
  ASSERT_TRUE(migrate_storage(config_, old_root, shm_ / "new", hooks_));
  EXPECT_EQ(test::read_file(shm_ / "new" / "tools" / "a"), "1");
  EXPECT_FALSE(fs::exists(shm_ / "new" / "tools" / "z"));
  expect_no_leftovers(shm_ / "new");

  // A partial folder that is a link is never entered.
  const fs::path again = make_old_root(disk_ / "again", {{"tools/a", "1"}});
  ASSERT_TRUE(prepare_storage_root(shm_ / "other", config_, hooks_));
  // The link points at the old root itself, so clearing the leftover through it would delete the
  // very files that are to be moved.
  fs::create_directory_symlink(disk_ / "again", shm_ / "other" / ".tools.migration-partial");
  EXPECT_EQ(chain_of(migrate_storage(config_, again, shm_ / "other", hooks_)),
            "迁移Pellacor目录失败：tools: 迁移临时目录包含目录连接，已停止处理");
  EXPECT_EQ(test::read_file(again / "tools" / "a"), "1");
}

TEST_F(Migration, JournalWhileMoving) {
  const fs::path old_root = make_old_root(disk_ / "old", {{"tools/a", "1"}});
  std::string written;
  // The journal is gone once the move succeeds, so its text has to be caught at the step that
  // writes it.
  hooks_.on_migration_step = [&](MigrationStep step, std::string_view) {
    if (step == MigrationStep::kJournalWritten) written = test::read_file(journal());
  };
  // The source is passed with a trailing slash, but the journal must hold it without one.
  // folders_moved is still false, as no folder has moved when the journal is first written.
  ASSERT_TRUE(migrate_storage(config_, old_root.string() + "/", shm_ / "new", hooks_));
  EXPECT_EQ(written, "{\n  \"schema_version\": 1,\n  \"source\": \"" + old_root.string() + "\",\n  \"target\": \"" +
                         (shm_ / "new").string() + "\",\n  \"folders_moved\": false\n}");
}

TEST_F(Migration, ResumeRefusesAJournalItCannotRead) {
  // Without a journal there is nothing to resume: that is a success with no value, not an error.
  EXPECT_EQ(*resume_storage_migration(config_, hooks_), std::nullopt);
  struct Case {
    std::string content;
    std::string chain;
  };
  // The columns count characters up to where parsing stops: 37 is the closing brace of the second
  // text, 62 the end of the repeated "source" key, and 9 the closing quote of "journal".
  const Case cases[] = {
      {R"({"schema_version": 2, "source": "/a", "target": "/b"})", "存储迁移记录版本不受支持"},
      {R"({"schema_version": 1, "source": "/a"})", "存储迁移记录无效: missing field `target` at line 1 column 37"},
      {R"({"schema_version": 1, "source": "/a", "target": "/b", "source": "/c"})",
       "存储迁移记录无效: duplicate field `source` at line 1 column 62"},
      {R"("journal")",
       "存储迁移记录无效: invalid type: string \"journal\", expected struct MigrationJournal at line 1 column 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    fs::create_directories(config_);
    test::write_file(journal(), c.content);
    EXPECT_EQ(chain_of(resume_storage_migration(config_, hooks_)), c.chain);
    // A journal that cannot be read is kept byte for byte, so the record of an unfinished move is
    // not lost.
    EXPECT_EQ(test::read_file(journal()), c.content);
  }
}

TEST_F(Migration, ResumeFinishesADeletionCutShort) {
  // tools was copied and put in place; its source was being deleted.
  const test::TreeLayout tools = {{"tools/a", "1"}, {"tools/b/c", "22"}, {"tools/d", "333"}};
  const fs::path old_root = make_old_root(disk_ / "old", {});
  ASSERT_TRUE(prepare_storage_root(shm_ / "new", config_, hooks_));
  test::write_tree(shm_ / "new", tools);
  // a and d are deleted already and b/c is left, along with an empty folder. What remains is a
  // subset of the copy, which is enough to finish the deletion.
  test::write_tree(old_root, {{".tools.migration-removing/b/c", "22"}, {".tools.migration-removing/empty/", ""}});
  fs::create_directories(config_);
  // Written without folders_moved, which may be absent from a journal.
  test::write_file(journal(), "{\"schema_version\": 1, \"source\": \"" + old_root.string() + "\", \"target\": \"" +
                                  (shm_ / "new").string() + "\"}");
  auto resumed = resume_storage_migration(config_, hooks_);
  // The first test is for an error, the second for a success that found no journal.
  ASSERT_TRUE(resumed && *resumed) << chain_of(resumed);
  // The marker and the three files of tools.
  EXPECT_EQ(test::file_digests(shm_ / "new").size(), 4u);
  EXPECT_FALSE(fs::exists(old_root));
  EXPECT_FALSE(fs::exists(journal()));
}

TEST_F(Migration, ResumeKeepsARemainderNotProvenCopied) {
  const fs::path old_root = make_old_root(disk_ / "old", {});
  ASSERT_TRUE(prepare_storage_root(shm_ / "new", config_, hooks_));
  test::write_tree(shm_ / "new", {{"tools/a", "1"}});
  // a matches the copy but only-here has no counterpart, so the whole remainder is kept, a
  // included, as the equal snapshots show.
  test::write_tree(old_root, {{".tools.migration-removing/a", "1"}, {".tools.migration-removing/only-here", "x"}});
  const auto before = test::snapshot(old_root);
  fs::create_directories(config_);
  test::write_file(journal(), "{\"schema_version\": 1, \"source\": \"" + old_root.string() + "\", \"target\": \"" +
                                  (shm_ / "new").string() + "\"}");
  EXPECT_EQ(chain_of(resume_storage_migration(config_, hooks_)),
            "迁移Pellacor目录失败：tools: 迁移后的文件校验不一致，原数据已保留");
  EXPECT_EQ(test::snapshot(old_root), before);
  EXPECT_TRUE(fs::exists(journal()));
}

TEST_F(Migration, AJournalOutlivesAnUnreachableOldRootButNotARetiredOne) {
  for (bool folders_moved : {false, true}) {
    SCOPED_TRACE(folders_moved);
    fs::create_directories(config_);
    // The source does not exist in either pass, so folders_moved alone decides. The journal the
    // first pass keeps is overwritten by the second.
    test::write_file(journal(), "{\"schema_version\": 1, \"source\": \"" + (disk_ / "gone").string() +
                                    "\", \"target\": \"" + (shm_ / "new").string() +
                                    "\", \"folders_moved\": " + (folders_moved ? "true" : "false") + "}");
    auto resumed = resume_storage_migration(config_, hooks_);
    ASSERT_TRUE(resumed && *resumed) << chain_of(resumed);
    EXPECT_EQ(**resumed, shm_ / "new");
    EXPECT_EQ(recorded_root(), (shm_ / "new").native());
    // Not moved yet: the old root may come back (an unplugged drive).
    EXPECT_EQ(fs::exists(journal()), !folders_moved);
  }
}

TEST_F(Migration, RetireOldRoot) {
  // not ours, or still holding something: kept
  test::write_tree(disk_ / "unmarked", {{"x", ""}});
  // Keeping a root is a success too, so what happened to it has to be checked on disk.
  EXPECT_TRUE(retire_old_root(disk_ / "unmarked", shm_ / "new"));
  EXPECT_TRUE(fs::exists(disk_ / "unmarked" / "x"));
  const fs::path kept = make_old_root(disk_ / "kept", {{"icons/a.png", ""}});
  EXPECT_TRUE(retire_old_root(kept, shm_ / "new"));
  EXPECT_TRUE(has_storage_marker(kept));
  // holding the new root: kept
  const fs::path outer = make_old_root(disk_ / "outer", {});
  // Nothing creates inner, so the answer rests on the paths alone. outer holds just its marker and
  // would otherwise be removed, as the last step shows.
  EXPECT_TRUE(retire_old_root(outer, outer / "inner"));
  EXPECT_TRUE(has_storage_marker(outer));
  // only the marker, and the marker's own leftover temporary file: removed
  test::write_file(outer / "..tovik-storage-v1.4120.0.0a1b2c3d.tmp", "{");
  EXPECT_TRUE(retire_old_root(outer, shm_ / "new"));
  EXPECT_FALSE(fs::exists(outer));
}

}  // namespace
}  // namespace tovik::desktop
